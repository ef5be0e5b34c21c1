// A run stopped from outside, with the real binary against the host simulator: a signal while
// a capture waits for the host, and the host's end of the line closed mid-capture. Each time
// the files hold exactly what the host sent and the capture kept up to that point, the exit
// status tells why, and the one message names the place.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/e2e.h"
#include "tests/support/progress.h"

namespace {

const char* const EXTENSIONS[] = {".SCT", ".PRT", ".FTR", ".INF"};

struct StopCase {
    const char* stage;       // where the host stops: sector, port, fighter, info
    int signal_number;       // 0: the host closes the line instead
    int signals_sent;        // a second Ctrl-C must not make anything less clean
    int status;
    const char* capture;     // how the message names the capture
    const char* file;        // the file it was writing
};

void check_stopped_run(const StopCase& c) {
    SCOPED_TRACE(std::string(c.stage) + (c.signal_number ? " signal " + std::to_string(c.signal_number) : " hang-up"));
    E2eTempDir tmp;
    std::string dir = tmp.sub("run");
    std::string expected = tmp.sub("expected");
    E2eHostSim host;
    ASSERT_TRUE(host.start(e2e_binary("hostsim"), tmp.sub("host"),
                           {c.signal_number ? "--stall-in" : "--hangup-in", c.stage, "--expect", expected, "DATA"}));
    ASSERT_TRUE(e2e_write_config(dir, 1, 4));
    termios before{};
    {
        int fd = open(host.pty().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(tcgetattr(fd, &before), 0);
        before.c_cflag |= HUPCL;   // as a modem line is set up: closing it would hang up
        ASSERT_EQ(tcsetattr(fd, TCSANOW, &before), 0);
        close(fd);
    }

    E2eProcess run;
    std::string error;
    ASSERT_TRUE(run.start(e2e_varnox_spawn(e2e_binary("varnox"), dir, {"DATA"}, host.pty()), &error)) << error;
    ASSERT_TRUE(host.wait_for_line(std::string("stage: ") + c.stage + " half", 60000));
    if (c.signal_number) {
        // The host is silent now; give the line time to deliver what is on its way, then stop.
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        ASSERT_FALSE(run.exited()) << run.err();
        for (int i = 0; i < c.signals_sent; ++i) run.send_signal(c.signal_number);
    }
    ASSERT_TRUE(run.wait(10000)) << "the run must end soon after it is stopped";

    EXPECT_EQ(run.exit_status(), c.status) << run.err();
    EXPECT_EQ(run.out(), "") << "no banner for a run that did not complete";
    // Headless: the captures that ended before the stop were told; then the one message.
    const E2eStandardError split = e2e_split_capture_ends(run.err());
    const std::string& err = split.rest;
    ASSERT_EQ(err.rfind("varnox: ", 0), 0u) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    for (const E2eCaptureEnd& end : split.captures) {
        EXPECT_EQ(end.outcome, "written") << end.name;
        EXPECT_EQ(end.bytes, static_cast<long>(e2e_read_file(dir + "/" + end.name).value_or("").size())) << end.name;
    }
    EXPECT_NE(err.find(c.capture), std::string::npos) << err;
    EXPECT_NE(err.find(std::string("DATA") + c.file), std::string::npos) << err;
    if (c.signal_number == 0) {
        EXPECT_NE(err.find("line was lost"), std::string::npos) << err;
    }

    std::vector<std::string> expected_names = e2e_list_dir(expected);
    std::vector<std::string> run_names = e2e_list_dir(dir);
    run_names.erase(std::remove(run_names.begin(), run_names.end(), "varnox2.cfg"), run_names.end());
    EXPECT_EQ(run_names, expected_names);
    for (const char* ext : EXTENSIONS) {
        std::string name = std::string("DATA") + ext;
        auto want = e2e_read_file(expected + "/" + name);
        auto got = e2e_read_file(dir + "/" + name);
        ASSERT_EQ(want.has_value(), got.has_value()) << name;
        if (!want) continue;
        EXPECT_EQ(*got, *want) << name;
        if (name == std::string("DATA") + c.file) {
            EXPECT_FALSE(got->empty()) << "the stopped capture had kept bytes";
            EXPECT_NE(err.find("holds " + std::to_string(got->size()) + " bytes"), std::string::npos) << err;
        }
    }
    if (c.signal_number) {
        // Given back with the line kept: the device is closed without hanging up, its speed as found.
        int fd = open(host.pty().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        ASSERT_GE(fd, 0);
        termios after{};
        ASSERT_EQ(tcgetattr(fd, &after), 0);
        close(fd);
        EXPECT_EQ(after.c_cflag & HUPCL, 0u);
        EXPECT_EQ(cfgetospeed(&after), cfgetospeed(&before));
    }
    host.stop();
}

}  // namespace

TEST(StoppedRun, SignalsMidCaptureKeepEverythingReceivedAndGiveThePortBack) {
    const StopCase cases[] = {
        {"sector", SIGINT, 1, 130, "sector capture", ".SCT"},
        {"fighter", SIGTERM, 1, 143, "fighter capture", ".FTR"},
        {"info", SIGHUP, 1, 129, "info capture", ".INF"},
        {"port", SIGINT, 2, 130, "port capture", ".PRT"},
    };
    for (const StopCase& c : cases) check_stopped_run(c);
}

TEST(StoppedRun, ALostLineEndsTheRunWithEveryByteBeforeTheLossKept) {
    const StopCase cases[] = {
        {"port", 0, 0, 3, "port capture", ".PRT"},
        {"info", 0, 0, 3, "info capture", ".INF"},
    };
    for (const StopCase& c : cases) check_stopped_run(c);
}

TEST(StoppedRun, ASignalWhileWaitingForASilentHostOutsideACapture) {
    // A line whose host never answers: the run waits in its first exchange, entering report mode.
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    std::string pty = ptsname(master);
    E2eTempDir tmp;
    std::string dir = tmp.sub("run");
    ASSERT_TRUE(e2e_write_config(dir, 1, 4));
    E2eProcess run;
    ASSERT_TRUE(run.start(e2e_varnox_spawn(e2e_binary("varnox"), dir, {"DATA"}, pty)));

    std::string sent;
    for (int i = 0; i < 100 && sent.size() < 7; ++i) {   // 'C' and the six-byte mode-entry sequence
        pollfd p{master, POLLIN, 0};
        if (poll(&p, 1, 100) == 1) {
            char buf[64];
            ssize_t n = read(master, buf, sizeof buf);
            if (n > 0) sent.append(buf, static_cast<size_t>(n));
        }
    }
    EXPECT_EQ(sent, std::string("C\xb3\xe7\x91\xda\xa5\xf2"));
    ASSERT_FALSE(run.exited()) << run.err();
    run.send_signal(SIGTERM);
    ASSERT_TRUE(run.wait(10000));
    close(master);
    EXPECT_EQ(run.exit_status(), 143) << run.err();
    EXPECT_NE(run.err().find("SIGTERM"), std::string::npos) << run.err();
    EXPECT_NE(run.err().find("entering report mode"), std::string::npos) << run.err();
    EXPECT_EQ(e2e_list_dir(dir), std::vector<std::string>{"varnox2.cfg"});
}

TEST(StoppedRun, AHostSilentForThirtySecondsIsToldOnceAndCtrlCKeepsWhatCame) {
    E2eTempDir tmp;
    std::string dir = tmp.sub("run");
    E2eHostSim host;
    ASSERT_TRUE(host.start(e2e_binary("hostsim"), tmp.sub("host"), {"--stall-in", "sector"}));
    ASSERT_TRUE(e2e_write_config(dir, 1, 4));
    E2eProcess run;
    ASSERT_TRUE(run.start(e2e_varnox_spawn(e2e_binary("varnox"), dir, {"DATA"}, host.pty())));
    ASSERT_TRUE(host.wait_for_line("stage: sector half", 60000));
    const std::string notice =
        "varnox: nothing received from the host for 30 s in the sector capture; "
        "still waiting: Ctrl-C (or SIGTERM) stops and keeps what was received\n";
    ASSERT_TRUE(run.wait_for_error(notice, 45000)) << run.err();
    ASSERT_FALSE(run.exited());
    run.send_signal(SIGINT);
    ASSERT_TRUE(run.wait(10000));
    EXPECT_EQ(run.exit_status(), 130) << run.err();
    const std::string& err = run.err();
    ASSERT_EQ(err.compare(0, notice.size(), notice), 0) << err;   // said once, before the stop
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 2) << err;
    EXPECT_NE(err.find("stopped by signal 2 (SIGINT) in the sector capture"), std::string::npos) << err;
    host.stop();
}
