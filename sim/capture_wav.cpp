/*
 * Writes 24-bit stereo PCM frames to a WAV file. capture_open writes a 44-byte header with zero
 * sizes, capture_frame appends and counts frames, and capture_close goes back to the start and
 * writes the header again with the real size. After a failed open or a close the file pointer is
 * null and the frame calls do nothing.
 */
#include "capture_wav.h"

namespace {

void put_u32(uint8_t* at, uint32_t v) {
    for (int i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>(v >> (8 * i));
}

void put_u16(uint8_t* at, uint16_t v) {
    at[0] = static_cast<uint8_t>(v);
    at[1] = static_cast<uint8_t>(v >> 8);
}

void write_header(FILE* file, int rate, uint32_t data_bytes) {
    uint8_t h[44] = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' '};
    put_u32(h + 4, 36 + data_bytes);
    put_u32(h + 16, 16);
    put_u16(h + 20, 1);  // PCM
    put_u16(h + 22, 2);
    put_u32(h + 24, static_cast<uint32_t>(rate));
    // Bytes per second at 6 bytes a frame: 48000 Hz gives 288000.
    put_u32(h + 28, static_cast<uint32_t>(rate) * 6);
    put_u16(h + 32, 6);
    put_u16(h + 34, 24);
    h[36] = 'd';
    h[37] = 'a';
    h[38] = 't';
    h[39] = 'a';
    put_u32(h + 40, data_bytes);
    std::fwrite(h, 1, sizeof h, file);
}

}  // namespace

bool capture_open(capture_wav& capture, const std::string& path, int rate) {
    capture.file = std::fopen(path.c_str(), "wb");
    capture.frames = 0;
    capture.rate = rate;
    if (capture.file == nullptr) return false;
    write_header(capture.file, rate, 0);
    return true;
}

void capture_frame(capture_wav& capture, const uint8_t* frame) {
    if (capture.file == nullptr) return;
    std::fwrite(frame, 1, 6, capture.file);
    ++capture.frames;
}

void capture_silence(capture_wav& capture, int frames) {
    static const uint8_t kZero[6] = {};
    for (int i = 0; i < frames; ++i) capture_frame(capture, kZero);
}

void capture_close(capture_wav& capture) {
    if (capture.file == nullptr) return;
    std::fseek(capture.file, 0, SEEK_SET);
    // The same 44 bytes are overwritten, so the samples behind them stay: 1000 frames give a data
    // size of 6000.
    write_header(capture.file, capture.rate, static_cast<uint32_t>(capture.frames * 6));
    std::fclose(capture.file);
    capture.file = nullptr;
}
