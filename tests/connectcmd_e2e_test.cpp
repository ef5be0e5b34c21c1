// The log-in command on a real pty bridged to a network line: chat(8) logs in to the host
// simulator over telnet and the same connection goes on; a chat script that fails gives its
// status; the command sees a terminal, its standard error is ours, signals give 128 + N. A
// host that does not read holds the command back; nothing the command started outlives the
// run, however it ends; a host that hangs up during the log-in ends the run as a lost line, and
// a stop signal ends a run whose command writes for ever.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pc/linux/login/connectcmd.h"
#include "pc/linux/net/netline.h"
#include "tests/support/e2e.h"
#include "tests/support/loopback.h"
#include "tests/support/watchdog.h"
#include "tools/hostscript.h"

namespace {

const std::string SECRET = "C\xB3\xE7\x91\xDA\xA5\xF2";

struct NetHost {
    E2eProcess process;
    uint16_t port = 0;
    bool start(const std::vector<std::string>& args) {
        E2eSpawn spawn;
        spawn.argv = {e2e_binary("hostsim"), "--baud=921600"};
        spawn.argv.insert(spawn.argv.end(), args.begin(), args.end());
        if (!process.start(spawn) || !process.wait_for_output("\n", 10000)) return false;
        port = uint16_t(std::stoi(process.out().substr(process.out().find(": ") + 2)));
        return true;
    }
};

NetWiring wiring(bool telnet, uint16_t port) { return loopback_wiring(telnet, port); }

// The processes whose environment holds `mark` ("NAME=value"), this one excepted: a command
// run with the mark in its environment, and everything it started.
std::vector<pid_t> marked_processes(const std::string& mark) {
    std::vector<pid_t> found;
    DIR* proc = opendir("/proc");
    if (proc == nullptr) return found;
    while (const dirent* e = readdir(proc)) {
        const pid_t pid = pid_t(std::atol(e->d_name));
        if (pid <= 0 || pid == getpid()) continue;
        const std::string env = e2e_read_file("/proc/" + std::string(e->d_name) + "/environ").value_or("");
        for (size_t at = 0; at < env.size();) {
            const size_t end = std::min(env.find('\0', at), env.size());
            if (env.compare(at, end - at, mark) == 0) {
                found.push_back(pid);
                break;
            }
            at = end + 1;
        }
    }
    closedir(proc);
    return found;
}

// A mark for the processes of one test; whatever still carries it at the end is killed, so
// that a failing test leaves nothing behind either.
struct ProcessMark {
    std::string text;
    explicit ProcessMark(const E2eTempDir& dir) : text("VARNOX_TEST_MARK=" + dir.path()) {}
    ~ProcessMark() {
        for (pid_t p : marked_processes(text)) kill(p, SIGKILL);
    }
    std::string export_in_shell() const { return "export " + text + "; "; }
};

// A stop descriptor for connectcmd_run: a pipe that the test writes to from a thread of its
// own when the moment comes (pull), or that writes itself once `bound_ms` have passed, so
// that no run can hang the test (overran says so).
class StopSwitch {
public:
    explicit StopSwitch(int bound_ms = 30000) {
        if (pipe2(fds_, O_CLOEXEC | O_NONBLOCK) != 0) fds_[0] = fds_[1] = -1;
        watchdog_ = std::make_unique<Watchdog>(std::chrono::milliseconds(bound_ms), [this] { pull(); });
    }
    ~StopSwitch() {
        watchdog_.reset();   // no pull after the pipe is closed
        close(fds_[0]);
        close(fds_[1]);
    }
    StopSwitch(const StopSwitch&) = delete;
    StopSwitch& operator=(const StopSwitch&) = delete;
    int fd() const { return fds_[0]; }
    void pull() {
        const char byte = 1;
        ssize_t n = write(fds_[1], &byte, 1);
        (void)n;
    }
    bool overran() const { return watchdog_->fired(); }

private:
    int fds_[2] = {-1, -1};
    std::unique_ptr<Watchdog> watchdog_;
};

// Reads from the host's side until `text` has come (true) or `timeout_ms` have passed.
bool read_until(LoopbackServer& server, const std::string& text, int timeout_ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    std::string got;
    while (got.find(text) == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        const std::string part = server.read_exactly(1, int(left.count()));
        if (part.empty()) return false;
        got += part;
    }
    return true;
}

// A network line as the log-in command's loop sees it, watched: bytes pushed onto it while it
// said it could not take one (memory the host does not read), and its refusals, each of which
// `on_refusal` hears of.
class WatchedLine : public Line {
public:
    explicit WatchedLine(Line& inner) : inner_(inner) {}
    bool open(std::string* problem) override { return inner_.open(problem); }
    void close() override { inner_.close(); }
    size_t receive(uint8_t* buf, size_t max) override {
        const size_t n = inner_.receive(buf, max);
        return n > 0 ? n + overrun : 0;
    }
    bool lost() override { return inner_.lost(); }
    void transmit(uint8_t byte) override {
        if (!inner_.can_transmit()) ++pushed_while_full;
        inner_.transmit(byte);
    }
    // A burst is given only while the line can transmit, and no longer than a line must take.
    void transmit_bytes(const uint8_t* bytes, size_t count) override {
        if (!inner_.can_transmit()) pushed_while_full += count;
        if (count > LINE_TRANSMIT_BURST) ++bursts_too_long;
        ++bursts;
        inner_.transmit_bytes(bytes, count);
    }
    bool can_transmit() override {
        const bool ok = inner_.can_transmit();
        if (!ok) {
            ++refusals;
            if (on_refusal) on_refusal();
        }
        return ok;
    }
    uint8_t modem_inputs() override { return inner_.modem_inputs(); }
    LineWait wait(pc_time_ns now) override { return inner_.wait(now); }
    void service(pc_time_ns now) override { inner_.service(now); }

    size_t overrun = 0;   // receive() claims this many bytes more than it gave: a broken line
    size_t pushed_while_full = 0;
    size_t bursts = 0;
    size_t bursts_too_long = 0;
    size_t refusals = 0;
    std::function<void()> on_refusal;

private:
    Line& inner_;
};

// Runs the command with our standard error going to a file; the file's text in *err.
ConnectResult run_capturing_stderr(Line& line, const std::string& command, const std::string& path, std::string* err) {
    const int file = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int saved = dup(STDERR_FILENO);
    dup2(file, STDERR_FILENO);
    ConnectResult r = connectcmd_run(line, command);
    dup2(saved, STDERR_FILENO);
    close(saved);
    close(file);
    *err = e2e_read_file(path).value_or("");
    return r;
}

std::string chat_script(const std::string& word) {
    return "TIMEOUT 5\nABORT \"Login incorrect\"\nName: guest\nPassword: " + word + "\n\"Help)?\" \\c\n";
}

TEST(ConnectCommand, AChatScriptLogsInHeadlessAndTheConnectionGoesOn) {
    if (e2e_chat_path().empty()) GTEST_SKIP() << "chat(8) is not installed (Debian package ppp)";
    E2eTempDir dir;
    NetHost host;
    ASSERT_TRUE(host.start({"--telnet=0", "--login=guest:pw", "--once"}));
    ASSERT_TRUE(e2e_write_file(dir.path() + "/login.chat", chat_script("pw")));
    NetLine line(wiring(true, host.port));
    std::string problem;
    ASSERT_TRUE(line.open(&problem)) << problem;
    ConnectResult r = connectcmd_run(line, e2e_chat_path() + " -f " + dir.path() + "/login.chat");
    ASSERT_TRUE(r.ran) << r.problem;
    EXPECT_EQ(r.status, 0);
    EXPECT_LE(r.unread.size(), 1u) << r.unread;   // at most the prompt's trailing space
    // The program's turn on the same connection: the host is at its command prompt.
    for (unsigned char c : SECRET) line.transmit(c);
    const HostScript script = hostscript_build(120);
    const HostAnswer& tools = hostscript_find(script, HostMode::command, 'C')->answer;
    std::string want = std::string(" ").substr(0, 1 - r.unread.size()) + hostscript_wire(tools, 0, 3);
    std::string got;
    e2e_eventually(
        [&] {
            uint8_t buffer[256];
            got.append(reinterpret_cast<char*>(buffer), line.receive(buffer, std::min(sizeof buffer, want.size() - got.size())));
            return got.size() >= want.size();
        },
        5000, 10);
    EXPECT_EQ(got, want);
    line.modem_control(true, true);
    line.modem_control(false, true);
    ASSERT_TRUE(host.process.wait(5000));
    EXPECT_NE(host.process.out().find("login: ok\nstage: enter\n"), std::string::npos) << host.process.out();
}

TEST(ConnectCommand, AChatScriptThatFailsGivesItsStatus) {
    if (e2e_chat_path().empty()) GTEST_SKIP() << "chat(8) is not installed (Debian package ppp)";
    E2eTempDir dir;
    NetHost host;
    ASSERT_TRUE(host.start({"--tcp=0", "--login=guest:pw", "--once"}));
    ASSERT_TRUE(e2e_write_file(dir.path() + "/login.chat", chat_script("wrong")));
    NetLine line(wiring(false, host.port));
    std::string problem;
    ASSERT_TRUE(line.open(&problem)) << problem;
    ConnectResult r = connectcmd_run(line, e2e_chat_path() + " -f " + dir.path() + "/login.chat");
    ASSERT_TRUE(r.ran) << r.problem;
    EXPECT_EQ(r.status, 4);   // chat: the ABORT string came
    line.modem_control(true, true);
    line.modem_control(false, true);
    ASSERT_TRUE(host.process.wait(5000));
    EXPECT_NE(host.process.out().find("login: refused\n"), std::string::npos);
}

TEST(ConnectCommand, TheCommandTalksOnATerminalWithOurStandardError) {
    E2eTempDir dir;
    LoopbackServer server;
    NetLine line(wiring(false, server.port()));
    std::string problem;
    ASSERT_TRUE(line.open(&problem)) << problem;
    ASSERT_TRUE(server.accept_one());
    ASSERT_TRUE(server.send(std::string("ok\xFF\n") + "rest"));
    std::string err;
    ConnectResult r = run_capturing_stderr(
        line,
        "test -t 0 && test -t 1 && echo on-a-terminal >&2; printf 'AT\\r'; "
        "IFS= read -r answer; printf '%s' \"$answer\" | od -An -tx1 >&2; exit 7",
        dir.path() + "/err", &err);
    ASSERT_TRUE(r.ran) << r.problem;
    EXPECT_EQ(r.status, 7);
    EXPECT_EQ(server.read_exactly(3), "AT\r");
    EXPECT_NE(err.find("on-a-terminal"), std::string::npos) << err;
    EXPECT_NE(err.find("6f 6b ff"), std::string::npos) << err;   // the line's bytes, every value intact
    // What the command never read stays ours.
    EXPECT_EQ(r.unread, "rest");

    ConnectResult killed = connectcmd_run(line, "kill -TERM $$");
    EXPECT_EQ(killed.status, 128 + 15);
    ConnectResult missing = run_capturing_stderr(line, "no-such-command-here", dir.path() + "/err", &err);
    EXPECT_EQ(missing.status, 127);
    EXPECT_NE(err.find("no-such-command-here"), std::string::npos) << err;
}

}  // namespace

namespace {

TEST(ConnectCommand, AHostThatStopsReadingHoldsTheCommandBackAndLosesNothing) {
    LoopbackServer server;
    const int small = 4096;
    ASSERT_EQ(setsockopt(server.listen_fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
    NetLine net(wiring(false, server.port()));
    std::string problem;
    ASSERT_TRUE(net.open(&problem)) << problem;
    ASSERT_TRUE(server.accept_one());
    // Small buffers on both sides, so that the host's side is soon full.
    ASSERT_EQ(setsockopt(net.wait(0).fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
    WatchedLine line(net);
    std::mutex mutex;
    std::condition_variable cv;
    bool refused = false;
    line.on_refusal = [&] {
        std::lock_guard<std::mutex> lock(mutex);
        refused = true;
        cv.notify_all();
    };
    std::string want;
    for (int i = 1; i <= 50000; ++i) want += std::to_string(i) + "\n";
    std::string got;
    // The host reads nothing until the line has said it is full, then everything.
    std::thread host([&] {
        {
            std::unique_lock<std::mutex> lock(mutex);
            cv.wait_for(lock, std::chrono::seconds(20), [&] { return refused; });
        }
        got = server.read_exactly(want.size(), 60000);
    });
    const ConnectResult r = connectcmd_run(line, "seq 1 50000");
    host.join();
    ASSERT_TRUE(r.ran) << r.problem;
    EXPECT_EQ(r.status, 0);
    EXPECT_GT(line.refusals, 0u);
    EXPECT_EQ(line.pushed_while_full, 0u);   // held back in the command, never in memory
    EXPECT_EQ(line.bursts_too_long, 0u);
    EXPECT_LT(line.bursts, want.size() / 16);   // many bytes to a call, not one
    EXPECT_EQ(got.size(), want.size());
    EXPECT_TRUE(got == want);   // every byte, in order
}

TEST(ConnectCommand, NothingTheCommandStartedOutlivesTheRunHoweverItEnds) {
    enum Then { nothing, stop_it, hang_up };
    struct Case {
        const char* name;
        std::string command;
        Then then;   // once the command has said "ready"
        int status;  // -1: not looked at
    };
    // Left behind in its own group, in sessions of their own, and one level further down.
    const std::string leave = "sleep 1000 & setsid sleep 1000 & setsid sh -c 'sleep 1000 & exec sleep 1000' & ";
    const Case cases[] = {
        {"succeeds", leave + "exit 0", nothing, 0},
        {"fails", leave + "exit 3", nothing, 3},
        {"stopped", leave + "printf ready; exec cat", stop_it, -1},
        {"the line is lost", leave + "printf ready; exec cat", hang_up, -1},
        {"the line is lost, the hang-up ignored", "trap '' HUP; " + leave + "printf ready; exec cat", hang_up, -1},
    };
    E2eTempDir dir;
    const ProcessMark mark(dir);
    E2eProcess bystander;   // a child the caller had before: not the command's
    E2eSpawn sleeper;
    sleeper.argv = {"/bin/sleep", "1000"};
    ASSERT_TRUE(bystander.start(sleeper));
    LoopbackServer server;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NetLine line(wiring(false, server.port()));
        std::string problem;
        ASSERT_TRUE(line.open(&problem)) << problem;
        ASSERT_TRUE(server.accept_one());
        StopSwitch stop;
        std::atomic<bool> ready{false};
        std::thread host([&] {
            if (c.then == nothing) return;
            ready = read_until(server, "ready", 10000);
            if (c.then == stop_it || !ready) {
                stop.pull();
            } else {
                server.send("Name: ");
                server.close_connection();
            }
        });
        const ConnectResult r = connectcmd_run(line, mark.export_in_shell() + c.command, stop.fd());
        host.join();
        ASSERT_TRUE(r.ran) << r.problem;
        EXPECT_FALSE(stop.overran());
        EXPECT_TRUE(ready || c.then == nothing);
        EXPECT_EQ(r.stopped, c.then == stop_it);
        EXPECT_EQ(r.lost, c.then == hang_up);
        if (c.status >= 0) {
            EXPECT_EQ(r.status, c.status);
        }
        EXPECT_EQ(marked_processes(mark.text), std::vector<pid_t>{});
    }
    siginfo_t info{};
    ASSERT_EQ(waitid(P_PID, id_t(bystander.pid()), &info, WEXITED | WNOHANG | WNOWAIT), 0);
    EXPECT_EQ(info.si_pid, 0) << "a child from before the runs was ended";
}

TEST(ConnectCommand, ALineThatGivesMoreThanItWasAskedForIsNotTrusted) {
    LoopbackServer server;
    NetLine net(wiring(false, server.port()));
    std::string problem;
    ASSERT_TRUE(net.open(&problem)) << problem;
    ASSERT_TRUE(server.accept_one());
    WatchedLine line(net);
    line.overrun = 100000;
    ASSERT_TRUE(server.send("Name: "));
    StopSwitch stop;
    const ConnectResult r = connectcmd_run(line, "cat", stop.fd());
    EXPECT_FALSE(stop.overran());
    EXPECT_TRUE(r.lost);
    EXPECT_LE(r.unread.size(), CONNECT_QUEUE_MAX);
}

// varnox itself, headless, COM1 wired to a loopback host of the test's, the log-in command
// carrying the test's mark.
struct CommandRun {
    E2eTempDir dir;
    ProcessMark mark{dir};
    LoopbackServer server;
    std::string run = dir.sub("run");
    E2eProcess process;
    bool start(const std::string& kind, const std::string& command) {
        if (!e2e_write_config(run, 1, 4)) return false;
        E2eSpawn spawn = e2e_varnox_spawn(e2e_binary("varnox"), run, {"data"},
                                          kind + ":127.0.0.1:" + std::to_string(server.port()));
        spawn.env.push_back("VARNOX_CONNECT=" + command);
        spawn.env.push_back(mark.text);
        return process.start(spawn) && server.accept_one(20000);
    }
    // Waits for varnox's end; false when it overran (it is then killed).
    bool ended() {
        if (process.wait(10000)) return true;
        process.kill_now();
        return false;
    }
};

TEST(ConnectCommand, AHostThatHangsUpDuringTheLogInEndsTheRunAsALostLine) {
    const struct {
        const char* kind;
        bool at_once;   // closes as soon as it has taken the connection, before the command is under way
    } cases[] = {{"tcp", false}, {"telnet", false}, {"tcp", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.kind) + (c.at_once ? " at once" : " half-way"));
        CommandRun t;
        ASSERT_TRUE(t.start(c.kind, "cat"));   // cat never ends by itself
        if (!c.at_once) {
            ASSERT_TRUE(t.server.send("\r\nName: "));
            ASSERT_TRUE(read_until(t.server, "Name: ", 10000));   // the command has it: half-way in
        }
        t.server.close_connection();
        ASSERT_TRUE(t.ended()) << t.process.err();
        EXPECT_EQ(t.process.exit_status(), 3);
        EXPECT_EQ(t.process.err(), "varnox: the line was lost (the host or the modem hung up) while starting\n");
        EXPECT_EQ(t.process.out(), "");
        EXPECT_EQ(e2e_list_dir(t.run), std::vector<std::string>{"varnox2.cfg"});
        EXPECT_EQ(marked_processes(t.mark.text), std::vector<pid_t>{});
    }
}

TEST(ConnectCommand, AStopSignalEndsACommandThatWritesForEver) {
    const struct {
        int signal_number;
        int status;
        const char* said;
    } cases[] = {
        {SIGTERM, 143, "varnox: stopped by signal 15 (SIGTERM) while starting"},
        {SIGINT, 130, "varnox: stopped by signal 2 (SIGINT) while starting"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.signal_number);
        CommandRun t;
        ASSERT_TRUE(t.start("tcp", "exec yes"));
        ASSERT_EQ(t.server.read_exactly(4), "y\ny\n");   // it is writing; the host reads no more
        t.process.send_signal(c.signal_number);
        ASSERT_TRUE(t.ended()) << t.process.err();
        EXPECT_EQ(t.process.exit_status(), c.status);
        EXPECT_EQ(t.process.err().rfind(c.said, 0), 0u) << t.process.err();
        EXPECT_EQ(std::count(t.process.err().begin(), t.process.err().end(), '\n'), 1) << t.process.err();
        EXPECT_EQ(e2e_list_dir(t.run), std::vector<std::string>{"varnox2.cfg"});
        EXPECT_EQ(marked_processes(t.mark.text), std::vector<pid_t>{});
    }
}

}  // namespace
