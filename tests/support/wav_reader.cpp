/*
 * Loads a capture whole into memory, checks its header and unpacks the samples; ok stays false on
 * an early return.
 */
#include "wav_reader.h"

#include <cstring>
#include <fstream>
#include <iterator>

namespace {

uint32_t u32(const unsigned char* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }
uint32_t u24(const unsigned char* p) { return p[0] | p[1] << 8 | p[2] << 16; }

}  // namespace

wav_capture read_wav_capture(const std::string& path) {
    wav_capture capture;
    std::ifstream file(path, std::ios::binary);
    std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    if (bytes.size() < 44 || std::memcmp(bytes.data(), "RIFF", 4) != 0 || std::memcmp(bytes.data() + 8, "WAVE", 4) != 0)
        return capture;
    const unsigned char* h = bytes.data();
    // The offsets are fixed, so a file with another chunk before "data" is refused.
    if (h[22] != 2 || h[34] != 24 || std::memcmp(h + 36, "data", 4) != 0) return capture;
    capture.rate = static_cast<int>(u32(h + 24));
    // Bounded by the bytes present, in case the header claims more.
    const size_t data_bytes = std::min<size_t>(u32(h + 40), bytes.size() - 44);
    // Drops a trailing partial frame: 16 data bytes give two frames.
    for (size_t at = 44; at + 6 <= 44 + data_bytes; at += 6) capture.frames.push_back({u24(h + at), u24(h + at + 3)});
    capture.ok = true;
    return capture;
}
