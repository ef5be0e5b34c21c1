// The host simulator on a loopback port: the same conversation over raw TCP and over telnet
// (read through the real telnet line, so negotiation and commands inside the data must vanish
// and 0xFF must survive both ways), the log-in in front of it, cuts, and its option forms.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "pc/linux/net/netline.h"
#include "tests/support/e2e.h"
#include "tests/support/loopback.h"
#include "tools/hostscript.h"
#include "tools/hostsim.h"

namespace {

using Clock = std::chrono::steady_clock;
const std::string SECRET = "C\xB3\xE7\x91\xDA\xA5\xF2";

// hostsim serving a port: started, its "tcp: PORT" or "telnet: PORT" line read.
struct NetHost {
    E2eProcess process;
    uint16_t port = 0;
    // Port option 0 lets the system pick a free port, so the real number is known only from the
    // host's first output line. The result is false if the process does not start, no line comes
    // within 10 s, or the line holds no ": " or port 0.
    bool start(const std::string& dir, const std::vector<std::string>& args) {
        E2eSpawn spawn;
        spawn.argv = {e2e_binary("hostsim"), "--baud", "921600", "--log", dir + "/hostsim.log"};
        spawn.argv.insert(spawn.argv.end(), args.begin(), args.end());
        // Waiting for the newline, not just for some output, means the port number cannot be read
        // with digits still to come.
        if (!process.start(spawn) || !process.wait_for_output("\n", 10000)) return false;
        const std::string& out = process.out();
        const size_t colon = out.find(": ");
        if (colon == std::string::npos) return false;
        // For "telnet: 40123\n" the colon is at 6, so the number starts at 8, and stoi stops at
        // the newline, giving 40123.
        port = uint16_t(std::stoi(out.substr(colon + 2)));
        return port != 0;
    }
};

NetWiring wiring(bool telnet, uint16_t port) { return loopback_wiring(telnet, port); }

void send_text(NetLine& line, const std::string& text) {
    // Going through unsigned char keeps bytes from 0x80 up positive where char is signed: '\xB3'
    // is passed as 179, not as -77.
    for (unsigned char c : text) line.transmit(c);
}

// Reads one whole answer, answering each pause with a space.
void read_answer(NetLine& line, const HostAnswer& a) {
    size_t from = 0;
    // The loop runs one step past the last piece so that the text after the last wait is read too.
    // With text, wait, text: i=1 reads piece 0 and sends a space, and i=3 reads piece 2 and sends
    // nothing.
    for (size_t i = 0; i <= a.pieces.size(); ++i) {
        if (i < a.pieces.size() && a.pieces[i].role != HostRole::wait) continue;
        const std::string want = hostscript_wire(a, from, i);
        // Exactly the expected length is taken, so bytes that follow stay on the line for the next
        // read.
        ASSERT_EQ(loopback_receive_n(line, want.size()), want) << "pieces " << from << " to " << i;
        if (i < a.pieces.size()) send_text(line, " ");
        from = i + 1;
    }
}

bool holds(const std::string& text, char c) { return text.find(c) != std::string::npos; }

TEST(HostSimNet, ServesTheSameConversationOverTcpAndTelnet) {
    const HostScript script = hostscript_build(120);
    const HostAnswer& tools = hostscript_find(script, HostMode::command, 'C')->answer;
    const HostAnswer& sectors = hostscript_find(script, HostMode::report, 'I')->answer;
    for (bool telnet : {false, true}) {
        SCOPED_TRACE(telnet ? "telnet" : "tcp");
        E2eTempDir dir;
        NetHost host;
        ASSERT_TRUE(host.start(dir.path(), {telnet ? "--telnet" : "--tcp", "0", "--once"}));
        NetLine line(wiring(telnet, host.port));
        std::string problem;
        ASSERT_TRUE(line.open(&problem)) << problem;
        send_text(line, SECRET);
        read_answer(line, tools);
        ASSERT_FALSE(HasFatalFailure());
        const std::string entry = hostscript_wire(script.report_entry, 0, script.report_entry.pieces.size());
        ASSERT_EQ(loopback_receive_n(line, entry.size()), entry);
        send_text(line, "I");
        read_answer(line, sectors);
        ASSERT_FALSE(HasFatalFailure());
        // What came through holds every kind of byte a host sends, 0xFF among them.
        EXPECT_TRUE(holds(hostscript_wire(sectors, 0, sectors.pieces.size()), '\xFF'));
        send_text(line, "\xFF");   // a byte the program never sends, but which must arrive
        EXPECT_TRUE(e2e_eventually([&] {
            const std::string log = e2e_read_file(dir.path() + "/hostsim.log").value_or("");
            return !log.empty() && log.back() == '\xFF';
        })) << "the host did not log the last byte before the hang-up";
        line.close();
        line.modem_control(true, true);
        line.modem_control(false, true);   // the hang-up ends the connection, and --once the host
        ASSERT_TRUE(host.process.wait(5000));
        EXPECT_EQ(host.process.exit_status(), 0);
        EXPECT_EQ(e2e_read_file(dir.path() + "/hostsim.log"), SECRET + std::string(size_t(hostscript_pauses(tools)), ' ') + "I" +
                                                                  std::string(size_t(hostscript_pauses(sectors)), ' ') + "\xFF");
        const std::string& out = host.process.out();
        EXPECT_NE(out.find("stage: sector\n"), std::string::npos) << out;
        EXPECT_EQ(out.find("telnet: terminal ANSI\n") != std::string::npos, telnet) << out;
        EXPECT_EQ(out.find("telnet: window 80x25\n") != std::string::npos, telnet) << out;
    }
}

TEST(HostSimNet, PutsTelnetCommandsInsideItsData) {
    // Read raw, the telnet stream holds commands between data bytes and doubles the 0xFFs.
    E2eTempDir dir;
    NetHost host;
    ASSERT_TRUE(host.start(dir.path(), {"--telnet=0", "--once"}));
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(host.port);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(write(fd, SECRET.data(), SECRET.size()), ssize_t(SECRET.size()));
    std::string raw;
    // Read until the data holds both (or the host falls quiet waiting for an answer).
    auto both = [&] {
        const size_t at = raw.find("C\r\n");
        return at != std::string::npos && raw.find("\xFF\xF1", at) != std::string::npos &&
               raw.find("\xFF\xFB\x05", at) != std::string::npos;
    };
    pollfd p{fd, POLLIN, 0};
    while (raw.size() < 1500 && !both() && poll(&p, 1, 500) > 0) {
        char buffer[4096];
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n <= 0) break;
        raw.append(buffer, size_t(n));
    }
    close(fd);
    EXPECT_EQ(raw.rfind("\xFF\xFB\x01\xFF\xFB\x03", 0), 0u);   // WILL ECHO, WILL SUPPRESS-GO-AHEAD first
    const size_t data_start = raw.find("C\r\n");
    ASSERT_NE(data_start, std::string::npos);
    const std::string data = raw.substr(data_start);
    EXPECT_NE(data.find("\xFF\xF1"), std::string::npos);   // NOP inside the data
    EXPECT_NE(data.find("\xFF\xFB\x05"), std::string::npos);   // an offer in the middle of it
    ASSERT_TRUE(host.process.wait(5000));
}

TEST(HostSimNet, AsksForANameAndAPasswordBeforeItsPrompt) {
    const HostScript script = hostscript_build(120);
    for (bool telnet : {false, true}) {
        SCOPED_TRACE(telnet ? "telnet" : "tcp");
        E2eTempDir dir;
        NetHost host;
        ASSERT_TRUE(host.start(dir.path(), {telnet ? "--telnet" : "--tcp", "0", "--login=guest:s3cret", "--once"}));
        NetLine line(wiring(telnet, host.port));
        std::string problem;
        ASSERT_TRUE(line.open(&problem)) << problem;
        EXPECT_EQ(loopback_receive_n(line, 8), "\r\nName: ");
        // The program's bytes mean nothing to a log-in: a wrong name, a wrong word, refused.
        // Each answer is read to its length: a byte more would come first in the next one.
        send_text(line, SECRET + "\rguest\r");
        const std::string refused = SECRET + "\r\nPassword: \r\nLogin incorrect.\r\n\r\nName: ";
        EXPECT_EQ(loopback_receive_n(line, refused.size()), refused);
        send_text(line, "gux\x7F" "est\rs3cret\r");   // a typing error rubbed out
        const std::string welcome = "gux\b \best\r\nPassword: \r\nWelcome.\r\nCommand (?=Help)? ";
        EXPECT_EQ(loopback_receive_n(line, welcome.size()), welcome);
        send_text(line, SECRET);
        const HostAnswer& tools = hostscript_find(script, HostMode::command, 'C')->answer;
        read_answer(line, tools);
        const std::string entry = hostscript_wire(script.report_entry, 0, script.report_entry.pieces.size());
        EXPECT_EQ(loopback_receive_n(line, entry.size()), entry);
        line.modem_control(true, true);
        line.modem_control(false, true);
        ASSERT_TRUE(host.process.wait(5000));
        const std::string& out = host.process.out();
        EXPECT_NE(out.find("login: refused\n"), std::string::npos) << out;
        EXPECT_NE(out.find("login: ok\n"), std::string::npos) << out;
        EXPECT_NE(out.find("stage: enter\n"), std::string::npos) << out;
    }
}

TEST(HostSimNet, HangsUpHalfWayThroughTheStageItIsToldOf) {
    const HostScript script = hostscript_build(120);
    E2eTempDir dir;
    NetHost host;
    // There is no --once here, so the process ending below must come from the hang-up option
    // itself.
    ASSERT_TRUE(host.start(dir.path(), {"--telnet", "0", "--hangup-in=sector"}));
    NetLine line(wiring(true, host.port));
    std::string problem;
    ASSERT_TRUE(line.open(&problem)) << problem;
    send_text(line, SECRET);
    read_answer(line, hostscript_find(script, HostMode::command, 'C')->answer);
    const std::string entry = hostscript_wire(script.report_entry, 0, script.report_entry.pieces.size());
    ASSERT_EQ(loopback_receive_n(line, entry.size()), entry);
    send_text(line, "I");
    const HostAnswer& sectors = hostscript_find(script, HostMode::report, 'I')->answer;
    const size_t half = hostscript_half(sectors);
    std::string want;
    size_t from = 0;
    // Only pauses before the half-way piece are answered. If half is 5 and the wait is piece 2,
    // the loop reads pieces 0 and 1, sends a space and leaves from at 3; pieces 3 and 4 are read
    // after it.
    for (size_t i = 0; i < half; ++i) {
        if (sectors.pieces[i].role != HostRole::wait) continue;
        want = hostscript_wire(sectors, from, i);
        ASSERT_EQ(loopback_receive_n(line, want.size()), want);
        send_text(line, " ");
        from = i + 1;
    }
    want = hostscript_wire(sectors, from, half);
    // Asking for 100 bytes too many would reveal anything sent past the half-way point.
    EXPECT_EQ(loopback_receive_n(line, want.size() + 100, 5000), want);   // then nothing more: the end
    EXPECT_TRUE(line.lost());
    ASSERT_TRUE(host.process.wait(5000));
    EXPECT_NE(host.process.out().find("stage: sector half\n"), std::string::npos);
}

TEST(HostSimNet, TakesOptionValuesBothWaysAndRefusesWhatItCannotUse) {
    E2eTempDir dir;
    E2eSpawn ok;
    // RUN is accepted as a further value of --expect, while a word that belongs to no option is
    // refused below.
    ok.argv = {e2e_binary("hostsim"), "--expect=" + dir.path() + "/x", "RUN", "--sectors=50", "--stall-in=port", "--help"};
    E2eResult r = e2e_run(ok, 10000);
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_NE(r.out.find("--telnet PORT"), std::string::npos);
    EXPECT_EQ(e2e_list_dir(dir.path() + "/x"), std::vector<std::string>{}) << "--help does nothing else";

    // Ports out of range or not numeric, two transports at once, incomplete log-ins, an unusable
    // speed, a stray word and a missing value. 70000 must be refused, not cut to 16 bits, which
    // would give 4464.
    const std::vector<std::vector<std::string>> bad = {
        {"--tcp", "70000"},        {"--tcp=x"},          {"--tcp", "1", "--telnet", "2"}, {"--login", "nocolon"},
        {"--login=:word"},         {"--link", "l", "--tcp", "0"}, {"--baud=12345"},     {"stray"},
        {"--tcp"},
    };
    for (const auto& args : bad) {
        SCOPED_TRACE(args[0]);
        E2eSpawn spawn;
        spawn.argv = {e2e_binary("hostsim")};
        spawn.argv.insert(spawn.argv.end(), args.begin(), args.end());
        E2eResult b = e2e_run(spawn, 10000);
        EXPECT_EQ(b.exit_status, 2);
        // Empty output also shows that no port was announced before the refusal.
        EXPECT_EQ(b.out, "");
        EXPECT_EQ(b.err.rfind("hostsim: ", 0), 0u) << b.err;
    }
}

}  // namespace
