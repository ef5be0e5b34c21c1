// Everything a user can get wrong before a run starts, with the real binary against the host
// simulator: each gives one clear "varnox: " line and its exit status, sends nothing to the
// host and touches no output file.
#include <gtest/gtest.h>
#include <grp.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <fcntl.h>

#include <algorithm>
#include <filesystem>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/e2e.h"
#include "tests/support/progress.h"

namespace fs = std::filesystem;

namespace {

constexpr int RUN_TIMEOUT_MS = 20000;

struct RunSetup {
    std::string dir;     // the run's working directory
    std::string pty;     // the host simulator's line
    std::vector<std::string> args{"DATA"};
    std::vector<std::string> env;
    bool unprivileged = false;   // run as an ordinary user, so that permissions count
    mode_t pty_mode = 0666;      // with `unprivileged`: the line's mode
};

struct Case {
    const char* what;
    std::function<void(RunSetup&)> prepare;
    int status;
    std::vector<const char*> says;   // fragments of the one "varnox: " line
};

// The run's directory, which an ordinary user may write in as well.
std::string run_dir_for_anyone(const E2eTempDir& tmp) {
    const std::string dir = tmp.sub("run");
    chmod(tmp.path().c_str(), 0755);
    chmod(dir.c_str(), 0777);
    return dir;
}

// What runs a command as an ordinary user (nobody) when the test runs as root.
const std::vector<std::string> AS_NOBODY = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};

void config_bytes(RunSetup& s, const std::string& bytes) { ASSERT_TRUE(e2e_write_file(s.dir + "/varnox2.cfg", bytes)); }

void com2_config(RunSetup& s) { config_bytes(s, std::string("\x02\x00\x03\x00", 4)); }

std::vector<Case> cases() {
    return {
        // Base names.
        {"a base name of 13 characters", [](RunSetup& s) { s.args = {"ABCDEFGH.XYZW"}; }, 2, {"too long", "12"}},
        {"a kept part of 9 characters", [](RunSetup& s) { s.args = {"ABCDEFGHI"}; }, 2, {"before its extension", "8"}},
        {"a drive prefix", [](RunSetup& s) { s.args = {"C:DATA"}; }, 2, {"drive"}},
        {"an empty base name", [](RunSetup& s) { s.args = {""}; }, 2, {"empty"}},
        {"a base name holding an escape sequence", [](RunSetup& s) { s.args = {"\x1b]0;x\x07"}; }, 2,
         {"\"\\x1B]0;x\\x07\"", "control character"}},
        {"a directory that does not exist", [](RunSetup& s) { s.args = {"no\\DATA"}; }, 2,
         {"DATA.SCT", "does not exist"}},
        {"a directory that is not writable",
         [](RunSetup& s) {
             fs::create_directory(s.dir + "/ro");
             chmod((s.dir + "/ro").c_str(), 0555);
             s.args = {"ro/DATA"};
             s.unprivileged = true;
         },
         2, {"DATA.SCT", "not writable"}},
        // Configuration files.
        {"no configuration file and no terminal", [](RunSetup& s) { std::remove((s.dir + "/varnox2.cfg").c_str()); },
         2, {"varnox2.cfg", "terminal"}},
        {"a configuration file of 3 bytes and no terminal",
         [](RunSetup& s) { config_bytes(s, std::string("\x01\x00\x04", 3)); }, 2, {"varnox2.cfg", "terminal"}},
        {"port 5 in the configuration", [](RunSetup& s) { config_bytes(s, std::string("\x05\x00\x04\x00", 4)); }, 2,
         {"varnox2.cfg", "5", "delete"}},
        {"IRQ 7 in the configuration", [](RunSetup& s) { config_bytes(s, std::string("\x01\x00\x07\x00", 4)); }, 2,
         {"varnox2.cfg", "7", "delete"}},
        // Found once the port is taken over: given back, its lock file gone with it.
        {"an IRQ the port's card is not wired to", [](RunSetup& s) { config_bytes(s, std::string("\x01\x00\x03\x00", 4)); },
         2, {"varnox2.cfg", "IRQ 3", "wired to IRQ 4"}},
        {"port -1 in the configuration", [](RunSetup& s) { config_bytes(s, std::string("\xff\xff\x04\x00", 4)); }, 2,
         {"varnox2.cfg", "-1"}},
        {"an unreadable configuration file",
         [](RunSetup& s) {
             chmod((s.dir + "/varnox2.cfg").c_str(), 0);
             s.unprivileged = true;
         },
         2, {"varnox2.cfg"}},
        {"a directory named varnox2.cfg",
         [](RunSetup& s) {
             std::remove((s.dir + "/varnox2.cfg").c_str());
             fs::create_directory(s.dir + "/varnox2.cfg");
         },
         2, {"varnox2.cfg"}},
        // COM port wiring.
        {"a device that does not exist", [](RunSetup& s) { s.env = {"VARNOX_COM1=/nonexistent/tty,irq=4"}; }, 2,
         {"COM1", "/nonexistent/tty"}},
        {"a path that is not a tty", [](RunSetup& s) { s.env = {"VARNOX_COM1=/dev/null,irq=4"}; }, 2,
         {"COM1", "/dev/null", "not a tty"}},
        {"a device without permission",
         [](RunSetup& s) {
             s.pty_mode = 0;   // not even its owner may open it
             s.unprivileged = true;
         },
         2, {"COM1", "ermission"}},
        {"a malformed wiring value", [](RunSetup& s) { s.env = {"VARNOX_COM1=" + s.pty + ",irq=9"}; }, 2,
         {"VARNOX_COM1", "malformed"}},
        {"a wiring value without a path", [](RunSetup& s) { s.env = {"VARNOX_COM1=,irq=4"}; }, 2, {"VARNOX_COM1"}},
        {"a silence length that is not a number of seconds", [](RunSetup& s) { s.env.push_back("VARNOX_SILENCE=30s"); },
         2, {"VARNOX_SILENCE", "\"30s\"", "seconds"}},
        {"a configured port with nothing wired to it",
         [](RunSetup& s) {
             com2_config(s);
             s.env.push_back("VARNOX_COM2=/nonexistent/com2");
         },
         2, {"COM2", "/nonexistent/com2"}},
    };
}

}  // namespace

TEST(BadInput, EveryMistakeIsRefusedClearlyWithNothingSentAndNoFileTouched) {
    // Each case's host is kept to the end, when they are all stopped together and must have
    // received nothing.
    struct Line {
        const char* what = nullptr;
        E2eTempDir tmp;
        std::string dir;
        E2eHostSim host;
        ~Line() {
            chmod((dir + "/varnox2.cfg").c_str(), 0644);
            chmod((dir + "/ro").c_str(), 0755);
        }
    };
    std::vector<std::unique_ptr<Line>> lines;
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.what);
        Line& line = *lines.emplace_back(std::make_unique<Line>());
        line.what = c.what;
        const std::string dir = line.dir = run_dir_for_anyone(line.tmp);
        E2eHostSim& host = line.host;
        ASSERT_TRUE(host.start(e2e_binary("hostsim"), line.tmp.sub("host")));
        ASSERT_TRUE(e2e_write_config(dir, 1, 4));
        ASSERT_TRUE(e2e_write_file(dir + "/DATA.PRT", "an earlier harvest\r\n"));

        RunSetup s;
        s.dir = dir;
        s.pty = host.pty();
        // The pty is new: a lock file of its name was left by an earlier holder of the number.
        for (const std::string& file : e2e_lock_files(s.pty)) std::remove(file.c_str());
        c.prepare(s);
        // An ordinary user may open the host's line, unless the case takes that right away.
        // The earlier harvest is the user's too: the output files are checked before the rest.
        if (s.unprivileged) {
            ASSERT_EQ(chmod(s.pty.c_str(), s.pty_mode), 0);
            ASSERT_EQ(chmod((dir + "/DATA.PRT").c_str(), 0666), 0);
        }
        if (s.unprivileged && geteuid() != 0) s.unprivileged = false;   // permissions count already

        E2eSpawn spawn = e2e_varnox_spawn(e2e_binary("varnox"), dir, s.args, s.pty);
        for (const std::string& e : s.env) spawn.env.push_back(e);
        if (s.unprivileged) {
            spawn.argv.insert(spawn.argv.begin(),
                              AS_NOBODY.begin(), AS_NOBODY.end());
        }
        std::vector<std::string> before = e2e_list_dir(dir);
        E2eResult r = e2e_run(spawn, RUN_TIMEOUT_MS);
        if (getenv("VARNOX_SHOW_MESSAGES")) std::fprintf(stderr, "%-48s %s", c.what, r.err.c_str());

        ASSERT_FALSE(r.timed_out);
        EXPECT_EQ(r.exit_status, c.status) << r.err;
        EXPECT_EQ(r.out, "") << "standard output carries only the two messages";
        ASSERT_EQ(r.err.rfind("varnox: ", 0), 0u) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        for (const char* fragment : c.says) EXPECT_NE(r.err.find(fragment), std::string::npos) << fragment << " in " << r.err;
        for (unsigned char b : r.err) EXPECT_TRUE((b >= 0x20 && b < 0x7F) || b == '\n') << "a raw byte in: " << r.err;

        EXPECT_EQ(e2e_list_dir(dir), before) << "no output file created";
        EXPECT_EQ(e2e_read_file(dir + "/DATA.PRT").value_or(""), "an earlier harvest\r\n");
        for (const std::string& file : e2e_lock_files(s.pty)) EXPECT_FALSE(fs::exists(file)) << "no lock file left behind";
        chmod(s.pty.c_str(), 0620);
    }
    std::vector<E2eHostSim*> hosts;
    for (const std::unique_ptr<Line>& line : lines) hosts.push_back(&line->host);
    ASSERT_TRUE(e2e_stop_hosts(hosts));
    for (const std::unique_ptr<Line>& line : lines) EXPECT_EQ(line->host.received(), "") << "nothing sent to the host: " << line->what;
}

TEST(BadInput, ExtraBytesAfterTheFourthAreIgnored) {
    E2eTempDir tmp;
    std::string dir = tmp.sub("run");
    E2eHostSim host;
    ASSERT_TRUE(host.start(e2e_binary("hostsim"), tmp.sub("host")));
    ASSERT_TRUE(e2e_write_file(dir + "/varnox2.cfg", std::string("\x01\x00\x04\x00\x02\x00\x03\x00junk", 12)));
    E2eResult r = e2e_run(e2e_varnox_spawn(e2e_binary("varnox"), dir, {"DATA"}, host.pty()), 60000);
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.out, "Varnox ( Version 2 )   By : Pelvanor\n");
    EXPECT_TRUE(fs::exists(dir + "/DATA.INF"));
}

TEST(BadInput, ADeviceLockedByAnotherProgramIsRefused) {
    E2eTempDir tmp;
    std::string dir = tmp.sub("run");
    E2eHostSim host;
    ASSERT_TRUE(host.start(e2e_binary("hostsim"), tmp.sub("host")));
    ASSERT_TRUE(e2e_write_config(dir, 1, 4));
    int fd = open(host.pty().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);

    E2eResult r = e2e_run(e2e_varnox_spawn(e2e_binary("varnox"), dir, {"DATA"}, host.pty()), RUN_TIMEOUT_MS);
    close(fd);
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_status, 2);
    EXPECT_NE(r.err.find("locked by another program; `fuser -v " + host.pty() + "` lists who has it open"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(e2e_list_dir(dir), std::vector<std::string>{"varnox2.cfg"});
    ASSERT_TRUE(host.stop());
    EXPECT_EQ(host.received(), "");
}

// Another serial program marks the line in use with a lock file of its PID: while that program
// lives the run is refused by its PID and sends nothing; once it is gone its lock file is stale,
// and the next run removes it, harvests, and leaves no lock file of its own behind.
TEST(BadInput, ALiveLockFileRefusesTheRunAndAStaleOneIsRemoved) {
    if (!e2e_lock_dir_writable()) GTEST_SKIP() << E2E_LOCK_DIR << " is not writable for this user: no lock files here";
    E2eTempDir tmp;
    std::string dir = tmp.sub("run");
    E2eHostSim host;
    ASSERT_TRUE(host.start(e2e_binary("hostsim"), tmp.sub("host")));
    ASSERT_TRUE(e2e_write_config(dir, 1, 4));
    const std::string lock = e2e_lock_file(host.pty());
    // The pty is new: a lock file of its name was left by an earlier holder of the number.
    for (const std::string& file : e2e_lock_files(host.pty())) std::remove(file.c_str());
    E2eProcess holder;   // the other program
    E2eSpawn sleeper;
    sleeper.argv = {"/bin/sleep", "120"};
    ASSERT_TRUE(holder.start(sleeper));
    ASSERT_TRUE(e2e_write_file(lock, e2e_lock_text(holder.pid())));
    struct RemoveLock {
        std::string path;
        ~RemoveLock() { std::remove(path.c_str()); }
    } remove_lock{lock};

    E2eResult refused = e2e_run(e2e_varnox_spawn(e2e_binary("varnox"), dir, {"DATA"}, host.pty()), RUN_TIMEOUT_MS);
    ASSERT_FALSE(refused.timed_out);
    EXPECT_EQ(refused.exit_status, 2);
    EXPECT_EQ(refused.err, "varnox: COM1 cannot be opened: " + host.pty() + " is in use by PID " +
                               std::to_string(holder.pid()) + " (lock file " + lock + ")\n");
    EXPECT_EQ(e2e_read_file(lock), e2e_lock_text(holder.pid())) << "another program's lock file is left alone";
    EXPECT_EQ(e2e_list_dir(dir), std::vector<std::string>{"varnox2.cfg"});

    const pid_t gone = holder.pid();
    holder.kill_now();
    ASSERT_EQ(kill(gone, 0), -1);
    E2eResult r = e2e_run(e2e_varnox_spawn(e2e_binary("varnox"), dir, {"DATA"}, host.pty()), 60000);
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_status, 0) << r.err;
    const E2eStandardError err = e2e_split_capture_ends(r.err);
    EXPECT_EQ(err.rest, "varnox: removed the stale lock " + lock + " of PID " + std::to_string(gone) + "\n");
    EXPECT_EQ(err.captures.size(), 4u) << r.err;
    EXPECT_TRUE(fs::exists(dir + "/DATA.INF"));
    EXPECT_FALSE(fs::exists(lock)) << "the stale lock file is removed, and the run's own is gone with it";
    ASSERT_TRUE(host.stop());
}

// A device the user may not open: the message names what the device's own group and mode
// allow, not a group it does not belong to. Setting a device's group takes root.
TEST(BadInput, APermissionRefusalSaysWhoCanGrantAccess) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give the line another owner and group";
    const group* dialout = getgrnam("dialout");
    if (dialout == nullptr) GTEST_SKIP() << "this system has no dialout group";
    const gid_t dialout_gid = dialout->gr_gid, tty_gid = getgrnam("tty") ? getgrnam("tty")->gr_gid : 5;
    struct Row {
        const char* what;
        uid_t owner;
        gid_t group;
        mode_t mode;
        std::string advice;   // after "Permission denied"; "%s" stands for the device
    };
    const Row rows[] = {
        {"a serial device of the dialout group", 0, dialout_gid, 0660,
         "; to use it, join its group dialout (sudo usermod -aG dialout $USER, then log in again)"},
        {"a terminal of the tty group", 0, tty_gid, 0620,
         "; its permissions (group tty, mode 0620) let no group of users open it: the administrator must "
         "change the device's permissions"},
        {"a device nobody may open", 0, dialout_gid, 0000,
         "; its permissions (group dialout, mode 0000) let no group of users open it: the administrator must "
         "change the device's permissions"},
        {"the user's own device without permission", 65534, tty_gid, 0060,
         "; it is yours, and `chmod u+rw %s` lets you open it again"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        E2eTempDir tmp;
        const std::string dir = run_dir_for_anyone(tmp);
        E2eHostSim host;
        ASSERT_TRUE(host.start(e2e_binary("hostsim"), tmp.sub("host")));
        ASSERT_TRUE(e2e_write_config(dir, 1, 4));
        ASSERT_EQ(chown(host.pty().c_str(), row.owner, row.group), 0);
        ASSERT_EQ(chmod(host.pty().c_str(), row.mode), 0);
        E2eSpawn spawn = e2e_varnox_spawn(e2e_binary("varnox"), dir, {"DATA"}, host.pty());
        spawn.argv.insert(spawn.argv.begin(), AS_NOBODY.begin(), AS_NOBODY.end());
        E2eResult r = e2e_run(spawn, RUN_TIMEOUT_MS);
        ASSERT_FALSE(r.timed_out);
        EXPECT_EQ(r.exit_status, 2);
        std::string advice = row.advice;
        if (const size_t at = advice.find("%s"); at != std::string::npos) advice.replace(at, 2, host.pty());
        EXPECT_EQ(r.err, "varnox: COM1 cannot be opened: " + host.pty() + ": Permission denied" + advice + "\n");
        ASSERT_TRUE(host.stop());
        EXPECT_EQ(host.received(), "");
    }
}
