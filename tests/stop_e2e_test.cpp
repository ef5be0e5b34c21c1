// A run stopped from outside, with the real binary against the host simulator: signals while a
// capture waits for the host, a run killed outright, the host's end of the line closed
// mid-capture, a signal while the run waits outside a capture, and a host silent for so long
// that the run says so. Each time the files hold exactly what the host sent and the capture
// kept up to that point, the exit status tells why, and the one message names the place.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "tests/support/e2e.h"
#include "tests/support/stoppedrun.h"

namespace {

// Every stalled-host case: the stop signals of every kind (a second one changes nothing), a run
// killed outright, and the host closing the line instead.
class StoppedRun : public ::testing::TestWithParam<StoppedRunCase> {};

TEST_P(StoppedRun, KeepsEverythingReceivedAndGivesThePortBack) { check_stopped_run(GetParam(), e2e_binary("varnox"), e2e_binary("hostsim")); }

const StoppedRunCase STOPPED_RUNS[] = {
    {"sector", ".SCT", {SIGINT}, 130, "SIGINT"},
    {"fighter", ".FTR", {SIGTERM}, 143, "SIGTERM"},
    {"info", ".INF", {SIGHUP}, 129, "SIGHUP"},
    {"port", ".PRT", {SIGINT, SIGINT}, 130, "SIGINT"},
    {"sector", ".SCT", {SIGQUIT}, 131, "SIGQUIT"},
    {"fighter", ".FTR", {SIGTERM, SIGQUIT}, 143, "SIGTERM"},
    {"port", ".PRT", {SIGQUIT, SIGINT}, 131, "SIGQUIT"},
    // Killed: at most the line being written is lost, and the line is never hung up.
    {"sector", ".SCT", {SIGKILL}, -1, nullptr},
    {"info", ".INF", {SIGKILL}, -1, nullptr},
    // A lost line ends the run with every byte before the loss kept.
    {"port", ".PRT", {}, 3, nullptr},
    {"info", ".INF", {}, 3, nullptr},
};

std::string case_name(const ::testing::TestParamInfo<StoppedRunCase>& info) {
    const StoppedRunCase& c = info.param;
    std::string name = std::string(c.stage) + "_";
    if (c.signals.empty()) return name + "HangUp";
    for (int sig : c.signals) name += sigabbrev_np(sig);
    return name;
}

INSTANTIATE_TEST_SUITE_P(Stalls, StoppedRun, ::testing::ValuesIn(STOPPED_RUNS), case_name);

}  // namespace

TEST(StoppedRunOutsideACapture, ASignalWhileWaitingForASilentHost) {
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

// The silence length is set as short as it goes (VARNOX_SILENCE; 30 s by default), and the
// notice names it.
TEST(StoppedRunOutsideACapture, AHostSilentForTheSilenceLengthIsToldOnceAndCtrlCKeepsWhatCame) {
    E2eTempDir tmp;
    std::string dir = tmp.sub("run");
    E2eHostSim host;
    ASSERT_TRUE(host.start(e2e_binary("hostsim"), tmp.sub("host"), {"--stall-in", "sector"}));
    ASSERT_TRUE(e2e_write_config(dir, 1, 4));
    E2eProcess run;
    E2eSpawn spawn = e2e_varnox_spawn(e2e_binary("varnox"), dir, {"DATA"}, host.pty());
    spawn.env.push_back("VARNOX_SILENCE=1");
    ASSERT_TRUE(run.start(spawn));
    ASSERT_TRUE(host.wait_for_line("stage: sector half", 60000));
    const std::string notice =
        "varnox: nothing received from the host for 1 s in the sector capture; "
        "still waiting: Ctrl-C (or SIGTERM) stops and keeps what was received\n";
    ASSERT_TRUE(run.wait_for_error(notice, 20000)) << run.err();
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
