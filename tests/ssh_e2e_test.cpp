// Whole runs of the real varnox with COM1 wired to OpenSSH's client (exec:ssh -tt ...) logging
// in to Debian's dropbear, started by the test on a loopback port with keys made for the run:
// the account's authorized_keys forces the command, the host simulator on its terminal. A
// harvest through ssh is exact; the server killed mid-capture is a lost line that keeps what
// came; a stop leaves no ssh behind; in a terminal (tmux), ssh's question about the host's key
// and the host's log-in are answered in the log-in terminal, and the harvest follows.
//
// dropbear reads authorized_keys from the account's home as the password file names it. So
// that no home is touched, the server runs in a mount namespace of its own in which a
// directory of the test's is mounted over that home: as root a plain one; as an ordinary user
// one inside a user namespace that maps the user to itself, with a copy of /etc/group that has
// no tty group (the pty's group is not mapped there, so dropbear leaves the pty in the user's
// own group instead of failing to give it to tty). Without user namespaces the test skips.
#include <dirent.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/support/conversation.h"
#include "tests/support/e2e.h"
#include "tests/support/loopback.h"
#include "tests/support/progress.h"
#include "tests/support/terminal.h"
#include "tools/hostscript.h"

namespace {

constexpr int RUN_TIMEOUT_MS = 120000;   // a run takes a few seconds; sanitizer builds are slower

std::string dropbear_path() { return e2e_find_program({"/usr/sbin/dropbear", "/usr/bin/dropbear"}); }
std::string dropbearkey_path() { return e2e_find_program({"/usr/bin/dropbearkey", "/usr/sbin/dropbearkey"}); }
std::string ssh_path() { return e2e_find_program({"/usr/bin/ssh"}); }
std::string ssh_keygen_path() { return e2e_find_program({"/usr/bin/ssh-keygen"}); }
std::string unshare_path() { return e2e_find_program({"/usr/bin/unshare", "/bin/unshare"}); }

std::string sh_quoted(const std::string& text) {
    std::string quoted = "'";
    for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

bool run_quietly(const std::vector<std::string>& argv, std::string* problem) {
    E2eSpawn spawn;
    spawn.argv = argv;
    const E2eResult r = e2e_run(spawn, 30000);
    if (r.exit_status == 0) return true;
    *problem = argv[0] + " failed (status " + std::to_string(r.exit_status) + "): " + r.err;
    return false;
}

// dropbear on 127.0.0.1:port, its only way in the run's key, whose forced command is host.sh in
// the server's directory (written by the test, for each case).
class SshServer {
public:
    // "" once it listens; else why not, for the test to skip on.
    std::string start(const std::string& dir) {
        dir_ = dir;
        const passwd* me = getpwuid(getuid());
        if (me == nullptr || me->pw_name == nullptr) return "this user has no account entry";
        user_ = me->pw_name;
        const std::string home = dir + "/home";
        std::string problem;
        if (mkdir(home.c_str(), 0700) != 0 || mkdir((home + "/.ssh").c_str(), 0700) != 0) return "cannot make the home";
        if (!run_quietly({dropbearkey_path(), "-t", "ed25519", "-f", dir + "/hostkey"}, &problem) ||
            !run_quietly({ssh_keygen_path(), "-q", "-t", "ed25519", "-N", "", "-f", dir + "/userkey"}, &problem))
            return problem;
        const std::string keys = "command=" + std::string("\"") + dir + "/host.sh\",no-port-forwarding,no-agent-forwarding " +
                                 e2e_read_file(dir + "/userkey.pub").value_or("");
        if (!e2e_write_file(home + "/.ssh/authorized_keys", keys) || chmod((home + "/.ssh/authorized_keys").c_str(), 0600) != 0)
            return "cannot write authorized_keys";
        port_ = loopback_unused_port();
        const std::string server = sh_quoted(dropbear_path()) + " -F -E -s -j -k -p 127.0.0.1:" + std::to_string(port_) +
                                   " -r " + sh_quoted(dir + "/hostkey");
        // The server sees this user with the run's home and a shell it accepts (a service
        // account's may be /nonexistent and nologin): a copy of the account database of the
        // server's own, mounted in its namespace; nothing of the system's is touched.
        const std::string passwd_copy = dir + "/passwd";
        if (!e2e_write_file(passwd_copy, passwd_with_home(user_, home))) return "cannot copy /etc/passwd";
        const std::string over_home = "mount --bind " + sh_quoted(passwd_copy) + " /etc/passwd";
        E2eSpawn spawn;
        if (getuid() == 0) {
            spawn.argv = {unshare_path(), "--mount", "--propagation", "private", "/bin/sh", "-c",
                          over_home + " && exec " + server};
        } else {
            const std::string group = dir + "/group";
            std::string groups = e2e_read_file("/etc/group").value_or("");
            std::string kept;
            for (size_t at = 0; at < groups.size();) {
                const size_t end = std::min(groups.find('\n', at), groups.size());
                const std::string line = groups.substr(at, end - at);
                if (line.rfind("tty:", 0) != 0) kept += line + "\n";
                at = end + 1;
            }
            if (!e2e_write_file(group, kept)) return "cannot copy /etc/group";
            spawn.argv = {unshare_path(), "--user", "--map-user=" + std::to_string(getuid()),
                          "--map-group=" + std::to_string(getgid()), "--mount", "--keep-caps", "/bin/sh", "-c",
                          over_home + " && mount --bind " + sh_quoted(group) + " /etc/group && exec " + server};
        }
        if (!process_.start(spawn, &problem)) return problem;
        const bool listening = e2e_eventually([&] { return process_.exited() || accepts(); }, 10000);
        if (!listening || process_.exited()) {
            process_.wait(2000);
            return "dropbear could not be started in namespaces of its own: " + process_.err();
        }
        return "";
    }

    // The command that logs in, for the wiring: ssh with a terminal on the far side, no escape
    // character (every byte is the program's), the run's key and known-hosts file, quiet, its
    // standard error in a file (ssh tells a lost connection there even when quiet, and that is
    // no byte of the host's).
    // With `ask`, ssh asks on its terminal whether the host's key, unknown yet, is to be trusted.
    std::string ssh_command(bool ask = false) const {
        return sh_quoted(ssh_path()) + " -q -tt -e none -F /dev/null -o IdentitiesOnly=yes" +
               (ask ? " -o StrictHostKeyChecking=ask" : " -o BatchMode=yes -o StrictHostKeyChecking=accept-new") +
               " -o UserKnownHostsFile=" + sh_quoted(dir_ + "/known_hosts") +
               " -i " + sh_quoted(dir_ + "/userkey") + " -p " + std::to_string(port_) + " -l " + sh_quoted(user_) +
               " 127.0.0.1 2>>" + sh_quoted(dir_ + "/ssh.err");
    }

    // The forced command: the host simulator on the session's terminal with `args`.
    bool set_host(const std::string& args) {
        const std::string script = "#!/bin/sh\nexec " + sh_quoted(e2e_binary("hostsim")) + " --stdio " + args + "\n";
        return e2e_write_file(dir_ + "/host.sh", script) && chmod((dir_ + "/host.sh").c_str(), 0755) == 0;
    }

    // The server and every connection it serves (each in a session of its own), at once.
    void kill_now() {
        std::vector<pid_t> tree = {process_.pid()};
        for (size_t i = 0; i < tree.size(); ++i)
            for (pid_t child : children_of(tree[i])) tree.push_back(child);
        for (pid_t pid : tree)
            if (pid > 0 && pid != process_.pid()) kill(pid, SIGKILL);
        process_.kill_now();
    }
    ~SshServer() { kill_now(); }
    pid_t pid() const { return process_.pid(); }

private:
    // /etc/passwd with `user`'s home set to `home` and its shell to /bin/sh (the entry added
    // when the file has none, as for an account from elsewhere than the file).
    static std::string passwd_with_home(const std::string& user, const std::string& home) {
        const std::string all = e2e_read_file("/etc/passwd").value_or("");
        std::string out;
        bool found = false;
        for (size_t at = 0; at < all.size();) {
            const size_t end = std::min(all.find('\n', at), all.size());
            std::string line = all.substr(at, end - at);
            at = end + 1;
            if (line.rfind(user + ":", 0) == 0) {
                // NAME:PASSWORD:UID:GID:GECOS:HOME:SHELL, the last two replaced.
                size_t field = 0, pos = 0;
                while (field < 5 && pos != std::string::npos) {
                    pos = line.find(':', pos);
                    if (pos != std::string::npos) ++pos;
                    ++field;
                }
                if (pos == std::string::npos) continue;
                line = line.substr(0, pos) + home + ":/bin/sh";
                found = true;
            }
            out += line + "\n";
        }
        if (!found)
            out += user + ":x:" + std::to_string(getuid()) + ":" + std::to_string(getgid()) + "::" + home + ":/bin/sh\n";
        return out;
    }

    static std::vector<pid_t> children_of(pid_t parent) {
        std::vector<pid_t> found;
        if (parent <= 0) return found;
        DIR* proc = opendir("/proc");
        if (proc == nullptr) return found;
        while (const dirent* e = readdir(proc)) {
            const long pid = std::atol(e->d_name);
            if (pid <= 0) continue;
            // "PID (NAME) STATE PPID ...": the name may hold spaces, so the last ')' is looked for.
            const std::string stat = e2e_read_file("/proc/" + std::string(e->d_name) + "/stat").value_or("");
            const size_t close = stat.rfind(')');
            long ppid = 0;
            if (close != std::string::npos && std::sscanf(stat.c_str() + close + 1, " %*c %ld", &ppid) == 1 &&
                ppid == long(parent))
                found.push_back(pid_t(pid));
        }
        closedir(proc);
        return found;
    }

    // A socket listens on 127.0.0.1:port_ (TCP state LISTEN in /proc/net/tcp).
    bool accepts() const {
        char wanted[32];
        std::snprintf(wanted, sizeof wanted, "0100007F:%04X 00000000:0000 0A", port_);
        return e2e_read_file("/proc/net/tcp").value_or("").find(wanted) != std::string::npos;
    }

    E2eProcess process_;
    std::string dir_, user_;
    uint16_t port_ = 0;
};

class SshLine : public ::testing::Test {
protected:
    void SetUp() override {
        for (const auto& program : {dropbear_path(), dropbearkey_path(), ssh_path(), ssh_keygen_path(), unshare_path()})
            if (program.empty())
                GTEST_SKIP() << "needs dropbear-bin, openssh-client and unshare (apt-get install dropbear-bin openssh-client)";
        const std::string why = server_.start(dir_.sub("server"));
        if (!why.empty()) GTEST_SKIP() << why;
        run_ = dir_.sub("run");
        expect_ = dir_.sub("expect");
        e2e_write_config(run_, 1, 4);
    }

    // Nothing of the run outlives it: once its connection is gone, no process but the server
    // itself (the ssh client, the server's session, the host it ran) still names a file of this
    // test's.
    void TearDown() override {
        if (IsSkipped()) return;
        const std::string mine = dir_.path();
        EXPECT_TRUE(e2e_eventually([&] { return processes_naming(mine, server_.pid()).empty(); }, 5000))
            << "left running: " << processes_naming(mine, server_.pid());
        server_.kill_now();
    }

    static std::string processes_naming(const std::string& text, pid_t but) {
        std::string found;
        DIR* proc = opendir("/proc");
        if (proc == nullptr) return found;
        while (const dirent* e = readdir(proc)) {
            if (std::atol(e->d_name) <= 0 || std::atol(e->d_name) == long(but)) continue;
            std::string cmdline = e2e_read_file("/proc/" + std::string(e->d_name) + "/cmdline").value_or("");
            std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
            const std::string state = e2e_read_file("/proc/" + std::string(e->d_name) + "/stat").value_or("");
            const size_t close = state.rfind(") ");
            const bool zombie = close != std::string::npos && close + 2 < state.size() && state[close + 2] == 'Z';
            if (!zombie && cmdline.find(text) != std::string::npos) found += std::string(e->d_name) + " " + cmdline + "\n";
        }
        closedir(proc);
        return found;
    }

    E2eSpawn varnox(const std::string& command) const {
        E2eSpawn spawn = e2e_varnox_spawn(e2e_binary("varnox"), run_, {"data"}, "exec:" + command);
        return spawn;
    }

    E2eTempDir dir_;
    SshServer server_;
    std::string run_, expect_;
};

// Whether process `pid` is gone (or a zombie, ended already).
bool process_gone(pid_t pid) {
    const auto status = e2e_read_file("/proc/" + std::to_string(pid) + "/status");
    return !status || status->find("\nState:\tZ") != std::string::npos;
}

TEST_F(SshLine, AWholeHarvestThroughSshIsExact) {
    const std::string log = dir_.path() + "/host.log";
    ASSERT_TRUE(server_.set_host("--log " + sh_quoted(log) + " --expect " + sh_quoted(expect_) + " DATA"));
    const E2eResult r = e2e_run(varnox(server_.ssh_command()), RUN_TIMEOUT_MS);
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_status, 0) << r.err;
    const E2eStandardError err = e2e_split_capture_ends(r.err);
    EXPECT_EQ(err.rest, "");
    EXPECT_EQ(err.captures.size(), 4u) << r.err;
    e2e_expect_files(run_, expect_, "DATA");
    EXPECT_EQ(e2e_read_file(log).value_or(""), conversation_sent(hostscript_build(120)));
}

TEST_F(SshLine, TheServerKilledMidCaptureEndsTheRunAsALostLineWithTheFilesAsReceived) {
    ASSERT_TRUE(server_.set_host("--stall-in port --expect " + sh_quoted(expect_) + " DATA"));
    E2eProcess run;
    ASSERT_TRUE(run.start(varnox(server_.ssh_command())));
    // The host has sent all of the port report it will: the capture holds what it was sent.
    ASSERT_TRUE(e2e_eventually([&] {
        const auto want = e2e_read_file(expect_ + "/DATA.PRT");
        return want && !want->empty() && e2e_read_file(run_ + "/DATA.PRT") == want;
    }, 60000)) << run.err();
    server_.kill_now();
    ASSERT_TRUE(run.wait(30000));
    EXPECT_EQ(run.exit_status(), 3) << run.err();
    EXPECT_NE(run.err().find("the line was lost (the command ended with exit status 255) in the port capture"),
              std::string::npos)
        << run.err();
    EXPECT_EQ(e2e_read_file(run_ + "/DATA.SCT"), e2e_read_file(expect_ + "/DATA.SCT"));
    EXPECT_EQ(e2e_read_file(run_ + "/DATA.PRT"), e2e_read_file(expect_ + "/DATA.PRT"));
}

TEST_F(SshLine, AStopLeavesNoSshBehind) {
    ASSERT_TRUE(server_.set_host("--stall-in sector"));
    const std::string pid_file = dir_.path() + "/ssh.pid";
    E2eProcess run;
    ASSERT_TRUE(run.start(varnox("echo $$ > " + sh_quoted(pid_file) + "; exec " + server_.ssh_command())));
    ASSERT_TRUE(e2e_eventually([&] { return !e2e_read_file(run_ + "/DATA.SCT").value_or("").empty(); }, 60000))
        << run.err();
    const pid_t ssh = pid_t(std::stol(e2e_read_file(pid_file).value_or("0")));
    ASSERT_GT(ssh, 0);
    EXPECT_FALSE(process_gone(ssh));
    run.send_signal(SIGTERM);
    ASSERT_TRUE(run.wait(20000));
    EXPECT_EQ(run.exit_status(), 128 + SIGTERM) << run.err();
    EXPECT_TRUE(e2e_eventually([&] { return process_gone(ssh); }, 5000));
}

TEST_F(SshLine, TheHostKeyQuestionIsAnsweredInTheLogInTerminalThenTheHarvestRuns) {
    const std::string log = dir_.path() + "/host.log";
    ASSERT_TRUE(server_.set_host("--login guest:pw --log " + sh_quoted(log) + " --expect " + sh_quoted(expect_) + " DATA"));
    const std::string d = dir_.path();
    // In a terminal: the log-in terminal comes first, on this wiring without ",login".
    e2e_write_file(d + "/run.sh", "cd " + sh_quoted(run_) + "\nVARNOX_COM1=" + sh_quoted("exec:" + server_.ssh_command(true)) +
                                      " " + sh_quoted(e2e_binary("varnox")) + " data > ../out 2> ../err\necho $? > ../rc\n" +
                                      "sleep 120\n");
    TmuxServer tmux("varnox-ssh", "t", 80, 25, "sh " + sh_quoted(d + "/run.sh"));
    ASSERT_TRUE(tmux.ready());
    auto shows = [&](const std::string& text) {
        return e2e_eventually([&] { return tmux.text("t").find(text) != std::string::npos; }, 20000);
    };
    ASSERT_TRUE(shows("Are you sure")) << tmux.text("t");
    tmux.keys("t", "yes Enter");
    ASSERT_TRUE(shows("Name:")) << tmux.text("t");
    tmux.keys("t", "guest Enter");
    ASSERT_TRUE(shows("Password:")) << tmux.text("t");
    tmux.keys("t", "pw Enter");
    ASSERT_TRUE(shows("Command (?=Help)?")) << tmux.text("t");
    tmux.keys("t", "C-]");
    ASSERT_TRUE(e2e_eventually([&] { return e2e_read_file(d + "/rc").has_value(); }, RUN_TIMEOUT_MS)) << tmux.text("t");
    EXPECT_EQ(e2e_read_file(d + "/rc").value_or(""), "0\n") << e2e_read_file(d + "/err").value_or("");
    e2e_expect_files(run_, expect_, "DATA");
    EXPECT_EQ(e2e_read_file(log).value_or(""), "guest\rpw\r" + conversation_sent(hostscript_build(120)));
    EXPECT_NE(e2e_read_file(d + "/server/known_hosts").value_or(""), "");   // the answer was ssh's to keep
}

}  // namespace
