// What the converter played, as a WAV file: 24-bit PCM, two channels, at
// the stream's rate. The header's sizes are filled in when it is closed.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

struct capture_wav {
    FILE* file = nullptr;
    uint64_t frames = 0;
    int rate = 0;
};

bool capture_open(capture_wav& capture, const std::string& path, int rate);
// frame: 6 bytes, two 24-bit little-endian samples.
void capture_frame(capture_wav& capture, const uint8_t* frame);
void capture_silence(capture_wav& capture, int frames);
void capture_close(capture_wav& capture);
