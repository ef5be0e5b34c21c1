// The real varnox on a telnet line to a host played by the test on a loopback port, at the
// start of a run: a stop while the line listens to the host's first words sends the host
// nothing, and a COM-PORT server that reports its port out of range has that told, with a
// transcript the replay still reads.
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>

#include "tests/support/e2e.h"
#include "tests/support/loopback.h"
#include "tools/hostsim_replay.h"

namespace {

using Clock = std::chrono::steady_clock;

const std::string IAC = "\xFF", DO = "\xFD", SB = "\xFA", SE = "\xF0", NOP = IAC + "\xF1";
const std::string MODE_ENTRY = "C\xB3\xE7\x91\xDA\xA5\xF2";   // the harvest's first command

std::string com(const std::string& body) { return IAC + SB + "," + body + IAC + SE; }

// A telnet host on a loopback port: it accepts one connection, sends `first`, then `chatter`
// every 30 ms (none: it stays silent), and keeps all it receives until the connection closes.
class TelnetHost {
public:
    TelnetHost(std::string first, std::string chatter) : first_(std::move(first)), chatter_(std::move(chatter)) {
        thread_ = std::thread([this] { run(); });
    }
    ~TelnetHost() {
        done_ = true;
        thread_.join();
    }
    bool ok() const { return server_.ok(); }
    uint16_t port() const { return server_.port(); }
    bool accepted() const { return accepted_; }
    Clock::time_point accepted_at() const { return accepted_at_; }
    bool closed() const { return closed_; }
    std::string received() {
        std::lock_guard<std::mutex> lock(mutex_);
        return received_;
    }

private:
    void run() {
        const auto until = Clock::now() + std::chrono::seconds(60);
        while (!done_ && !server_.accept_one(100)) {
            if (Clock::now() > until) return;
        }
        if (done_) return;
        accepted_at_ = Clock::now();
        accepted_ = true;
        server_.send(first_);
        while (!done_ && Clock::now() < until) {
            if (!chatter_.empty() && !server_.send(chatter_)) break;
            std::string got;
            const bool ended = server_.wait_closed(30, &got);
            std::lock_guard<std::mutex> lock(mutex_);
            received_ += got;
            if (ended) break;
        }
        closed_ = true;
    }

    LoopbackServer server_;
    const std::string first_, chatter_;
    std::thread thread_;
    std::atomic<bool> done_{false}, accepted_{false}, closed_{false};
    Clock::time_point accepted_at_;
    std::mutex mutex_;
    std::string received_;
};

E2eSpawn varnox_on(const std::string& run, const std::string& wiring) {
    return e2e_varnox_spawn(e2e_binary("varnox"), run, {"data"}, wiring);
}

// A stop at any moment while the line listens ends the run before the program sends the host
// a byte: a silent host is listened to for 250 ms, one that sends NOPs every 30 ms for the
// whole limit (1 s); the signal comes at several points of that.
TEST(TelnetListen, AStopWhileListeningSendsTheHostNothing) {
    const struct {
        const char* host;
        std::string chatter;
        int after_ms;   // after the connection was accepted
        int signal_number;
        const char* says;
    } cases[] = {
        {"silent", "", 50, SIGTERM, "SIGTERM"},
        {"NOP every 30 ms", NOP, 50, SIGTERM, "SIGTERM"},
        {"NOP every 30 ms", NOP, 300, SIGTERM, "SIGTERM"},
        {"NOP every 30 ms", NOP, 600, SIGINT, "SIGINT"},
        {"NOP every 30 ms", NOP, 200, SIGHUP, "SIGHUP"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.host) + ", " + c.says + " after " + std::to_string(c.after_ms) + " ms");
        TelnetHost host("", c.chatter);
        ASSERT_TRUE(host.ok());
        E2eTempDir dir;
        const std::string run = dir.sub("run");
        ASSERT_TRUE(e2e_write_config(run, 1, 4));
        E2eProcess varnox;
        ASSERT_TRUE(varnox.start(varnox_on(run, "telnet:127.0.0.1:" + std::to_string(host.port()))));
        ASSERT_TRUE(e2e_eventually([&] { return host.accepted() || varnox.wait(0); }, 10000));
        ASSERT_FALSE(varnox.exited()) << varnox.err();
        // The moment in the listen is the case: the signal is placed there, not waited for.
        std::this_thread::sleep_until(host.accepted_at() + std::chrono::milliseconds(c.after_ms));
        varnox.send_signal(c.signal_number);
        ASSERT_TRUE(varnox.wait(10000));
        EXPECT_EQ(varnox.exit_status(), 128 + c.signal_number);
        EXPECT_EQ(varnox.err(), "varnox: stopped by signal " + std::to_string(c.signal_number) + " (" + c.says +
                                    ") while starting; the port was given back with the line kept\n");
        ASSERT_TRUE(e2e_eventually([&] { return host.closed(); }, 5000));
        EXPECT_EQ(host.received(), "") << "the host was sent something";
        EXPECT_EQ(e2e_list_dir(run), std::vector<std::string>{"varnox2.cfg"});
    }
}

// The four bytes of a COM-PORT speed report, IACs doubled.
std::string baud_report(uint32_t baud) {
    std::string v = "\x65";
    for (int shift = 24; shift >= 0; shift -= 8) {
        v.push_back(char(baud >> shift & 0xFF));
        if ((baud >> shift & 0xFF) == 0xFF) v += IAC;
    }
    return com(v);
}

size_t count_of(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// A COM-PORT server whose reports are out of range: the UART runs at the wiring's speed and
// 8N1, each value not applied is told once on standard error and in the transcript, and the
// transcript is one the replay reads.
TEST(TelnetListen, AHostileComPortReportIsToldAndTheTranscriptReplays) {
    const std::string hostile = IAC + DO + "," + baud_report(0xFFFFFFFF) + com("\x66\x09") + com("\x67\x07") +
                                com(std::string("\x68\0", 2)) + com("\x6B\xB0");
    const struct {
        const char* name;
        std::string report;
        const char* options;
        std::vector<std::string> told;
        const char* settings;
    } cases[] = {
        {"all out of range", hostile, "",
         {"the remote port reports 4294967295 baud; the UART runs at 115200",
          "the remote port reports 9 data bits; the UART runs with 8",
          "the remote port reports parity 7, which is none of 1 to 5; the UART runs without parity",
          "the remote port reports stop size 0, which is none of 1 to 3; the UART runs with 1 stop bit"},
         "line: 115200 baud 8N1"},
        {"1 baud under ,baud=",
         IAC + DO + "," + baud_report(1) + com("\x66\x07") + com("\x67\x03") + com("\x68\x01") + com("\x6B\xB0"),
         ",baud=2400", {"the remote port reports 1 baud; the UART runs at 2400 (,baud=)"}, "line: 2400 baud 7E1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TelnetHost host(c.report, "");
        ASSERT_TRUE(host.ok());
        E2eTempDir dir;
        const std::string run = dir.sub("run");
        const std::string log = dir.sub("log") + "/line.log";
        ASSERT_TRUE(e2e_write_config(run, 1, 4));
        E2eSpawn spawn = varnox_on(run, "telnet:127.0.0.1:" + std::to_string(host.port()) + c.options);
        spawn.env.push_back("VARNOX_LOG=" + log);
        E2eProcess varnox;
        ASSERT_TRUE(varnox.start(spawn));
        // The host never answers the harvest's first command: the run is stopped there.
        ASSERT_TRUE(e2e_eventually(
            [&] { return host.received().find(MODE_ENTRY) != std::string::npos || varnox.wait(0); }, 10000));
        ASSERT_FALSE(varnox.exited()) << varnox.err();
        varnox.send_signal(SIGTERM);
        ASSERT_TRUE(varnox.wait(10000));
        EXPECT_EQ(varnox.exit_status(), 143) << varnox.err();
        const std::string transcript = e2e_read_file(log).value_or("");
        for (const std::string& note : c.told) {
            EXPECT_EQ(count_of(varnox.err(), "varnox: COM1: " + note + "\n"), 1u) << varnox.err();
            EXPECT_EQ(count_of(transcript, "# " + note + "\n"), 1u) << transcript;
        }
        EXPECT_EQ(count_of(varnox.err(), "the remote port reports"), c.told.size()) << varnox.err();
        EXPECT_EQ(count_of(transcript, std::string("# ") + c.settings + "\n"), 1u) << transcript;
        ReplayScript script;
        std::string error;
        EXPECT_TRUE(replay_parse(transcript, 0, &script, &error)) << error << "\n" << transcript;
    }
}

}  // namespace
