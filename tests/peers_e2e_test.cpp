// Whole runs against the peers users wire Varnox to, started by the test on loopback ports:
// - telnetd (Debian's, inetd-style under socat) with a real log-in: /bin/login against an
//   account with a password, whose log-in shell puts its terminal raw and joins it to the host
//   simulator on a TCP port; chat(8) as VARNOX_CONNECT answers telnetd's "login:" and
//   "Password:" prompts, and the harvest goes on over the same connection. A wrong password
//   ends the run as a failed log-in command. Only root can run /bin/login for another account;
//   the account (varnoxpeer, home /var/lib/varnoxpeer) is made the first time and then kept.
// - socat as the serial device: a pty of socat's, raw, bridged to the host simulator on a TCP
//   port, is the device COM1 is wired to. Any user can run this one.
// Each whole run writes exactly the files the simulator says a correct run makes.
#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/conversation.h"
#include "tests/support/e2e.h"
#include "tests/support/loopback.h"
#include "tests/support/progress.h"
#include "tools/hostscript.h"

namespace {

constexpr int RUN_TIMEOUT_MS = 120000;   // a run takes a few seconds; sanitizer builds are slower
const char BANNER_LINE[] = "Varnox ( Version 2 )   By : Pelvanor\n";

std::string socat_path() { return e2e_find_program({"/usr/bin/socat", "/bin/socat"}); }
// Debian's telnetd package: in.telnetd in older releases, telnetd (from inetutils) in newer.
std::string telnetd_path() { return e2e_find_program({"/usr/sbin/in.telnetd", "/usr/sbin/telnetd"}); }

// The host simulator on a raw TCP port of its own, logging what it receives.
struct TcpHost {
    E2eProcess process;
    std::string wiring;   // "tcp:127.0.0.1:PORT"
    std::string log;
    bool start(const std::string& dir, const std::vector<std::string>& args) {
        log = dir + "/hostsim.log";
        std::vector<std::string> all = {"--log", log};
        all.insert(all.end(), args.begin(), args.end());
        return e2e_start_host_on(process, e2e_binary("hostsim"), "tcp", all, &wiring);
    }
    std::string port() const { return wiring.substr(wiring.rfind(':') + 1); }
    std::string received() const { return e2e_read_file(log).value_or(""); }
};

// socat with `addresses`, telling on its standard error what it does (-d -d); started once its
// notices hold `ready`. False when socat ended first or never said it.
bool start_socat(E2eProcess& process, const std::vector<std::string>& addresses, const std::string& ready) {
    E2eSpawn spawn;
    spawn.argv = {socat_path(), "-d", "-d"};
    spawn.argv.insert(spawn.argv.end(), addresses.begin(), addresses.end());
    return process.start(spawn) && process.wait_for_error(ready, 10000);
}

// A process of ours that should end by itself: asked with SIGTERM, killed when it does not.
void end_process(E2eProcess& process) {
    if (process.pid() <= 0 || process.exited()) return;
    process.send_signal(SIGTERM);
    if (!process.wait(5000)) process.kill_now();
}

// ---- telnetd with a real log-in ---------------------------------------------------------------

const char ACCOUNT[] = "varnoxpeer";
const std::string ACCOUNT_HOME = "/var/lib/varnoxpeer";
const std::string ACCOUNT_SHELL = ACCOUNT_HOME + "/peer-shell";
const std::string HOST_PORT_FILE = ACCOUNT_HOME + "/host-port";
// What the log-in shell prints once its terminal is raw, just before the bytes are the host's.
const char JOINED[] = "joined-to-host";

const std::string PEER_SHELL =
    "#!/bin/sh\n"
    "# The log-in shell of the account Varnox's peers test logs in to through telnetd: the\n"
    "# terminal goes raw (no echo, no output processing), says so and is joined to the host\n"
    "# simulator on the port the test left in host-port.\n"
    "stty raw -echo -opost || exit 1\n"
    "printf '" + std::string(JOINED) + "'\n"
    "exec socat - TCP:127.0.0.1:\"$(cat " + HOST_PORT_FILE + ")\"\n";

// Runs a system command (by its full path) to its end: true on exit status 0, else false with
// what it said in *problem.
bool run_command(const std::vector<std::string>& argv, const std::string& input, std::string* problem) {
    E2eSpawn spawn;
    spawn.argv = argv;
    spawn.stdin_data = input;
    const E2eResult r = e2e_run(spawn, 30000);
    if (r.exit_status == 0) return true;
    *problem = argv[0] + " failed (status " + std::to_string(r.exit_status) + "): " + r.err;
    return false;
}

// The processes running as `uid` (zombies, ended already, left out).
std::vector<pid_t> processes_of_user(uid_t uid) {
    std::vector<pid_t> found;
    DIR* proc = opendir("/proc");
    if (proc == nullptr) return found;
    while (const dirent* e = readdir(proc)) {
        const pid_t pid = pid_t(std::atol(e->d_name));
        if (pid <= 0) continue;
        const std::string status = e2e_read_file("/proc/" + std::string(e->d_name) + "/status").value_or("");
        const size_t at = status.find("\nUid:\t");
        const bool ended = status.find("\nState:\tZ") != std::string::npos;
        if (at != std::string::npos && !ended && std::atol(status.c_str() + at + 6) == long(uid)) found.push_back(pid);
    }
    closedir(proc);
    return found;
}

// Takes an exclusive flock on `fd` in turn with whoever waits for it already, giving up after
// `seconds`: an alarm ends the wait.
bool lock_in_turn(int fd, unsigned seconds) {
    struct sigaction quiet = {}, saved = {};
    quiet.sa_handler = [](int) {};
    sigemptyset(&quiet.sa_mask);   // no SA_RESTART: the alarm interrupts flock
    if (sigaction(SIGALRM, &quiet, &saved) != 0) return false;
    alarm(seconds);
    const bool locked = flock(fd, LOCK_EX) == 0;
    alarm(0);
    sigaction(SIGALRM, &saved, nullptr);
    return locked;
}

// A password of 16 letters and digits, new each time.
std::string fresh_password() {
    static const char alphabet[] = "ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz23456789";
    unsigned char bytes[16] = {};
    const int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    const bool got = fd >= 0 && read(fd, bytes, sizeof bytes) == ssize_t(sizeof bytes);
    if (fd >= 0) close(fd);
    if (!got) return "";
    std::string word;
    for (unsigned char b : bytes) word.push_back(alphabet[b % (sizeof alphabet - 1)]);
    return word;
}

// The account telnetd's log-in is for: a system account made when missing, with its home in
// ACCOUNT_HOME and PEER_SHELL there as its log-in shell, and a password set anew for each test.
// The tests share the account, its password and the file naming the host's port, so each holds
// a lock in its home meanwhile. Whatever runs as the account is ended when the test is done.
class PeerAccount {
public:
    bool open(std::string* problem) {
        if (mkdir(ACCOUNT_HOME.c_str(), 0755) != 0 && errno != EEXIST) {
            *problem = "cannot make " + ACCOUNT_HOME + ": " + std::strerror(errno);
            return false;
        }
        lock_fd_ = ::open((ACCOUNT_HOME + "/lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (lock_fd_ < 0 || !lock_in_turn(lock_fd_, 300)) {
            *problem = "cannot take the lock in " + ACCOUNT_HOME;
            return false;
        }
        // The shell is replaced whole (written beside it, then renamed), never seen half-written.
        const std::string next = ACCOUNT_SHELL + ".new";
        if (!e2e_write_file(next, PEER_SHELL) || chmod(next.c_str(), 0755) != 0 ||
            rename(next.c_str(), ACCOUNT_SHELL.c_str()) != 0) {
            *problem = "cannot write " + ACCOUNT_SHELL;
            return false;
        }
        const passwd* pw = getpwnam(ACCOUNT);
        if (pw == nullptr) {
            if (!run_command({"/usr/sbin/useradd", "--system", "--home-dir", ACCOUNT_HOME, "--no-create-home",
                              "--shell", ACCOUNT_SHELL, ACCOUNT},
                             "", problem))
                return false;
        } else if (pw->pw_shell != ACCOUNT_SHELL || pw->pw_dir != ACCOUNT_HOME) {
            if (!run_command({"/usr/sbin/usermod", "--home", ACCOUNT_HOME, "--shell", ACCOUNT_SHELL, ACCOUNT}, "",
                             problem))
                return false;
        }
        pw = getpwnam(ACCOUNT);
        if (pw == nullptr) {
            *problem = std::string("no account ") + ACCOUNT + " after making it";
            return false;
        }
        uid_ = pw->pw_uid;
        password_ = fresh_password();
        if (password_.empty()) {
            *problem = "no random bytes for a password";
            return false;
        }
        return run_command({"/usr/sbin/chpasswd"}, std::string(ACCOUNT) + ":" + password_ + "\n", problem);
    }
    ~PeerAccount() {
        if (uid_ != uid_t(-1)) {
            e2e_eventually([&] {
                for (pid_t p : processes_of_user(uid_)) kill(p, SIGKILL);
                return processes_of_user(uid_).empty();
            });
        }
        if (lock_fd_ >= 0) close(lock_fd_);
    }
    const std::string& password() const { return password_; }
    // The port the log-in shell joins its terminal to; empty: none (the shell's socat fails).
    bool point_at_host(const std::string& port) { return e2e_write_file(HOST_PORT_FILE, port); }

private:
    int lock_fd_ = -1;
    uid_t uid_ = uid_t(-1);
    std::string password_;
};

// telnetd as inetd would run it, for one connection on a free loopback port: socat listens
// and, once a client connects, becomes telnetd with the connection as its standard input and
// output. A port taken by someone else meanwhile makes socat end at once: another is tried.
class LoopbackTelnetd {
public:
    bool start() {
        for (int attempt = 0; attempt < 3; ++attempt) {
            process_ = std::make_unique<E2eProcess>();
            port_ = std::to_string(loopback_unused_port());
            if (start_socat(*process_,
                            {"TCP-LISTEN:" + port_ + ",bind=127.0.0.1,reuseaddr", "EXEC:" + telnetd_path() + ",nofork"},
                            "listening on"))
                return true;
        }
        return false;
    }
    ~LoopbackTelnetd() {
        if (process_) end_process(*process_);
    }
    std::string wiring() const { return "telnet:127.0.0.1:" + port_; }

private:
    std::unique_ptr<E2eProcess> process_;
    std::string port_;
};

class PeersTelnetd : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "/bin/login logs in to another account only when run as root";
        if (telnetd_path().empty()) GTEST_SKIP() << "telnetd is not installed (Debian package telnetd)";
        if (socat_path().empty()) GTEST_SKIP() << "socat is not installed (Debian package socat)";
        if (e2e_chat_path().empty()) GTEST_SKIP() << "chat(8) is not installed (Debian package ppp)";
        std::string problem;
        ASSERT_TRUE(account.open(&problem)) << problem;
        ASSERT_TRUE(e2e_write_config(run, 1, 4));
    }

    // chat(8) logging in to telnetd with `word` as the password, then waiting for the shell.
    std::string write_chat_script(const std::string& word) {
        const std::string path = dir.path() + "/login.chat";
        e2e_write_file(path, "TIMEOUT 20\n"
                             "ABORT \"Login incorrect\"\n"
                             "login: " + std::string(ACCOUNT) + "\n"
                             "Password: " + word + "\n" +
                             JOINED + " \\c\n");
        chmod(path.c_str(), 0600);
        return path;
    }

    E2eSpawn varnox_spawn(const std::string& chat_script, const std::string& wiring) {
        E2eSpawn spawn = e2e_varnox_spawn(e2e_binary("varnox"), run, {"data"}, wiring);
        spawn.env.push_back("VARNOX_CONNECT=" + e2e_chat_path() + " -f " + chat_script);
        spawn.env.push_back("VARNOX_LOG=" + dir.path() + "/line.log");
        return spawn;
    }

    E2eTempDir dir;
    const std::string run = dir.sub("run");
    const std::string expect = dir.sub("expect");
    PeerAccount account;
};

TEST_F(PeersTelnetd, ChatLogsInThroughLoginAndTheHarvestGoesOnOverTheSameConnection) {
    const HostScript script = hostscript_build(120);
    TcpHost host;
    ASSERT_TRUE(host.start(dir.path(), {"--once", "--expect", expect, "DATA"}));
    ASSERT_TRUE(account.point_at_host(host.port()));
    LoopbackTelnetd telnetd;
    ASSERT_TRUE(telnetd.start());

    const E2eResult r = e2e_run(varnox_spawn(write_chat_script(account.password()), telnetd.wiring()), RUN_TIMEOUT_MS);
    ASSERT_FALSE(r.timed_out) << "the host received " << host.received().size() << " bytes";
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.out, BANNER_LINE);
    EXPECT_EQ(e2e_split_capture_ends(r.err).rest, "");
    e2e_expect_files(run, expect, "DATA");
    // The host got exactly the program's side of the conversation: the log-in went to telnetd
    // and login, and every byte the program sent crossed telnetd and the raw terminal intact.
    // The run's end closed the connection, so the shell's bridge and the host ended.
    ASSERT_TRUE(host.process.wait(20000));
    EXPECT_EQ(host.process.exit_status(), 0);
    EXPECT_EQ(host.received(), conversation_sent(script));
    // telnetd's prompts are in the transcript; the password that was typed is not.
    const std::string transcript = e2e_read_file(dir.path() + "/line.log").value_or("");
    EXPECT_NE(transcript.find("Password: "), std::string::npos);
    EXPECT_EQ(transcript.find(account.password()), std::string::npos);
}

TEST_F(PeersTelnetd, AWrongPasswordEndsTheRunAsAFailedLogIn) {
    ASSERT_TRUE(account.point_at_host(""));   // a log-in let through by mistake joins no host
    LoopbackTelnetd telnetd;
    ASSERT_TRUE(telnetd.start());
    std::string wrong = fresh_password();
    if (wrong == account.password()) wrong += "x";

    const E2eResult r = e2e_run(varnox_spawn(write_chat_script(wrong), telnetd.wiring()), RUN_TIMEOUT_MS);
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_status, 2);
    EXPECT_EQ(r.out, "");
    // chat's status 4: its first ABORT string, login's "Login incorrect", came.
    EXPECT_EQ(r.err, "varnox: the log-in command (VARNOX_CONNECT) failed on COM1 (exit status 4); "
                     "nothing was harvested\n");
    EXPECT_EQ(e2e_list_dir(run), std::vector<std::string>{"varnox2.cfg"});
    EXPECT_NE(e2e_read_file(dir.path() + "/line.log").value_or("").find("Login incorrect"), std::string::npos);
}

// ---- socat as the serial device ---------------------------------------------------------------

TEST(PeersSocat, APtyOfSocatsBridgedToATcpHostIsTheSerialDeviceOfAWholeHarvest) {
    if (socat_path().empty()) GTEST_SKIP() << "socat is not installed (Debian package socat)";
    const HostScript script = hostscript_build(120);
    E2eTempDir dir;
    // The device's lock file is named after the link's last component, in the one lock
    // directory: the name is this process's own, so that a run of another suite beside this
    // one cannot hold it.
    const std::string run = dir.sub("run"), expect = dir.sub("expect"),
                      device = dir.path() + "/ttyV" + std::to_string(getpid());
    TcpHost host;
    ASSERT_TRUE(host.start(dir.path(), {"--once", "--expect", expect, "DATA"}));
    E2eProcess socat;
    // At the host's speed, as a user sets up such a bridge: a new pty is at 38400 baud, at
    // which the run would take three times as long.
    ASSERT_TRUE(start_socat(socat, {"PTY,link=" + device + ",raw,echo=0,b115200", "TCP:127.0.0.1:" + host.port()},
                            "starting data transfer loop"))
        << socat.err();
    ASSERT_TRUE(e2e_write_config(run, 1, 4));

    const E2eResult r = e2e_run(e2e_varnox_spawn(e2e_binary("varnox"), run, {"data"}, device), RUN_TIMEOUT_MS);
    ASSERT_FALSE(r.timed_out) << "the host received " << host.received().size() << " bytes";
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.out, BANNER_LINE);
    EXPECT_EQ(e2e_split_capture_ends(r.err).rest, "");
    e2e_expect_files(run, expect, "DATA");
    // The program gives the device back with the connection up: socat still bridges it, and a
    // byte written to the device now reaches the host after the program's side of the
    // conversation, exactly. Ending socat ends the connection, and with it the host.
    const int fd = open(device.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(write(fd, "~", 1), 1);
    close(fd);
    EXPECT_TRUE(e2e_eventually([&] { return host.received().size() > conversation_sent(script).size(); }));
    EXPECT_EQ(host.received(), conversation_sent(script) + "~");
    end_process(socat);
    ASSERT_TRUE(host.process.wait(20000));
    EXPECT_EQ(host.process.exit_status(), 0);
}

}  // namespace
