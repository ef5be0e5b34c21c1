// Nothing lost and nothing reported falsely, with the real binary over a pty against the host
// simulator: output files that fill a disk or pass a file-size limit, output names and a
// configuration that are not plain files, and a second program opening the line during a run
// (stop signals and killed runs are in stop_e2e_test). Each case checks the exit
// status, the one message, the bytes the host received and the files left behind.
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
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/conversation.h"
#include "tests/support/e2e.h"
#include "tools/hostscript.h"

namespace fs = std::filesystem;

namespace {

constexpr int RUN_TIMEOUT_MS = 120000;   // generous, for sanitizer builds
const char* const EXTENSIONS[] = {".SCT", ".PRT", ".FTR", ".INF"};
const std::string ENTER_REPORT_MODE = "C\xB3\xE7\x91\xDA\xA5\xF2";

size_t newlines(const std::string& s) { return static_cast<size_t>(std::count(s.begin(), s.end(), '\n')); }

// The part of `text` up to and including its last line end.
std::string whole_lines(const std::string& text) {
    size_t end = text.rfind("\r\n");
    return end == std::string::npos ? std::string() : text.substr(0, end + 2);
}

// Opens `device` as an ordinary user (nobody) in a child process: 0 when the open succeeds,
// else its errno.
int open_as_ordinary_user(const std::string& device) {
    pid_t pid = fork();
    if (pid == 0) {
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(200);
        int fd = open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        _exit(fd >= 0 ? 0 : errno);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool device_exclusive(const std::string& device) {
    int fd = open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    int exclusive = 0;
    if (fd >= 0) {
        ioctl(fd, TIOCGEXCL, &exclusive);
        close(fd);
    }
    return exclusive != 0;
}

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
    const std::string& err = run.err();
    expect_one_message(err);
    EXPECT_NE(err.find("every capture ran to its end"), std::string::npos) << err;
    EXPECT_EQ(host.received(), conversation_sent(hostscript_build(c.sectors))) << "every capture ran its exchange";

    std::vector<std::string> failing;
    for (const char* ext : EXTENSIONS) {
        SCOPED_TRACE(ext);
        const std::string want = e2e_read_file(expected + "/DATA" + ext).value_or("<missing>");
        const std::optional<std::string> got = e2e_read_file(files + "/DATA" + ext);
        ASSERT_TRUE(got.has_value());
        std::string name = c.base.substr(0, c.base.find("DATA")) + "DATA" + ext;
        std::transform(name.begin(), name.end(), name.begin(), ::toupper);
        if (*got == want) {
            EXPECT_EQ(err.find(name), std::string::npos) << err;
            continue;
        }
        failing.push_back(ext);
        EXPECT_LT(got->size(), want.size());
        EXPECT_EQ(want.compare(0, got->size(), *got), 0) << "a short file holds the start of its report";
        EXPECT_EQ(whole_lines(*got), *got) << "and ends where a line ended";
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
// The line is ours alone while we hold it: another program opening it, as an ordinary user,
// is refused (an open by root still succeeds, as the kernel allows), and once the run has
// given the line back it may be opened again.

TEST(RobustRun, ASecondOpenOfTheDeviceDuringARunIsRefused) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to open the line as another user";
    E2eTempDir tmp;
    const std::string dir = tmp.sub("run"), expected = tmp.sub("expected");
    E2eHostSim host;
    ASSERT_TRUE(host.start(e2e_binary("hostsim"), tmp.sub("host"), {"--stall-in", "port", "--expect", expected, "DATA"}));
    ASSERT_TRUE(e2e_write_config(dir, 1, 4));
    ASSERT_EQ(chmod(host.pty().c_str(), 0666), 0);   // so that only exclusive mode can refuse
    ASSERT_EQ(open_as_ordinary_user(host.pty()), 0) << "the line is open to everyone before the run";

    E2eProcess run;
    ASSERT_TRUE(run.start(e2e_varnox_spawn(e2e_binary("varnox"), dir, {"DATA"}, host.pty())));
    ASSERT_TRUE(host.wait_for_line("stage: port half", 60000));
    ASSERT_FALSE(run.exited()) << run.err();
    EXPECT_TRUE(device_exclusive(host.pty()));
    EXPECT_EQ(open_as_ordinary_user(host.pty()), EBUSY);

    run.send_signal(SIGTERM);
    ASSERT_TRUE(run.wait(10000));
    EXPECT_EQ(run.exit_status(), 143) << run.err();
    EXPECT_FALSE(device_exclusive(host.pty())) << "exclusive mode ends with the run";
    EXPECT_EQ(open_as_ordinary_user(host.pty()), 0);
    chmod(host.pty().c_str(), 0620);
    ASSERT_TRUE(host.stop());
    EXPECT_EQ(e2e_read_file(dir + "/DATA.SCT"), e2e_read_file(expected + "/DATA.SCT"));
    EXPECT_EQ(host.received(), ENTER_REPORT_MODE + "IR");
}

}  // namespace
