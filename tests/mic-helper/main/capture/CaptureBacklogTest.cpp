// The host's bound on the capture's backlog: the setting as read, the pipe's share of it, and
// what the capture keeps of its own.

#include "CaptureBacklog.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>

namespace zentavo::mic {
namespace {

TEST(CaptureBacklog, TheSettingIsAWholeNumberOfMillisecondsTakenIntoItsRange) {
    struct Case {
        std::optional<std::string> setting;
        int milliseconds;
    };
    const Case cases[] = {
        {std::nullopt, 2000}, {"", 2000},       {"500", 500},         {"100", 100},   {"10000", 10000},
        {"50", 100},          {"0", 100},       {"-5", 100},          {"20000", 10000}, {"99999999999999999999", 10000},
        {"-99999999999999999999", 100},         {"1.5", 2000},        {"5 s", 2000},  {"+500", 2000},
        {"abc", 2000},        {" 500", 2000},
    };
    for (const Case& c : cases) EXPECT_EQ(backlogMilliseconds(c.setting), c.milliseconds) << c.setting.value_or("unset");
}

TEST(CaptureBacklog, TheCaptureKeepsTheBoundLessThePipesShareButNeverLessThanHalf) {
    EXPECT_EQ(keepNanoseconds(2000, 0.512), 1488000000u);
    EXPECT_EQ(keepNanoseconds(2000, 0.0), 2000000000u);
    EXPECT_EQ(keepNanoseconds(100, 0.064), 50000000u);
    EXPECT_EQ(keepNanoseconds(2000, -1.0), 2000000000u);
    EXPECT_EQ(resumeNanoseconds(1488000000u), 744000000u);
}

#if defined(__linux__)
TEST(CaptureBacklog, APipeIsMadeToHoldNoMoreThanHalfTheBound) {
    struct Case {
        int boundMilliseconds;
        int pipeBytes;  // after, from the system's 64 KiB
    };
    // Powers of two pages within half the bound: 32 KiB for 2 s (64000 bytes), one page for 100 ms.
    for (const Case c : {Case{2000, 32768}, Case{100, 4096}, Case{10000, 65536}}) {
        int ends[2];
        ASSERT_EQ(::pipe(ends), 0);
        ASSERT_EQ(::fcntl(ends[1], F_GETPIPE_SZ), 65536);
        EXPECT_DOUBLE_EQ(sizeOutputPipe(ends[1], c.boundMilliseconds), c.pipeBytes / OUTPUT_BYTES_PER_SECOND);
        EXPECT_EQ(::fcntl(ends[1], F_GETPIPE_SZ), c.pipeBytes) << c.boundMilliseconds;
        ::close(ends[0]);
        ::close(ends[1]);
    }
}
#endif

TEST(CaptureBacklog, ASocketsShareIsWhatItsSendBufferHoldsAndAFileHasNone) {
    int ends[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
    const double seconds = sizeOutputPipe(ends[0], 2000);
    EXPECT_GT(seconds, 0.0);
    EXPECT_LE(seconds, 1.0 + 1e-9) << "no more than half the bound, where the system allows";
    ::close(ends[0]);
    ::close(ends[1]);
    std::FILE* file = std::tmpfile();
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(sizeOutputPipe(::fileno(file), 2000), 0.0);
    std::fclose(file);
}

}  // namespace
}  // namespace zentavo::mic
