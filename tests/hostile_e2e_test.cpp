// Whole runs of the real varnox against telnet hosts that attack the line: a server in the test
// plays the host's conversation over a loopback socket with one hostile act injected (a
// compression start, an overlong or unended subnegotiation, a storm of option requests while
// it reads nothing, CR NUL in binary), or, as a serial port server (COM-PORT), the remote
// port's carrier dropping. Each case says what the run must do: its exit status and message,
// the exact files for what was delivered, and a bound on the memory it took beyond a plain run's.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "pc/linux/net/telnet.h"
#include "tests/support/conversation.h"
#include "tests/support/e2e.h"
#include "tests/support/loopback.h"
#include "tests/support/progress.h"
#include "tests/support/transcriptread.h"
#include "tools/hostscript.h"
#include "tools/hostsim.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int RUN_TIMEOUT_MS = 120000;   // a run takes a few seconds; sanitizer builds are slower

const std::string IAC = "\xFF", WILL = "\xFB", DO = "\xFD", SB = "\xFA", SE = "\xF0";
const std::string TTYPE = "\x18", BINARY = std::string(1, '\0'), COM_PORT = ",";
// IAC SB COMPRESS2 IAC SE, and a zlib stream that inflates to 72 KB of '9's.
const std::string COMPRESS_START = IAC + SB + "\x56" + IAC + SE;
const std::string ZLIB_72K = std::string("\x78\xDA\xED\xC1\x01\x0D\x00\x00\x00\xC2\xA0\x5C\xEF\x5F\xCC\x1E\x0E\x28", 18) +
                             std::string(71, '\0') + "\x1E\x0C\x5F\xA2\x23\xC1";

enum class Act {
    none,                     // the plain conversation
    compression,              // at the sector report's half: compression starts, then a zlib stream
    long_subnegotiation,      // in the sector report: 200 KB of digits inside SB TTYPE
    unended_subnegotiation,   // at the sector report's half: SB TTYPE and 1 MB of digits, then it closes
    storm,                    // in the sector report: IAC DO 200 for 3 s, reading nothing, then reads again
    binary_cr_nul,            // the host sends in binary, and its greeting has a CR NUL in it
    carrier_drop,             // a serial port server (COM-PORT): carrier up, dropped at the sector half
    login_storm,              // the storm from the connection on, while a log-in command runs
};

// The host: one telnet connection on a loopback port, served on a thread of the test.
class HostileServer {
public:
    HostileServer(const HostScript& script, Act act)
        : script_(script), act_(act), cut_(stops_at_half(act) ? HostStage::sector : HostStage::none) {
        // A host with a small receive buffer, as a busy one has: what the program sends while the
        // host does not read stays with the program.
        const int small = 16384;
        setsockopt(server_.listen_fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        thread_ = std::thread([this] { serve(); });
    }
    ~HostileServer() {
        stop_ = true;
        finish();
    }
    HostileServer(const HostileServer&) = delete;
    HostileServer& operator=(const HostileServer&) = delete;

    static bool stops_at_half(Act act) {
        return act == Act::compression || act == Act::unended_subnegotiation || act == Act::carrier_drop;
    }
    HostStage cut() const { return cut_; }
    std::string wiring() const { return "telnet:127.0.0.1:" + std::to_string(server_.port()); }
    bool injected() const { return injected_; }
    // The program's bytes as the host read them, once the connection has ended.
    std::string heard() {
        finish();
        return heard_;
    }
    // What the host sent as data, telnet removed, once the connection has ended.
    std::string said() {
        finish();
        return said_;
    }

private:
    void finish() {
        if (thread_.joinable()) thread_.join();
    }
    void serve();
    bool read_program();        // false once the program has gone
    bool write_some();          // false once the program has gone
    void encode(const std::string& data);

    const HostScript& script_;
    const Act act_;
    const HostStage cut_;
    LoopbackServer server_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> injected_{false};
    int fd_ = -1;
    std::string wire_;
    std::string heard_, said_;
    TelnetClient decoder_;   // the program's IAC IAC and CR NUL, as a server reads them
    HostMachine* machine_ = nullptr;
};

void HostileServer::encode(const std::string& data) {
    said_ += data;
    for (char c : data) {
        wire_ += c;
        if (c == '\xFF') wire_ += c;
    }
}

bool HostileServer::read_program() {
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
        if (n <= 0) return false;
        std::string data;
        decoder_.decode(reinterpret_cast<const uint8_t*>(buffer), size_t(n), &data);
        decoder_.take_answers();   // the program only answers: nothing to say back
        heard_ += data;
        for (char c : data) machine_->receive(uint8_t(c));
    }
}

bool HostileServer::write_some() {
    while (!wire_.empty()) {
        const ssize_t n = ::send(fd_, wire_.data(), wire_.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) {
            wire_.erase(0, size_t(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
    return true;
}

void HostileServer::serve() {
    const auto give_up = Clock::now() + std::chrono::milliseconds(RUN_TIMEOUT_MS);
    while (!stop_ && !server_.accept_one(100)) {
        if (Clock::now() > give_up) return;
    }
    if (stop_) return;
    fd_ = server_.fd();
    HostMachine machine(script_, cut_);
    machine_ = &machine;
    if (act_ == Act::binary_cr_nul) {
        wire_ = IAC + WILL + BINARY;   // the client agrees: CR NUL is data from here on
        said_ = std::string("\r\n\r\0", 4);   // a greeting with padding after the CR
        wire_ += said_;
        injected_ = true;
    }
    // The storm: for three seconds IAC DO 200 as fast as the program takes it, the conversation
    // going on between, and nothing read (the program's answers have nowhere to go).
    std::string storm;
    for (int i = 0; i < 4096; ++i) storm += IAC + DO + "\xC8";
    Clock::time_point storm_until{};
    // COM-PORT offered, carrier up on the port (the line's settings questions go unanswered).
    if (act_ == Act::carrier_drop) wire_ = IAC + DO + COM_PORT + IAC + SB + COM_PORT + "\x6B\x80" + IAC + SE;
    if (act_ == Act::login_storm) {
        storm_until = Clock::now() + std::chrono::seconds(3);
        injected_ = true;
    }
    bool in_sector = false;
    size_t since_sector = 0;
    bool alive = true, talking = true;
    while (alive && !stop_ && Clock::now() < give_up) {
        const bool storming = Clock::now() < storm_until;
        if (!storming) alive = read_program();
        for (const std::string& e : machine.take_events())
            if (e == "stage: sector") in_sector = true;
        if (storming && wire_.size() < storm.size()) wire_ += storm;
        if (talking && wire_.size() < 4096) {
            const std::string out = machine.take_output(4096);
            encode(out);
            if (in_sector) since_sector += out.size();
        }
        const bool at_half = machine.at_cut() && wire_.empty();
        const bool mid_sector = in_sector && since_sector >= 2000 && wire_.empty();
        const bool at_start = act_ == Act::binary_cr_nul || act_ == Act::login_storm;
        if (!injected_ && ((stops_at_half(act_) && at_half) ||
                           (!stops_at_half(act_) && act_ != Act::none && !at_start && mid_sector))) {
            injected_ = true;
            switch (act_) {
                case Act::compression:
                    wire_ = COMPRESS_START + ZLIB_72K;
                    talking = false;   // what it would say next is compressed: never data
                    break;
                case Act::carrier_drop:
                    wire_ = IAC + SB + COM_PORT + "\x6B\x08" + IAC + SE;   // carrier gone (and its delta)
                    talking = false;
                    break;
                case Act::long_subnegotiation:
                    wire_ = IAC + SB + TTYPE + std::string(200000, '7') + IAC + SE;
                    break;
                case Act::unended_subnegotiation: {
                    wire_ = IAC + SB + TTYPE;
                    const std::string digits(65536, '1');
                    for (int i = 0; i < 16 && alive; ++i) {   // 1 MB of it, then the host hangs up
                        wire_ += digits;
                        while (!wire_.empty() && alive && !stop_ && Clock::now() < give_up) {
                            alive = write_some() && read_program();
                            pollfd p{fd_, POLLOUT, 0};
                            poll(&p, 1, 10);
                        }
                    }
                    server_.close_connection();
                    return;
                }
                case Act::storm:
                    storm_until = Clock::now() + std::chrono::seconds(3);
                    break;
                default:
                    break;
            }
        }
        alive = alive && write_some();
        pollfd p{fd_, short((storming ? 0 : POLLIN) | (wire_.empty() ? 0 : POLLOUT)), 0};
        poll(&p, 1, 10);
    }
    // The program reads the rest or goes; the host waits for it to close its side.
    while (alive && !stop_ && Clock::now() < give_up) {
        alive = read_program();
        pollfd p{fd_, POLLIN, 0};
        poll(&p, 1, 10);
    }
}

// A child's resident peak (VmHWM), from /proc while it runs: exec gave it a fresh count, so
// this is varnox's own (a child's rusage would count the test's pages it was forked with).
long resident_peak_kb(pid_t pid) {
    const std::string status = e2e_read_file("/proc/" + std::to_string(pid) + "/status").value_or("");
    const size_t at = status.find("VmHWM:");
    return at == std::string::npos ? -1 : std::atol(status.c_str() + at + 6);
}

// e2e_run, looking at the child's resident peak until it ends (the last look at most 20 ms
// before it does).
E2eResult run_measured(const E2eSpawn& spawn, long* peak_kb) {
    E2eResult r;
    E2eProcess process;
    *peak_kb = -1;
    if (!process.start(spawn)) return r;
    const auto deadline = Clock::now() + std::chrono::milliseconds(RUN_TIMEOUT_MS);
    for (;;) {
        const long kb = resident_peak_kb(process.pid());
        if (kb > *peak_kb) *peak_kb = kb;
        if (process.wait(20)) break;
        if (Clock::now() > deadline) {
            process.kill_now();
            r.timed_out = true;
            break;
        }
    }
    r.exit_status = process.exit_status();
    r.term_signal = process.term_signal();
    r.out = process.out();
    r.err = process.err();
    return r;
}

// The transcript's received bytes against what the host said as data. The program reads the
// answer to its last command up to the prompt's last '?' and then gives the line back; what the
// host says after that mark (the prompt's trailing space) may reach the line only after the run
// has let go of it, and is then rightly not received. Everything up to the mark must be, and
// nothing the host did not say.
void expect_received_what_it_waited_for(const std::string& received, const std::string& said) {
    const size_t waited_for = said.rfind('?') + 1;
    ASSERT_GT(waited_for, 0u);
    EXPECT_GE(received.size(), waited_for) << "the transcript ends before the last byte the program waited for";
    EXPECT_LE(received.size(), said.size());
    EXPECT_TRUE(said.compare(0, received.size(), received) == 0) << "received bytes the host did not say";
}

struct Row {
    const char* tag;    // the case's name
    const char* name;   // what the host does
    Act act;
    int status;
    std::string message;   // the whole of standard error; "" for a complete run
    const char* connect = nullptr;   // VARNOX_CONNECT, when the row has a log-in command
};

void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

const std::string LOST_IN_SECTOR = " in the sector capture; DATA.SCT holds ";
const Row ROWS[] = {
    {"Plain", "the plain conversation", Act::none, 0, ""},
    {"Compression", "compression started mid-capture", Act::compression, 3,
     std::string("varnox: the line was lost (") + TELNET_FAILED_COMPRESSION + ")" + LOST_IN_SECTOR},
    {"LongSubnegotiation", "200 KB inside SB TTYPE", Act::long_subnegotiation, 0, ""},
    {"UnendedSubnegotiation", "an SB that never ends, then the host hangs up", Act::unended_subnegotiation, 3,
     "varnox: the line was lost (the host or the modem hung up)" + LOST_IN_SECTOR},
    {"Storm", "an IAC DO storm while the host reads nothing", Act::storm, 0, ""},
    {"BinaryCrNul", "CR NUL in binary", Act::binary_cr_nul, 0, ""},
    {"CarrierDrop", "carrier dropped on a serial port server's port", Act::carrier_drop, 3,
     std::string("varnox: the line was lost (") + TELNET_CARRIER_LOST + ")" + LOST_IN_SECTOR},
    // The log-in command's line is read as fast as it comes: the answers must still be bounded,
    // and the program's first bytes, sent while the host still reads nothing, must arrive.
    {"LoginStorm", "an IAC DO storm while the log-in command runs and the harvest starts", Act::login_storm, 0, "",
     "sleep 2"},
};

const HostScript& script() {
    static const HostScript built = hostscript_build(120);
    return built;
}

// One whole run against a host doing the row's act, with every check of what it must do, but
// the memory bound's; the run's resident peak in *peak_kb.
void run_row(const Row& row, long* peak_kb) {
    E2eTempDir dir;
    const std::string run = dir.sub("run"), expect = dir.sub("expect");
    HostileServer host(script(), row.act);
    std::string error;
    ASSERT_TRUE(hostsim_write_expected(script(), host.cut(), expect, "DATA", &error)) << error;
    ASSERT_TRUE(e2e_write_config(run, 1, 4));
    E2eSpawn spawn = e2e_varnox_spawn(e2e_binary("varnox"), run, {"data"}, host.wiring());
    // The transcript's line does not pass a lost line's reason on: only complete runs keep one.
    if (row.status == 0) spawn.env.push_back("VARNOX_LOG=" + dir.path() + "/line.log");
    if (row.connect != nullptr) spawn.env.push_back(std::string("VARNOX_CONNECT=") + row.connect);
    const E2eResult r = run_measured(spawn, peak_kb);
    ASSERT_FALSE(r.timed_out) << "the host heard " << host.heard().size() << " bytes";
    EXPECT_EQ(r.exit_status, row.status) << r.err;
    if (row.act != Act::none) {
        EXPECT_TRUE(host.injected());
    }
    const E2eStandardError err = e2e_split_capture_ends(r.err);
    if (row.status == 0) {
        EXPECT_EQ(err.rest, "");
        EXPECT_EQ(err.captures.size(), 4u) << r.err;
        e2e_expect_files(run, expect, "DATA");
        // The program's bytes all reached the host, in order, whatever it was sent meanwhile.
        EXPECT_EQ(host.heard(), conversation_sent(script()));
        const TranscriptRead t = transcript_read(e2e_read_file(dir.path() + "/line.log").value_or(""));
        if (row.act == Act::binary_cr_nul) {
            EXPECT_EQ(t.of('<').compare(0, 4, std::string("\r\n\r\0", 4)), 0) << testing::PrintToString(t.of('<').substr(0, 8));
        }
        expect_received_what_it_waited_for(t.of('<'), host.said());   // data bytes, and no protocol byte
    } else {
        EXPECT_EQ(err.rest.rfind(row.message, 0), 0u) << r.err;
        EXPECT_EQ(std::count(err.rest.begin(), err.rest.end(), '\n'), 1) << r.err;
        // What was delivered before the act is kept, exactly; nothing after it.
        EXPECT_EQ(e2e_read_file(run + "/DATA.SCT"), e2e_read_file(expect + "/DATA.SCT"));
        EXPECT_EQ(e2e_list_dir(run), (std::vector<std::string>{"DATA.SCT", "varnox2.cfg"}));
    }
    ASSERT_GT(*peak_kb, 0);
}

// How much more than the plain conversation's run an act's run may take.
constexpr long GROWTH_BOUND_KB = 8 * 1024;

// The plain conversation's resident peak, from a run of its own made once per process: each
// act is measured against it (a sanitizer's own overhead is in it).
long baseline_kb() {
    static const long measured = [] {
        SCOPED_TRACE("the plain conversation, for the baseline");
        long peak_kb = -1;
        run_row(ROWS[0], &peak_kb);
        return peak_kb;
    }();
    return measured;
}

class HostileHost : public ::testing::TestWithParam<Row> {};

TEST_P(HostileHost, EachActEndsAsItMustWithExactFilesAndBoundedMemory) {
    const Row& row = GetParam();
    SCOPED_TRACE(row.name);
    long peak_kb = -1;
    run_row(row, &peak_kb);
    if (HasFatalFailure()) return;
    // A peak below the growth bound is within it of any baseline: the plain run is made only
    // when the act's peak could be beyond it.
    const long baseline = row.act == Act::none || peak_kb < GROWTH_BOUND_KB ? peak_kb : baseline_kb();
    ASSERT_GT(baseline, 0) << "the plain conversation's run, for the baseline, failed";
    EXPECT_LT(peak_kb, baseline + GROWTH_BOUND_KB) << "baseline " << baseline << " KB";
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    EXPECT_LT(peak_kb, 16 * 1024);
#endif
}

INSTANTIATE_TEST_SUITE_P(Acts, HostileHost, ::testing::ValuesIn(ROWS),
                         [](const auto& info) { return std::string(info.param.tag); });

}  // namespace
