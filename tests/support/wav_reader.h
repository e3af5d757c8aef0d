// The capture the simulated device writes: 24-bit stereo PCM WAV.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct wav_frame {
    uint32_t left;   // 24-bit sample as written, 0..0xffffff
    uint32_t right;
};

struct wav_capture {
    bool ok = false;
    int rate = 0;
    std::vector<wav_frame> frames;
};

wav_capture read_wav_capture(const std::string& path);
