// Raw mode set on a real pty and read back: bytes pass unchanged both ways once it is on, a
// part the driver refuses (a pty takes no parity) is named, and so is a descriptor that is no
// tty at all.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "pc/linux/common/rawmode.h"

namespace {

struct Pty {
    int master = -1, slave = -1;
    Pty() { openpty(&master, &slave, nullptr, nullptr, nullptr); }
    ~Pty() {
        if (master >= 0) close(master);
        if (slave >= 0) close(slave);
    }
};

// What arrives at `fd` until `want` bytes have come, or nothing has for a second.
std::string read_up_to(int fd, size_t want) {
    std::string got;
    pollfd p{fd, POLLIN, 0};
    while (got.size() < want && poll(&p, 1, 1000) > 0) {
        char buffer[64];
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n <= 0) break;
        got.append(buffer, size_t(n));
    }
    return got;
}

TEST(RawMode, OnAPtyEveryByteGoesThroughUnchangedBothWaysAndTheFramingIsKept) {
    Pty pty;
    ASSERT_GE(pty.slave, 0) << std::strerror(errno);
    termios before{};
    ASSERT_EQ(tcgetattr(pty.slave, &before), 0);
    ASSERT_NE(before.c_lflag & ECHO, 0u) << "a fresh pty starts cooked";
    termios in_effect{};
    std::string problem;
    ASSERT_TRUE(rawmode_apply(pty.slave, rawmode_settings(before), &in_effect, &problem)) << problem;
    EXPECT_EQ(in_effect.c_lflag & (ECHO | ICANON | ISIG | IEXTEN), 0u);
    EXPECT_EQ(in_effect.c_iflag & (ICRNL | IXON | ISTRIP), 0u);
    EXPECT_EQ(in_effect.c_oflag & OPOST, 0u);
    EXPECT_EQ(in_effect.c_cflag & (CSIZE | PARENB | CSTOPB), before.c_cflag & (CSIZE | PARENB | CSTOPB));
    EXPECT_EQ(cfgetospeed(&in_effect), cfgetospeed(&before));

    // Every byte a cooked tty would act on: CR, LF, ^C, ^D, ^S, ^Q, ^V, DEL, a high bit.
    const std::string cooked("a\rb\nc\x03\x04\x13\x11\x16\x7F\xFF", 13);
    ASSERT_EQ(write(pty.master, cooked.data(), cooked.size()), ssize_t(cooked.size()));
    EXPECT_EQ(read_up_to(pty.slave, cooked.size()), cooked);
    // Back the other way, ended by a mark: an echo of the first write, or an LF made CR LF,
    // would come before it.
    const std::string back = cooked + "end";
    ASSERT_EQ(write(pty.slave, back.data(), back.size()), ssize_t(back.size()));
    EXPECT_EQ(read_up_to(pty.master, back.size()), back) << "nothing echoed, LF not made CR LF";
}

TEST(RawMode, WhatTheDriverRefusesIsNamedAndANonTtyIsRefusedWithItsError) {
    Pty pty;
    ASSERT_GE(pty.slave, 0) << std::strerror(errno);
    termios t{};
    ASSERT_EQ(tcgetattr(pty.slave, &t), 0);
    termios seven = rawmode_settings(t);
    seven.c_cflag = (seven.c_cflag & ~tcflag_t(CSIZE)) | CS7 | PARENB;   // a pty is always 8N
    termios in_effect{};
    std::string problem;
    EXPECT_FALSE(rawmode_apply(pty.slave, seven, &in_effect, &problem));
    EXPECT_EQ(problem, "the driver refused PARENB on, CS7");
    EXPECT_EQ(in_effect.c_lflag & ECHO, 0u) << "what it took is in effect, and given back";
    termios eight = seven;
    eight = rawmode_settings(eight, false);
    EXPECT_TRUE(rawmode_apply(pty.slave, eight, nullptr, &problem)) << problem;

    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);
    EXPECT_FALSE(rawmode_apply(pipe_fds[0], eight, nullptr, &problem));
    EXPECT_EQ(problem, std::strerror(ENOTTY));
    close(pipe_fds[0]);
    close(pipe_fds[1]);
}

TEST(RawMode, EachPartNotInEffectIsNamedWithWhatWasAskedFor) {
    const termios wanted = rawmode_settings(termios{}, false);
    EXPECT_EQ(rawmode_refused(wanted, wanted), "");
    const struct {
        const char* name;
        void (*change)(termios*);
        const char* refused;
    } cases[] = {
        {"echo left on", [](termios* t) { t->c_lflag |= ECHO; }, "ECHO off"},
        {"CR still made LF", [](termios* t) { t->c_iflag |= ICRNL; }, "ICRNL off"},
        {"output still processed", [](termios* t) { t->c_oflag |= OPOST; }, "OPOST off"},
        {"receiver off", [](termios* t) { t->c_cflag &= ~tcflag_t(CREAD); }, "CREAD on"},
        {"seven bits", [](termios* t) { t->c_cflag = (t->c_cflag & ~tcflag_t(CSIZE)) | CS7; }, "CS8"},
        {"a read that waits for more", [](termios* t) { t->c_cc[VMIN] = 4; }, "VMIN 1"},
        {"a read that times out", [](termios* t) { t->c_cc[VTIME] = 5; }, "VTIME 0"},
        {"another speed", [](termios* t) { cfsetspeed(t, B1200); }, "the speed"},
        {"two at once", [](termios* t) { t->c_lflag |= ICANON | ISIG; }, "ISIG off, ICANON off"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        termios in_effect = wanted;
        c.change(&in_effect);
        EXPECT_EQ(rawmode_refused(wanted, in_effect), c.refused);
    }
}

}  // namespace
