// The stopped-run harness (see stoppedrun.h).
#include "tests/support/stoppedrun.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>

#include "tests/support/conversation.h"
#include "tests/support/e2e.h"
#include "tests/support/progress.h"
#include "tools/hostscript.h"

namespace {

const std::string ENTER_REPORT_MODE = "C\xB3\xE7\x91\xDA\xA5\xF2";

termios settings_of(const std::string& device) {
    termios t{};
    const int fd = open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd >= 0) {
        tcgetattr(fd, &t);
        close(fd);
    }
    return t;
}

// As a modem line is set up: closing the device would hang up.
void set_hang_up_on_close(const std::string& device) {
    const int fd = open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    termios t{};
    ASSERT_EQ(tcgetattr(fd, &t), 0);
    t.c_cflag |= HUPCL;
    ASSERT_EQ(tcsetattr(fd, TCSANOW, &t), 0);
    close(fd);
}

// The signals, once the capture's file shows every whole line the host sent before it stalled.
void stop_with_signals(const StoppedRunCase& c, E2eProcess& run, const std::string& pty, const std::string& file,
                       const std::string& want) {
    // Written through at every line end: the file shows every whole line the host has sent
    // while the capture still waits for the rest (with 4 KiB buffering it would stay short).
    ASSERT_FALSE(e2e_whole_lines(want).empty());
    ASSERT_TRUE(e2e_eventually([&] { return e2e_read_file(file) == e2e_whole_lines(want); }, 20000))
        << "holds " << e2e_read_file(file).value_or("<none>").size() << " of " << e2e_whole_lines(want).size();
    ASSERT_FALSE(run.exited()) << run.err();
    ASSERT_TRUE(e2e_device_locked(pty));
    if (e2e_lock_dir_writable()) {
        EXPECT_EQ(e2e_read_file(e2e_lock_file(pty)), e2e_lock_text(run.pid()));
    }
    for (size_t i = 0; i < c.signals.size(); ++i) {
        // The later signals come while the run is stopping: once it has let go of the line.
        // (Sent together, both would be pending at once, and the kernel delivers the
        // lower-numbered one first, whichever was sent first.)
        if (i > 0) e2e_eventually([&] { return !e2e_device_locked(pty); }, 10000, 1);
        run.send_signal(c.signals[i]);
    }
}

void check_message(const StoppedRunCase& c, const std::string& err, const std::string& file_bytes) {
    ASSERT_EQ(err.rfind("varnox: ", 0), 0u) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    const std::string where = std::string("in the ") + c.stage + " capture; DATA" + c.ext + " holds " +
                              std::to_string(file_bytes.size()) + " bytes";
    EXPECT_NE(err.find(where), std::string::npos) << err;
    if (c.says) {
        EXPECT_NE(err.find(std::string("(") + c.says + ") " + where), std::string::npos) << err;
    }
    if (c.signals.empty()) {
        EXPECT_NE(err.find("line was lost"), std::string::npos) << err;
    }
    EXPECT_FALSE(file_bytes.empty()) << "the stopped capture had kept bytes";
}

}  // namespace

void check_stopped_run(const StoppedRunCase& c, const std::string& varnox, const std::string& hostsim) {
    const bool hang_up = c.signals.empty();
    SCOPED_TRACE(std::string(c.stage) + " " + (c.says ? c.says : hang_up ? "hang-up" : "SIGKILL"));
    E2eTempDir tmp;
    const std::string dir = tmp.sub("run"), expected = tmp.sub("expected");
    E2eHostSim host;
    ASSERT_TRUE(host.start(hostsim, tmp.sub("host"),
                           {hang_up ? "--hangup-in" : "--stall-in", c.stage, "--expect", expected, "DATA"}));
    ASSERT_TRUE(e2e_write_config(dir, 1, 4));
    ASSERT_NO_FATAL_FAILURE(set_hang_up_on_close(host.pty()));
    const termios before = settings_of(host.pty());
    ASSERT_NE(before.c_cflag & HUPCL, 0u);
    // As root, the line is opened to everyone, so that only what the run leaves on it can
    // refuse an ordinary user afterwards.
    if (geteuid() == 0) {
        ASSERT_EQ(chmod(host.pty().c_str(), 0666), 0);
    }
    const std::string lock = e2e_lock_file(host.pty());

    E2eProcess run;
    std::string error;
    ASSERT_TRUE(run.start(e2e_varnox_spawn(varnox, dir, {"DATA"}, host.pty()), &error)) << error;
    ASSERT_TRUE(host.wait_for_line(std::string("stage: ") + c.stage + " half", 60000));
    const std::string file = dir + "/DATA" + c.ext;
    const std::string want = e2e_read_file(expected + "/DATA" + c.ext).value_or("");
    if (!hang_up) {
        ASSERT_NO_FATAL_FAILURE(stop_with_signals(c, run, host.pty(), file, want));
    }
    ASSERT_TRUE(run.wait(10000)) << "the run must end soon after it is stopped";
    if (!hang_up) {
        // Hang-up-on-close is off while the device is held and after: the line stays up.
        const termios after = settings_of(host.pty());
        EXPECT_EQ(after.c_cflag & HUPCL, 0u);
        EXPECT_EQ(cfgetospeed(&after), cfgetospeed(&before));
        // Nothing on the device outlives the run, killed or not: an ordinary user opens it next.
        EXPECT_FALSE(e2e_device_locked(host.pty()));
        EXPECT_FALSE(e2e_device_exclusive(host.pty()));
        const int refused = e2e_open_as_ordinary_user(host.pty());
        EXPECT_EQ(refused, 0) << std::strerror(refused);
        // A stopped run removes its lock file; a killed one cannot, and the next run finds it stale.
        if (c.status >= 0) {
            EXPECT_FALSE(std::filesystem::exists(lock)) << lock;
        } else if (e2e_lock_dir_writable()) {
            for (const std::string& file : e2e_lock_files(host.pty())) {
                EXPECT_EQ(e2e_read_file(file), e2e_lock_text(run.pid())) << file;
                std::remove(file.c_str());
            }
        }
    }
    ASSERT_TRUE(host.stop());
    const E2eStandardError split = e2e_split_capture_ends(run.err());

    if (c.status < 0) {
        EXPECT_EQ(run.term_signal(), SIGKILL);
        // A killed run loses the line it was writing, nothing before it.
        EXPECT_EQ(e2e_read_file(file), e2e_whole_lines(want));
    } else {
        EXPECT_EQ(run.term_signal(), 0) << "no core, no death by signal";
        EXPECT_EQ(run.exit_status(), c.status) << run.err();
        check_message(c, split.rest, e2e_read_file(file).value_or(""));
        EXPECT_EQ(e2e_read_file(file), want);
    }
    EXPECT_EQ(run.out(), "") << "no banner for a run that did not complete";
    // The captures before are complete, each told as it ended; none after has begun.
    size_t before_stop = 0;
    for (const char* ext : E2E_EXTENSIONS) {
        if (std::string(ext) == c.ext) break;
        const std::optional<std::string> got = e2e_read_file(dir + "/DATA" + ext);
        EXPECT_EQ(got, e2e_read_file(expected + "/DATA" + ext)) << ext;
        if (before_stop < split.captures.size()) {
            EXPECT_EQ(split.captures[before_stop].name, std::string("DATA") + ext);
            EXPECT_EQ(split.captures[before_stop].bytes, static_cast<long>(got.value_or("").size())) << ext;
        }
        ++before_stop;
    }
    EXPECT_EQ(split.captures.size(), before_stop) << run.err();
    std::vector<std::string> names = e2e_list_dir(dir);
    names.erase(std::remove(names.begin(), names.end(), "varnox2.cfg"), names.end());
    EXPECT_EQ(names, e2e_list_dir(expected)) << "no file after the stopped capture's";
    const std::string sent = host.received();
    const std::string whole = conversation_sent(hostscript_build(120));
    EXPECT_EQ(whole.compare(0, sent.size(), sent), 0) << "the conversation so far, nothing else";
    EXPECT_GE(sent.size(), ENTER_REPORT_MODE.size() + 1);
}
