// Whole frames out of a non-blocking pipe whose writer writes in blocks that
// are not multiples of a frame: the bytes of an incomplete frame are held
// and complete the next frame, so nothing is lost and nothing slips.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "sources/pipe_frames.h"
#include "stream/rate_tables.h"
#include "stream/writer_clock.h"

namespace {

class PipeFrames : public ::testing::Test {
protected:
    void SetUp() override {
        clear_stream_state(state);
        ASSERT_EQ(pipe2(fds, O_NONBLOCK), 0) << std::strerror(errno);
        state.input.fifo_fd = fds[0];
    }
    void TearDown() override {
        if (fds[0] >= 0) close(fds[0]);
        if (fds[1] >= 0) close(fds[1]);
    }

    // Writes bytes first, first + 1, ... (mod 256) and returns the next value.
    uint8_t write_sequence(uint8_t first, size_t bytes) {
        std::vector<uint8_t> data(bytes);
        for (size_t i = 0; i < bytes; ++i) data[i] = static_cast<uint8_t>(first + i);
        EXPECT_EQ(write(fds[1], data.data(), bytes), static_cast<ssize_t>(bytes));
        return static_cast<uint8_t>(first + bytes);
    }

    size_t bytes_left_in_pipe() {
        uint8_t sink[65536];
        const ssize_t got = read(fds[0], sink, sizeof sink);
        return got > 0 ? static_cast<size_t>(got) : 0;
    }

    stream_state state;
    int fds[2] = {-1, -1};
};

struct read_case {
    const char* name;
    size_t bytes_written;
    int frames_wanted;
    int frames_got;
    uint32_t held_after;
    size_t left_in_pipe;
};

TEST_F(PipeFrames, ReadTakesWholeFramesAndHoldsTheTail) {
    const read_case cases[] = {
        {"exactly the frames wanted", 36, 6, 6, 0, 0},
        {"more than wanted", 50, 6, 6, 0, 14},
        {"three frames and two bytes", 20, 6, 3, 2, 0},
        {"less than one frame", 4, 6, 0, 4, 0},
        {"empty pipe", 0, 6, 0, 0, 0},
        {"nothing wanted", 12, 0, 0, 0, 12},
    };
    for (const read_case& c : cases) {
        TearDown();
        SetUp();
        write_sequence(0, c.bytes_written);
        uint8_t dest[64];
        std::memset(dest, 0xee, sizeof dest);
        EXPECT_EQ(read_pipe_frames(state, dest, c.frames_wanted), c.frames_got) << c.name;
        EXPECT_EQ(state.input.partial_frame_bytes, c.held_after) << c.name;
        for (int i = 0; i < c.frames_got * kPipeFrameBytes; ++i) ASSERT_EQ(dest[i], i) << c.name;
        for (uint32_t i = 0; i < c.held_after; ++i)
            EXPECT_EQ(state.input.partial_frame[i], c.frames_got * kPipeFrameBytes + i) << c.name;
        EXPECT_EQ(bytes_left_in_pipe(), c.left_in_pipe) << c.name;
    }
}

TEST_F(PipeFrames, HeldBytesStartTheNextFrame) {
    write_sequence(0, 20);
    uint8_t dest[64];
    ASSERT_EQ(read_pipe_frames(state, dest, 6), 3);
    ASSERT_EQ(state.input.partial_frame_bytes, 2u);

    write_sequence(20, 40);
    ASSERT_EQ(read_pipe_frames(state, dest, 6), 6);
    for (int i = 0; i < 36; ++i) EXPECT_EQ(dest[i], 18 + i) << "byte " << i;
    EXPECT_EQ(state.input.partial_frame_bytes, 0u);
    // Only the 34 bytes that completed six frames were read; 6 wait.
    EXPECT_EQ(bytes_left_in_pipe(), 6u);
}

TEST_F(PipeFrames, HeldBytesSurviveAnEmptyPipe) {
    write_sequence(0, 5);
    uint8_t dest[64];
    ASSERT_EQ(read_pipe_frames(state, dest, 6), 0);
    ASSERT_EQ(read_pipe_frames(state, dest, 6), 0);
    EXPECT_EQ(state.input.partial_frame_bytes, 5u);

    write_sequence(5, 1);
    ASSERT_EQ(read_pipe_frames(state, dest, 1), 1);
    for (int i = 0; i < 6; ++i) EXPECT_EQ(dest[i], i);
    EXPECT_EQ(state.input.partial_frame_bytes, 0u);
}

TEST_F(PipeFrames, HeldBytesSurviveAPauseAndAFailedReadButNotTheEndOfTheWriter) {
    write_sequence(0, 3);
    uint8_t dest[64];
    EXPECT_EQ(read_pipe_frames(state, dest, 6), 0);  // takes the 3 bytes and holds them
    EXPECT_EQ(read_pipe_frames(state, dest, 6), 0);  // the writer pauses: empty pipe
    EXPECT_EQ(state.input.partial_frame_bytes, 3u);

    const int fd = state.input.fifo_fd;
    state.input.fifo_fd = -1;  // read fails with EBADF
    EXPECT_EQ(read_pipe_frames(state, dest, 6), 0);
    EXPECT_EQ(state.input.partial_frame_bytes, 3u);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(state.input.partial_frame[i], i);
    state.input.fifo_fd = fd;

    // The writer goes away mid-frame: its last 3 bytes are a truncated frame.
    close(fds[1]);
    fds[1] = -1;
    EXPECT_EQ(read_pipe_frames(state, dest, 6), 0);  // end of file
    EXPECT_EQ(state.input.partial_frame_bytes, 0u);
}

TEST_F(PipeFrames, ATruncatedFrameLeftByAWriterGoneBeforeTheStartIsNeverPlayed) {
    write_sequence(0, 6 + 4);
    close(fds[1]);
    fds[1] = -1;
    uint8_t scratch[4096];
    // FIONREAD bounds the drain to the 10 bytes; the first read sees the end.
    discard_stale_frames(state, scratch, sizeof scratch);
    EXPECT_EQ(state.input.partial_frame_bytes, 4u);
    uint8_t dest[64];
    EXPECT_EQ(read_pipe_frames(state, dest, 6), 0);
    EXPECT_EQ(state.input.partial_frame_bytes, 0u);
}

// The source's fill figure without asking the pipe at every transfer: a
// short read means the pipe is empty; after whole reads the figure is the
// pipe's at the last look (the first transfer, then once a tenth of a
// second of audio), never more than a look behind.
TEST_F(PipeFrames, TheSourceFillComesFromTheReadOrALookATenthOfASecondApart) {
    state.settings.config = &g_rate_configs[1];  // 48000 Hz: a look every 4800 frames
    frame_source source = pipe_frame_source(state);
    std::vector<uint8_t> dest(1000 * kDeviceFrameBytes);
    // As the playback handler does: read, then note the transfer.
    auto transfer = [&](int frames) {
        const int got = source.read_frames(source.context, dest.data(), frames);
        note_source_transfer(state, frames, got, state.source_taken_frames, state.source_fill_frames);
        return got;
    };
    write_sequence(0, 6000 * kPipeFrameBytes);
    ASSERT_EQ(transfer(240), 240);
    EXPECT_EQ(state.source_fill_frames, 6000 - 240);  // the writer clock's first snapshot looks
    // Unchanged until 4800 frames have been asked for since that look.
    for (int i = 1; i < 20; ++i) {
        ASSERT_EQ(transfer(240), 240);
        EXPECT_EQ(state.source_fill_frames, 6000 - 240) << "transfer " << i;
    }
    ASSERT_EQ(transfer(240), 240);
    EXPECT_EQ(state.source_fill_frames, 6000 - 21 * 240);
    // The rest and a short read: empty, known without a look.
    EXPECT_EQ(transfer(1000), 6000 - 21 * 240);
    EXPECT_EQ(state.source_fill_frames, 0);
}

TEST_F(PipeFrames, DiscardDropsWholeFramesAndKeepsAlignment) {
    // 3 blocks of 4096 bytes: 12288 = 2048 frames exactly, but the drain
    // reads blocks of 4096 bytes that end mid-frame along the way.
    write_sequence(0, 3 * 4096 + 4);
    uint8_t scratch[4096];
    discard_stale_frames(state, scratch, sizeof scratch);
    EXPECT_EQ(bytes_left_in_pipe(), 0u);
    EXPECT_EQ(state.input.partial_frame_bytes, 4u);

    // The next frame read is the writer's frame that starts at byte 12288.
    write_sequence(static_cast<uint8_t>(3 * 4096 + 4), 2);
    uint8_t dest[6];
    ASSERT_EQ(read_pipe_frames(state, dest, 1), 1);
    for (int i = 0; i < 6; ++i) EXPECT_EQ(dest[i], static_cast<uint8_t>(3 * 4096 + i));
}

TEST_F(PipeFrames, DiscardKeepsBytesHeldFromBefore) {
    write_sequence(0, 2);
    uint8_t dest[64];
    ASSERT_EQ(read_pipe_frames(state, dest, 1), 0);
    ASSERT_EQ(state.input.partial_frame_bytes, 2u);

    write_sequence(2, 4096);  // 4098 bytes in all = 683 frames
    uint8_t scratch[4096];
    discard_stale_frames(state, scratch, sizeof scratch);
    EXPECT_EQ(state.input.partial_frame_bytes, 0u);

    const uint8_t next = static_cast<uint8_t>(4098);
    write_sequence(next, 6);
    ASSERT_EQ(read_pipe_frames(state, dest, 1), 1);
    EXPECT_EQ(dest[0], next);
}

TEST_F(PipeFrames, DiscardOfAnEmptyPipeChangesNothing) {
    uint8_t scratch[4096];
    discard_stale_frames(state, scratch, sizeof scratch);
    EXPECT_EQ(state.input.partial_frame_bytes, 0u);
}

// The input pipe is opened non-blocking for reading, without access-time
// updates where that is permitted, and plainly where it is not.
class OpenInputPipe : public ::testing::Test {
protected:
    void SetUp() override {
        char dir_template[] = "/tmp/brindlecast-open-XXXXXX";
        ASSERT_NE(mkdtemp(dir_template), nullptr) << std::strerror(errno);
        dir = dir_template;
        path = dir + "/pipe";
        ASSERT_EQ(mkfifo(path.c_str(), 0644), 0) << std::strerror(errno);
        // Reachable by another user (for the refused case).
        ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
    }
    void TearDown() override {
        unlink(path.c_str());
        rmdir(dir.c_str());
    }
    std::string dir, path;
};

TEST_F(OpenInputPipe, OurOwnPipeOpensWithoutAccessTimeUpdates) {
    const int fd = open_input_pipe(path.c_str());
    ASSERT_GE(fd, 0) << std::strerror(errno);
    const int flags = fcntl(fd, F_GETFL);
    EXPECT_EQ(flags & O_ACCMODE, O_RDONLY);
    EXPECT_NE(flags & O_NONBLOCK, 0);
    EXPECT_NE(flags & O_NOATIME, 0);
    close(fd);
}

TEST_F(OpenInputPipe, SomeoneElsesPipeOpensPlainlyWhereNoAccessTimeIsRefused) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to become a user who does not own the pipe";
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // An ordinary user: not the owner and, with every id non-zero, no capabilities.
        if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) _exit(10);
        const int direct = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOATIME);
        if (direct >= 0 || errno != EPERM) _exit(11);  // the refusal this is about did not happen
        const int fd = open_input_pipe(path.c_str());
        if (fd < 0) _exit(12);
        const int flags = fcntl(fd, F_GETFL);
        if ((flags & O_ACCMODE) != O_RDONLY || (flags & O_NONBLOCK) == 0) _exit(13);
        if ((flags & O_NOATIME) != 0) _exit(14);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "10: could not drop privileges, 11: O_NOATIME was not refused, "
                                         "12: not opened, 13: wrong flags, 14: O_NOATIME kept";
}

TEST_F(OpenInputPipe, AMissingPipeIsAnError) {
    EXPECT_LT(open_input_pipe((dir + "/missing").c_str()), 0);
    EXPECT_EQ(errno, ENOENT);
}

}  // namespace
