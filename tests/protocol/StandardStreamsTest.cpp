// A helper started with standard streams closed: each closed one becomes /dev/null, and one
// that is open stays the file it was.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdio>

#include "zentavo/protocol/StandardStreams.h"

namespace zentavo::protocol {
namespace {

constexpr int SAVED_ABOVE = 100;

bool isDevNull(int fd) {
    struct stat status {}, null {};
    return ::fstat(fd, &status) == 0 && ::stat("/dev/null", &null) == 0 && S_ISCHR(status.st_mode) &&
           status.st_rdev == null.st_rdev;
}

TEST(StandardStreams, EachClosedOneBecomesDevNullAndAnOpenOneStays) {
    std::fflush(nullptr);
    std::array<int, 3> saved{};
    for (int fd = 0; fd < 3; ++fd) saved[fd] = ::fcntl(fd, F_DUPFD_CLOEXEC, SAVED_ABOVE);
    for (int fd = 0; fd < 3; ++fd) ASSERT_GE(saved[fd], 0) << fd;
    // A pipe on standard output, closed standard input and error: this process's own streams come
    // back before anything is checked.
    int pipeEnds[2];
    ASSERT_EQ(::pipe(pipeEnds), 0);
    ::dup2(pipeEnds[1], 1);
    ::close(0);
    ::close(2);
    const bool opened = openClosedStandardStreams();
    struct stat output {}, pipeStatus {};
    ::fstat(1, &output);
    ::fstat(pipeEnds[1], &pipeStatus);
    const std::array<bool, 3> null = {isDevNull(0), isDevNull(1), isDevNull(2)};
    const int openFlags = ::fcntl(0, F_GETFL);
    for (int fd = 0; fd < 3; ++fd) {
        ::dup2(saved[fd], fd);
        ::close(saved[fd]);
    }
    ::close(pipeEnds[0]);
    ::close(pipeEnds[1]);

    EXPECT_TRUE(opened);
    EXPECT_TRUE(null[0]);
    EXPECT_FALSE(null[1]);
    EXPECT_TRUE(null[2]);
    EXPECT_EQ(output.st_ino, pipeStatus.st_ino) << "the open stream is left as it was";
    EXPECT_EQ(openFlags & O_ACCMODE, O_RDWR);
}

}  // namespace
}  // namespace zentavo::protocol
