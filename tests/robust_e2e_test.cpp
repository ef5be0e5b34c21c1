// Nothing lost and nothing reported falsely, with the real binary over a pty against the host
// simulator: output files that fill a disk or pass a file-size limit, output names and a
// configuration that are not plain files, and a second run on the line during a run (stop
// signals and killed runs are in stop_e2e_test). Each case checks the exit status, the one
// message, the bytes the host received, the files left behind and that nothing left on the
// device (a lock, a lock file) refuses an ordinary user the line afterwards.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/conversation.h"
#include "tests/support/e2e.h"
#include "tests/support/progress.h"
#include "tools/hostscript.h"

namespace fs = std::filesystem;

namespace {

constexpr int RUN_TIMEOUT_MS = 120000;   // generous, for sanitizer builds
const std::string ENTER_REPORT_MODE = "C\xB3\xE7\x91\xDA\xA5\xF2";

size_t newlines(const std::string& s) { return static_cast<size_t>(std::count(s.begin(), s.end(), '\n')); }

void expect_one_message(const std::string& err) {
    ASSERT_EQ(err.rfind("varnox: ", 0), 0u) << err;
    EXPECT_EQ(newlines(err), 1u) << err;
}

// ---------------------------------------------------------------------------------------------
// Writes that fail: every capture still runs its whole exchange, the files hold what was
// written before the failure (whole lines only), and one message names each short file.

struct WriteFailureRun {
    int sectors;                       // universe size: how long the reports are
    std::string base;                  // the argument
    std::string files_dir;             // where the files go, relative to the run's directory
    std::string reason;                // the system's reason the message must give
    std::vector<std::string> failing;  // the extensions whose files must come out short
    std::function<bool(const std::string& run_dir)> prepare;   // false: case cannot be set up
    rlim_t file_size_limit = RLIM_INFINITY;
};

void check_write_failure_run(const WriteFailureRun& c) {
    E2eTempDir tmp;
    const std::string dir = tmp.sub("run"), expected = tmp.sub("expected");
    E2eHostSim host;
    ASSERT_TRUE(host.start(e2e_binary("hostsim"), tmp.sub("host"),
                           {"--sectors", std::to_string(c.sectors), "--expect", expected, "DATA"}));
    ASSERT_TRUE(e2e_write_config(dir, 1, 4));
    if (c.prepare && !c.prepare(dir)) GTEST_SKIP() << "cannot set up the case here: " << std::strerror(errno);
    const std::string files = dir + "/" + c.files_dir;
    struct Unmount {
        std::string at;
        ~Unmount() {
            if (!at.empty()) umount2(at.c_str(), MNT_DETACH);
        }
    } unmount{c.files_dir != "." ? files : ""};

    E2eProcess run;
    {
        // The limit is inherited by the child; SIGXFSZ keeps its default there, as for a user.
        rlimit saved{};
        getrlimit(RLIMIT_FSIZE, &saved);
        rlimit limit = saved;
        limit.rlim_cur = c.file_size_limit;
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
        std::string error;
        const bool started = run.start(e2e_varnox_spawn(e2e_binary("varnox"), dir, {c.base}, host.pty()), &error);
        setrlimit(RLIMIT_FSIZE, &saved);
        ASSERT_TRUE(started) << error;
    }
    const bool ended = run.wait(RUN_TIMEOUT_MS);
    ASSERT_TRUE(ended) << "host received " << host.received().size() << " bytes";
    ASSERT_TRUE(host.stop());

    EXPECT_EQ(run.term_signal(), 0) << "no signal may end the run";
    EXPECT_EQ(run.exit_status(), 2) << run.err();
    EXPECT_EQ(run.out(), "") << "no banner for a run whose files are short";
    // Headless: a line as each capture ended, then the one message naming the short files.
    const E2eStandardError split = e2e_split_capture_ends(run.err());
    const std::string& err = split.rest;
    expect_one_message(err);
    EXPECT_NE(err.find("every capture ran to its end"), std::string::npos) << err;
    ASSERT_EQ(split.captures.size(), std::size(E2E_EXTENSIONS)) << run.err();
    EXPECT_EQ(host.received(), conversation_sent(hostscript_build(c.sectors))) << "every capture ran its exchange";

    std::vector<std::string> failing;
    for (size_t i = 0; i < std::size(E2E_EXTENSIONS); ++i) {
        const char* ext = E2E_EXTENSIONS[i];
        SCOPED_TRACE(ext);
        const std::string want = e2e_read_file(expected + "/DATA" + ext).value_or("<missing>");
        const std::optional<std::string> got = e2e_read_file(files + "/DATA" + ext);
        ASSERT_TRUE(got.has_value());
        std::string name = c.base.substr(0, c.base.find("DATA")) + "DATA" + ext;
        std::transform(name.begin(), name.end(), name.begin(), ::toupper);
        const E2eCaptureEnd& end = split.captures[i];
        EXPECT_EQ(end.name, name);
        EXPECT_EQ(end.bytes, static_cast<long>(got->size())) << "the capture-end line gives what the file holds";
        if (*got == want) {
            EXPECT_EQ(end.outcome, "written");
            EXPECT_EQ(err.find(name), std::string::npos) << err;
            continue;
        }
        EXPECT_EQ(end.outcome, "not written in full");
        failing.push_back(ext);
        EXPECT_LT(got->size(), want.size());
        EXPECT_EQ(want.compare(0, got->size(), *got), 0) << "a short file holds the start of its report";
        EXPECT_EQ(e2e_whole_lines(*got), *got) << "and ends where a line ended";
        const std::string kept = got->empty() ? "(it is empty)"
                                              : "(it holds the first " + std::to_string(got->size()) + " bytes)";
        EXPECT_NE(err.find("could not write " + name + ": " + c.reason + " " + kept), std::string::npos) << err;
    }
    EXPECT_EQ(failing, c.failing);
}

TEST(RobustRun, AFullDiskIsAFailedRunNamingEveryShortFile) {
    WriteFailureRun c;
    c.sectors = 400;   // a sector report of about 11 KB
    c.base = "fs/DATA";
    c.files_dir = "fs";
    c.reason = "No space left on device";
    c.failing = {".SCT", ".PRT", ".FTR", ".INF"};
    c.prepare = [](const std::string& dir) {
        const std::string at = dir + "/fs";
        fs::create_directory(at);
        return mount("tmpfs", at.c_str(), "tmpfs", 0, "size=8k,mode=0777") == 0;   // two pages
    };
    check_write_failure_run(c);
}

TEST(RobustRun, AFileSizeLimitIsAFailedRunNotADeath) {
    WriteFailureRun c;
    c.sectors = 120;
    c.base = "DATA";
    c.files_dir = ".";
    c.reason = "File too large";
    c.failing = {".SCT", ".FTR", ".INF"};   // the port report (about 2 KB) fits
    c.file_size_limit = 2048;
    check_write_failure_run(c);
}

// A run stopped or killed in the middle of a capture: the stalled-host table of stop_e2e_test.

// ---------------------------------------------------------------------------------------------
// Names that are not plain files: refused before anything is sent, never followed or waited on.

struct RefusedName {
    const char* what;
    std::function<bool(const std::string& tmp, const std::string& run_dir)> prepare;   // false: cannot
    std::vector<const char*> says;
};

TEST(RobustRun, NamesThatAreNotPlainFilesAreRefusedBeforeAnythingIsSent) {
    const RefusedName cases[] = {
        {"a symbolic link to another file",
         [](const std::string&, const std::string& d) { return symlink("../victim", (d + "/DATA.SCT").c_str()) == 0; },
         {"cannot create DATA.SCT: it is a symbolic link"}},
        {"a dangling symbolic link",
         [](const std::string&, const std::string& d) { return symlink("../nowhere", (d + "/DATA.PRT").c_str()) == 0; },
         {"cannot create DATA.PRT: it is a symbolic link to nothing"}},
        {"a FIFO as an output name",
         [](const std::string&, const std::string& d) { return mkfifo((d + "/DATA.FTR").c_str(), 0644) == 0; },
         {"cannot create DATA.FTR: it is a FIFO (named pipe)"}},
        {"a device as an output name",
         [](const std::string&, const std::string& d) {
             return mknod((d + "/DATA.INF").c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0;
         },
         {"cannot create DATA.INF: it is a character device"}},
        {"a FIFO as varnox2.cfg",
         [](const std::string&, const std::string& d) {
             return std::remove((d + "/varnox2.cfg").c_str()) == 0 && mkfifo((d + "/varnox2.cfg").c_str(), 0644) == 0;
         },
         {"cannot read varnox2.cfg: it is a FIFO (named pipe), not a file"}},
    };
    for (const RefusedName& c : cases) {
        SCOPED_TRACE(c.what);
        E2eTempDir tmp;
        const std::string dir = tmp.sub("run");
        E2eHostSim host;
        ASSERT_TRUE(host.start(e2e_binary("hostsim"), tmp.sub("host")));
        ASSERT_TRUE(e2e_write_config(dir, 1, 4));
        ASSERT_TRUE(e2e_write_file(tmp.path() + "/victim", "someone else's file\n"));
        if (!c.prepare(tmp.path(), dir)) {
            std::fprintf(stderr, "skipped here: %s (%s)\n", c.what, std::strerror(errno));
            continue;
        }
        const std::vector<std::string> before = e2e_list_dir(dir);

        E2eResult r = e2e_run(e2e_varnox_spawn(e2e_binary("varnox"), dir, {"DATA"}, host.pty()), 20000);
        ASSERT_FALSE(r.timed_out) << "nothing may wait on a FIFO";
        EXPECT_EQ(r.exit_status, 2) << r.err;
        EXPECT_EQ(r.out, "");
        expect_one_message(r.err);
        for (const char* fragment : c.says) EXPECT_NE(r.err.find(fragment), std::string::npos) << r.err;

        ASSERT_TRUE(host.stop());
        EXPECT_EQ(host.received(), "") << "nothing sent to the host";
        EXPECT_EQ(e2e_list_dir(dir), before) << "no output file created";
        EXPECT_EQ(e2e_read_file(tmp.path() + "/victim"), "someone else's file\n");
        EXPECT_FALSE(fs::exists(tmp.path() + "/nowhere"));
    }
}

// ---------------------------------------------------------------------------------------------
// The line is ours alone while we hold it: a second run on it (a program that takes the same
// locks) is refused by name and sends nothing, and once the first run has given the line back
// nothing of it is left on the device.

TEST(RobustRun, ASecondRunOnTheLineIsRefusedAndTheFirstLeavesNothingBehind) {
    E2eTempDir tmp;
    const std::string dir = tmp.sub("run"), second = tmp.sub("second"), expected = tmp.sub("expected");
    E2eHostSim host;
    ASSERT_TRUE(host.start(e2e_binary("hostsim"), tmp.sub("host"), {"--stall-in", "port", "--expect", expected, "DATA"}));
    ASSERT_TRUE(e2e_write_config(dir, 1, 4));
    ASSERT_TRUE(e2e_write_config(second, 1, 4));
    if (geteuid() == 0) {
        ASSERT_EQ(chmod(host.pty().c_str(), 0666), 0);   // only what the run sets can refuse
    }
    const std::string lock = e2e_lock_file(host.pty());

    E2eProcess run;
    ASSERT_TRUE(run.start(e2e_varnox_spawn(e2e_binary("varnox"), dir, {"DATA"}, host.pty())));
    ASSERT_TRUE(host.wait_for_line("stage: port half", 60000));
    ASSERT_FALSE(run.exited()) << run.err();
    const bool lock_file = e2e_lock_dir_writable();
    if (lock_file) {
        EXPECT_EQ(e2e_read_file(lock), e2e_lock_text(run.pid())) << lock;
    }

    E2eResult refused = e2e_run(e2e_varnox_spawn(e2e_binary("varnox"), second, {"DATA"}, host.pty()), 20000);
    ASSERT_FALSE(refused.timed_out);
    EXPECT_EQ(refused.exit_status, 2) << refused.err;
    // With a lock file the owner is named; without one (a lock directory this user may not
    // write to) the flock still refuses.
    const std::string says = lock_file ? "varnox: COM1 cannot be opened: " + host.pty() + " is in use by PID " +
                                             std::to_string(run.pid()) + " (lock file " + lock + ")\n"
                                       : "varnox: COM1 cannot be opened: " + host.pty() + " is locked by another program; `fuser -v " +
                                             host.pty() + "` lists who has it open\n";
    EXPECT_EQ(refused.err, says);
    EXPECT_EQ(e2e_list_dir(second), std::vector<std::string>{"varnox2.cfg"});
    if (lock_file) {
        EXPECT_EQ(e2e_read_file(lock), e2e_lock_text(run.pid())) << "the refused run leaves it alone";
    }

    run.send_signal(SIGTERM);
    ASSERT_TRUE(run.wait(10000));
    EXPECT_EQ(run.exit_status(), 143) << run.err();
    EXPECT_FALSE(fs::exists(lock)) << "the lock file ends with the run";
    EXPECT_FALSE(e2e_device_locked(host.pty()));
    EXPECT_FALSE(e2e_device_exclusive(host.pty()));
    EXPECT_EQ(e2e_open_as_ordinary_user(host.pty()), 0);
    ASSERT_TRUE(host.stop());
    EXPECT_EQ(e2e_read_file(dir + "/DATA.SCT"), e2e_read_file(expected + "/DATA.SCT"));
    EXPECT_EQ(host.received(), ENTER_REPORT_MODE + "IR") << "nothing from the refused run";
}

}  // namespace
