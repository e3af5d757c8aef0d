// WAV headers as sox and ffmpeg write them to a pipe, read in pieces as the
// pipe delivers them, and checked against the device's format.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "sources/wav_header.h"

namespace {

void put16(std::vector<uint8_t>& b, uint16_t v) {
    b.push_back(static_cast<uint8_t>(v));
    b.push_back(static_cast<uint8_t>(v >> 8));
}
void put32(std::vector<uint8_t>& b, uint32_t v) {
    put16(b, static_cast<uint16_t>(v));
    put16(b, static_cast<uint16_t>(v >> 16));
}
void put_id(std::vector<uint8_t>& b, const char* id) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(id[i]));
}

struct header_spec {
    const char* name;
    uint16_t tag;
    uint16_t channels;
    uint32_t rate;
    uint16_t bits;
    bool extensible;
    bool list_chunk;  // ffmpeg writes a LIST/INFO chunk before "data"
    bool odd_chunk;   // a chunk of odd length, padded
};

// A header with the sizes a pipe writer leaves unknown (0xffffffff).
std::vector<uint8_t> make_header(const header_spec& h) {
    std::vector<uint8_t> b;
    put_id(b, "RIFF");
    put32(b, 0xffffffffu);
    put_id(b, "WAVE");
    put_id(b, "fmt ");
    put32(b, h.extensible ? 40 : 16);
    put16(b, h.extensible ? 0xfffe : h.tag);
    put16(b, h.channels);
    put32(b, h.rate);
    const uint16_t align = static_cast<uint16_t>(h.channels * h.bits / 8);
    put32(b, h.rate * align);
    put16(b, align);
    put16(b, h.bits);
    if (h.extensible) {
        put16(b, 22);
        put16(b, h.bits);
        put32(b, 3);       // channel mask FL|FR
        put16(b, h.tag);   // sub-format GUID, first two bytes the tag
        for (int i = 0; i < 14; ++i) b.push_back(0);
    }
    if (h.list_chunk) {
        put_id(b, "LIST");
        put32(b, 26);
        put_id(b, "INFO");
        put_id(b, "ISFT");
        put32(b, 14);
        const char software[14] = "Lavf59.27.100";
        for (char c : software) b.push_back(static_cast<uint8_t>(c));
    }
    if (h.odd_chunk) {
        put_id(b, "junk");
        put32(b, 3);
        for (uint8_t v : {1, 2, 3, 0}) b.push_back(v);
    }
    put_id(b, "data");
    put32(b, 0xffffffffu);
    return b;
}

// Feeds the header as a reader would: only the bytes the parser asks for.
wav_parse parse_as_read(const std::vector<uint8_t>& stream) {
    std::size_t have = 4;  // the magic, which decided that this is a header
    for (int guard = 0; guard < 100; ++guard) {
        const wav_parse p = parse_wav_header(stream.data(), have);
        if (p.verdict != wav_verdict::need_more) return p;
        EXPECT_GT(p.more, 0u);
        have += p.more;
        if (have > stream.size()) ADD_FAILURE() << "asked past the header";
    }
    ADD_FAILURE() << "no verdict";
    return {};
}

TEST(WavHeader, HeadersOfPipeWritersAreReadWholeAndChecked) {
    const header_spec cases[] = {
        {"sox 24-bit stereo", 1, 2, 48000, 24, false, false, false},
        {"sox extensible", 1, 2, 48000, 24, true, false, false},
        {"ffmpeg with LIST", 1, 2, 48000, 24, false, true, false},
        {"padded odd chunk", 1, 2, 48000, 24, false, false, true},
        {"16-bit", 1, 2, 48000, 16, false, false, false},
        {"other rate", 1, 2, 44100, 24, false, false, false},
        {"mono", 1, 1, 48000, 24, false, false, false},
        {"float", 3, 2, 48000, 32, true, true, false},
        {"plain float", 3, 2, 48000, 32, false, false, false},
        {"32-bit", 1, 2, 48000, 32, false, false, false},
        {"8-bit", 1, 2, 48000, 8, false, false, false},
        {"64-bit float", 3, 2, 48000, 64, false, false, false},
    };
    for (const header_spec& c : cases) {
        const std::vector<uint8_t> header = make_header(c);
        std::vector<uint8_t> stream = header;
        stream.insert(stream.end(), 60, 0x55);  // audio after it
        const wav_parse p = parse_as_read(stream);
        ASSERT_EQ(p.verdict, wav_verdict::header) << c.name;
        EXPECT_EQ(p.header_bytes, header.size()) << c.name;
        EXPECT_EQ(p.format.format_tag, c.tag) << c.name;
        EXPECT_EQ(p.format.channels, c.channels) << c.name;
        EXPECT_EQ(p.format.rate, c.rate) << c.name;
        EXPECT_EQ(p.format.bits, c.bits) << c.name;
        EXPECT_EQ(p.data_bytes, 0xffffffffu) << c.name;
        const bool pcm = c.tag == 1 && (c.bits == 16 || c.bits == 24 || c.bits == 32);
        const bool playable = (pcm || (c.tag == 3 && c.bits == 32)) && c.channels == 2 && c.rate == 48000;
        EXPECT_EQ(wav_matches_device(p.format, 48000), playable) << c.name;
    }
}

TEST(WavHeader, WhatIsNoHeaderIsSaidAtOnce) {
    std::vector<uint8_t> not_wave = make_header({"", 1, 2, 48000, 24, false, false, false});
    std::memcpy(&not_wave[8], "AVI ", 4);
    EXPECT_EQ(parse_wav_header(not_wave.data(), not_wave.size()).verdict, wav_verdict::invalid);

    std::vector<uint8_t> data_first = make_header({"", 1, 2, 48000, 24, false, false, false});
    std::memcpy(&data_first[12], "data", 4);  // audio before any format
    EXPECT_EQ(parse_wav_header(data_first.data(), data_first.size()).verdict, wav_verdict::invalid);

    std::vector<uint8_t> huge = make_header({"", 1, 2, 48000, 24, false, false, true});
    // The junk chunk's size (before its 4 bytes and the data chunk's 8) claims megabytes.
    huge[huge.size() - 16 + 2] = 0xff;
    EXPECT_EQ(parse_as_read(huge).verdict, wav_verdict::invalid);
}

TEST(WavHeader, TheMismatchNamesBothFormatsAndTheWayOut) {
    wav_format f;
    f.format_tag = 1;
    f.channels = 2;
    f.rate = 44100;
    f.bits = 16;
    f.block_align = 4;
    char text[256];
    // At another rate the device has: the -r that plays it.
    describe_wav_mismatch(text, sizeof text, f, 48000);
    EXPECT_EQ(std::string(text),
              "Error: the stream is 44100 Hz; the device runs at 48000 Hz: run with -r 44100, or convert it with, for "
              "example, sox IN -t wav -r 48000 -\n");
    // Neither its rate nor its layout: the conversion to the device's form.
    f.rate = 22050;
    f.channels = 1;
    f.block_align = 2;
    describe_wav_mismatch(text, sizeof text, f, 48000);
    EXPECT_EQ(std::string(text),
              "Error: the stream is 22050 Hz, 16-bit, mono; the device runs at 48000 Hz, stereo (16-, 24- or 32-bit, "
              "or float): convert with, for example, sox IN -t wav -r 48000 -e signed-integer -b 24 -c 2 -\n");
    EXPECT_LT(std::strlen(text), 256u);
}

}  // namespace
