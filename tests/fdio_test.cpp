// The backends' write-everything loop, on a real pipe: all of a buffer larger than the pipe
// holds while a reader takes it, each way a wait for a full descriptor ends, and with no time to
// wait, what the pipe takes now.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <thread>

#include "pc/linux/common/fdio.h"

namespace {

struct Pipe {
    int fds[2] = {-1, -1};
    Pipe() {
        if (pipe2(fds, O_CLOEXEC) == 0) fcntl(fds[1], F_SETFL, O_NONBLOCK);
    }
    ~Pipe() {
        for (int fd : fds)
            if (fd >= 0) close(fd);
    }
    // Fills the pipe until it takes nothing more; the count it took.
    size_t fill() {
        std::string chunk(4096, 'x');
        size_t total = 0;
        ssize_t n;
        while ((n = write(fds[1], chunk.data(), chunk.size())) > 0) total += size_t(n);
        return total;
    }
};

TEST(FdWriteAll, WritesEverythingWhileTheReaderTakesIt) {
    Pipe p;
    ASSERT_GE(p.fds[0], 0);
    const std::string bytes(1 << 20, 'a');   // far more than a pipe holds
    std::string read_back;
    std::thread reader([&] {
        char buf[8192];
        ssize_t n;
        while (read_back.size() < bytes.size() && (n = read(p.fds[0], buf, sizeof buf)) > 0) read_back.append(buf, size_t(n));
    });
    size_t done = 0;
    EXPECT_EQ(fd_write_all(p.fds[1], bytes.data(), bytes.size(), &done, -1, 10000), 0);
    // Closed before the join: should the write stop short, the reader sees the end instead of
    // waiting for ever.
    close(p.fds[1]);
    p.fds[1] = -1;
    reader.join();
    EXPECT_EQ(done, bytes.size());
    EXPECT_EQ(read_back, bytes);
}

TEST(FdWriteAll, AWaitForAFullDescriptorEndsAtTheLimitTheStopOrTheError) {
    signal(SIGPIPE, SIG_IGN);
    {
        Pipe p;
        ASSERT_GT(p.fill(), 0u);
        size_t done = 1;
        EXPECT_EQ(fd_write_all(p.fds[1], "abc", 3, &done, -1, 50), ETIMEDOUT);
        EXPECT_EQ(done, 0u);
    }
    {
        // No time to wait: what the pipe takes goes, and a full one is left at once.
        Pipe p;
        size_t done = 0;
        EXPECT_EQ(fd_write_all(p.fds[1], "abc", 3, &done, -1, 0), 0);
        EXPECT_EQ(done, 3u);
        ASSERT_GT(p.fill(), 0u);
        EXPECT_EQ(fd_write_all(p.fds[1], "abc", 3, &done, -1, 0), ETIMEDOUT);
        EXPECT_EQ(done, 0u);
    }
    {
        Pipe p, stop;
        ASSERT_GT(p.fill(), 0u);
        ASSERT_EQ(write(stop.fds[1], "s", 1), 1);
        size_t done = 1;
        EXPECT_EQ(fd_write_all(p.fds[1], "abc", 3, &done, stop.fds[0], -1), ECANCELED);
        EXPECT_EQ(done, 0u);
    }
    {
        Pipe p;
        close(p.fds[0]);
        p.fds[0] = -1;
        size_t done = 1;
        EXPECT_EQ(fd_write_all(p.fds[1], "abc", 3, &done), EPIPE);
        EXPECT_EQ(done, 0u);
    }
}

}  // namespace
