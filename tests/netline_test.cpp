// Network lines against a loopback server: the wiring values, connecting and its failures,
// what crosses the line both ways over raw TCP and telnet, queued output, hang-up and loss.
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "pc/linux/net/netline.h"
#include "pc/uart8250.h"
#include "tests/support/loopback.h"

namespace {

using Clock = std::chrono::steady_clock;

NetWiring wiring_for(bool telnet, uint16_t port, const std::string& host = "127.0.0.1") {
    NetWiring w;
    w.telnet = telnet;
    w.host = host;
    w.port = port;
    return w;
}

// A byte string from a literal, NULs included.
template <size_t N>
std::string B(const char (&text)[N]) {
    return std::string(text, N - 1);
}

void send_text(Line& line, const std::string& bytes) {
    for (unsigned char c : bytes) line.transmit(c);
}

// Opens `line` to `server` and takes the connection there.
void connect_to(NetLine& line, LoopbackServer& server) {
    std::string problem;
    ASSERT_TRUE(line.open(&problem)) << problem;
    ASSERT_TRUE(server.accept_one());
}

TEST(NetLineParse, TakesTheWiringsOfBothKinds) {
    const struct {
        const char* value;
        bool telnet;
        const char* host;
        int port, irq;
        long baud;
        int login;
    } good[] = {
        {"tcp:host.example:2323", false, "host.example", 2323, 0, 115200, -1},
        {"telnet:host.example", true, "host.example", 23, 0, 115200, -1},
        {"telnet:10.1.2.3:2300,irq=3", true, "10.1.2.3", 2300, 3, 115200, -1},
        {"tcp:[::1]:99,baud=9600,irq=4,nologin", false, "::1", 99, 4, 9600, 0},
        {"telnet:[fe80::1%eth0],login", true, "fe80::1%eth0", 23, 0, 115200, 1},
        {"telnet:h:65535,baud=50", true, "h", 65535, 0, 50, -1},
    };
    for (const auto& g : good) {
        SCOPED_TRACE(g.value);
        NetWiring w;
        std::string problem;
        ASSERT_TRUE(netline_parse(g.value, &w, &problem)) << problem;
        EXPECT_TRUE(netline_is_network(g.value));
        EXPECT_EQ(w.telnet, g.telnet);
        EXPECT_EQ(w.host, g.host);
        EXPECT_EQ(w.port, g.port);
        EXPECT_EQ(w.irq_line, g.irq);
        EXPECT_EQ(w.baud, g.baud);
        EXPECT_EQ(w.login, g.login);
    }
    NetWiring w = wiring_for(true, 23, "::1");
    EXPECT_EQ(netline_shown(w), "[::1]:23");
    EXPECT_FALSE(netline_is_network("/dev/ttyS0,irq=4"));
}

TEST(NetLineParse, SaysWhatIsWrongWithAValue) {
    const struct {
        const char* value;
        const char* says;
    } bad[] = {
        {"tcp:host", "needs its port"},
        {"tcp::23", "no host"},
        {"telnet:", "no host"},
        {"tcp:host:0", "1 to 65535"},
        {"tcp:host:65536", "1 to 65535"},
        {"tcp:host:2x", "1 to 65535"},
        {"tcp:::1:23", "brackets"},
        {"telnet:[::1", "closing ']'"},
        {"telnet:[::1]x", "expected tcp:HOST:PORT"},
        {"telnet:host,irq=5", "unknown option \"irq=5\""},
        {"telnet:host,baud=20", "50 to 115200"},
        {"telnet:host,baud=", "50 to 115200"},
        {"telnet:host,", "unknown option \"\""},
        {"udp:host:23", "expected tcp:HOST:PORT"},
        {"telnet:host,irq=3,irq=4", "\"irq=4\" repeats an option"},
        {"telnet:host,irq=4,irq=4", "\"irq=4\" repeats an option"},
        {"tcp:host:9,baud=300,nologin,baud=300", "\"baud=300\" repeats an option"},
        {"telnet:host,login,nologin", "\"nologin\" repeats an option; each is given at most once (login or nologin)"},
        {"telnet:ho st", "\"ho st\" is not a host name"},
    };
    for (const auto& b : bad) {
        SCOPED_TRACE(b.value);
        NetWiring w;
        std::string problem;
        EXPECT_FALSE(netline_parse(b.value, &w, &problem));
        EXPECT_NE(problem.find(std::string("\"") + b.value + "\""), std::string::npos) << problem;
        EXPECT_NE(problem.find(b.says), std::string::npos) << problem;
    }
}

TEST(NetLine, CarriesRawTcpBothWaysAndIsLostOnceEveryByteWasGiven) {
    LoopbackServer server;
    ASSERT_TRUE(server.ok());
    NetLine line(wiring_for(false, server.port()));
    EXPECT_EQ(line.wait(0).fd, -1);
    std::string problem;
    ASSERT_TRUE(line.open(&problem)) << problem;
    ASSERT_TRUE(server.accept_one());
    EXPECT_TRUE(line.open(&problem));   // again: the same connection
    EXPECT_TRUE(line.paced());
    EXPECT_EQ(line.modem_inputs(), LINE_CTS | LINE_DSR | LINE_DCD);
    int flag = 0;
    socklen_t len = sizeof flag;
    ASSERT_EQ(getsockopt(line.wait(0).fd, IPPROTO_TCP, TCP_NODELAY, &flag, &len), 0);
    EXPECT_NE(flag, 0);
    ASSERT_EQ(getsockopt(line.wait(0).fd, SOL_SOCKET, SO_KEEPALIVE, &flag, &len), 0);
    EXPECT_NE(flag, 0);

    uint8_t none[4];
    EXPECT_EQ(line.receive(none, sizeof none), 0u);   // nothing yet: no wait
    std::string all;
    for (int b = 0; b < 256; ++b) all.push_back(char(b));
    ASSERT_TRUE(server.send(all + "\xFF\xFF\r\n"));
    server.close_connection();
    // Three bytes at most per call, every value intact, and no loss before the last byte.
    std::string got;
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    while (!line.lost() && Clock::now() < deadline) {
        uint8_t buffer[3];
        size_t n = line.receive(buffer, 3);
        ASSERT_LE(n, 3u);
        got.append(reinterpret_cast<char*>(buffer), n);
    }
    EXPECT_EQ(got, all + "\xFF\xFF\r\n");
    EXPECT_TRUE(line.lost());
    EXPECT_EQ(line.lost_reason(), nullptr);   // simply closed
    EXPECT_EQ(line.modem_inputs(), LINE_CTS | LINE_DSR);
    EXPECT_EQ(line.wait(0).fd, -1);
    line.transmit('x');   // into nothing, harmlessly
    line.close();
}

TEST(NetLine, SendsEveryByteValueUnchangedOverTcp) {
    LoopbackServer server;
    NetLine line(wiring_for(false, server.port()));
    connect_to(line, server);
    std::string all;
    for (int b = 0; b < 256; ++b) all.push_back(char(b));
    send_text(line, all);
    EXPECT_EQ(server.read_exactly(256), all);
}

TEST(NetLine, SpeaksTelnetSoThatOnlyDataCrossesAndEveryByteArrivesIntact) {
    LoopbackServer server;
    NetLine line(wiring_for(true, server.port()));
    connect_to(line, server);
    // As a server greets: its options, then data with commands and a doubled 0xFF inside.
    ASSERT_TRUE(server.send("\xFF\xFB\x01\xFF\xFB\x03\xFF\xFD\x18\xFF\xFD\x1F"
                            "Name\xFF\xF1: \xFF\xFF!\r\n"));
    EXPECT_EQ(loopback_receive_n(line, 10, 5000, 1), "Name: \xFF!\r\n");
    const std::string agreed = B("\xFF\xFD\x01\xFF\xFD\x03\xFF\xFB\x18\xFF\xFB\x1F\xFF\xFA\x1F\x00\x50\x00\x19\xFF\xF0");
    EXPECT_EQ(server.read_exactly(agreed.size()), agreed);
    // The mode-entry sequence and a bare CR, as the program sends them a byte at a time, and
    // as the log-in command's copy gives them all at once.
    send_text(line, "C\xB3\xFF\r");
    EXPECT_EQ(server.read_exactly(6), std::string("C\xB3\xFF\xFF\r\0", 6));
    line.transmit_bytes(reinterpret_cast<const uint8_t*>("\r\xFF\xFF" "C"), 4);
    EXPECT_EQ(server.read_exactly(7), std::string("\r\0\xFF\xFF\xFF\xFF" "C", 7));
    // Once the server has agreed to binary both ways, CR goes as is, and a NUL after a CR
    // from the server is data (RFC 856).
    // Until the server has its answers, the line gives no data: what it reads is all protocol.
    ASSERT_TRUE(server.send(B("\xFF\xFB\x00\xFF\xFD\x00")));
    std::string answered;
    for (int i = 0; i < 100 && answered.size() < 6; ++i) {
        loopback_wait(line, 50);
        uint8_t buffer[64];
        ASSERT_EQ(line.receive(buffer, sizeof buffer), 0u);
        answered += server.read_exactly(6 - answered.size(), 50);
    }
    EXPECT_EQ(answered, B("\xFF\xFD\x00\xFF\xFB\x00"));
    ASSERT_TRUE(server.send(std::string("a\r\0b", 4)));
    EXPECT_EQ(loopback_receive_n(line, 4), std::string("a\r\0b", 4));
    send_text(line, "\r");
    EXPECT_EQ(server.read_exactly(1), "\r");
    server.close_connection();
    EXPECT_EQ(loopback_receive_n(line, 1), "");
    EXPECT_TRUE(line.lost());
    EXPECT_EQ(line.lost_reason(), nullptr);
}

// Telnet's bytes for the hostile hosts below.
const std::string IAC = "\xFF", WILL = "\xFB", WONT = "\xFC", DO = "\xFD", DONT = "\xFE", SB = "\xFA", SE = "\xF0";
// IAC SB COMPRESS2 IAC SE, and a zlib stream that inflates to 72 KB of '9's.
const std::string COMPRESS_START = IAC + SB + "\x56" + IAC + SE;
const std::string ZLIB_72K = std::string("\x78\xDA\xED\xC1\x01\x0D\x00\x00\x00\xC2\xA0\x5C\xEF\x5F\xCC\x1E\x0E\x28", 18) +
                             std::string(71, '\0') + "\x1E\x0C\x5F\xA2\x23\xC1";

TEST(NetLine, AHostStartingCompressionEndsTheLineOnceWhatCameBeforeIsTaken) {
    LoopbackServer server;
    NetLine line(wiring_for(true, server.port()));
    connect_to(line, server);
    ASSERT_TRUE(server.send("before\r\n" + IAC + WILL + "\x01" + "!" + COMPRESS_START + ZLIB_72K + "after"));
    // Sixteen bytes at most per call, into a buffer of sixteen: nothing may be written past it.
    std::string got;
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    while (!line.lost() && Clock::now() < deadline) {
        uint8_t buffer[16];
        const size_t n = line.receive(buffer, sizeof buffer);
        ASSERT_LE(n, sizeof buffer);
        got.append(reinterpret_cast<char*>(buffer), n);
        if (n == 0) loopback_wait(line, 50);
    }
    EXPECT_EQ(got, "before\r\n!");
    ASSERT_TRUE(line.lost());
    EXPECT_STREQ(line.lost_reason(), "the telnet host broke the protocol: it started compression that was never agreed");
    EXPECT_EQ(line.modem_inputs(), LINE_CTS | LINE_DSR);
    EXPECT_EQ(line.wait(0).fd, -1);
    EXPECT_TRUE(line.can_transmit());
    line.transmit('x');   // into nothing
    EXPECT_FALSE(line.output_waiting());
    EXPECT_EQ(server.read_for(50), IAC + DO + "\x01");   // answered before, nothing after
}

// The descriptors this process has open now.
int open_descriptors() {
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr) return -1;
    int count = 0;
    while (const dirent* entry = readdir(dir)) count += entry->d_name[0] != '.';
    closedir(dir);
    return count - 1;   // the directory's own
}

// A telnet server's first words carry data: open() keeps what it decoded of them, and the line
// is ready now, on no descriptor of its own, until all of it is taken; then it waits for its
// socket. Connecting makes the one socket, and nothing else.
TEST(NetLine, BytesHeldFromTheFirstWordsAreReadyNowWithNoDescriptorOfTheirOwn) {
    LoopbackServer server;
    NetLine line(wiring_for(true, server.port()));
    const int before = open_descriptors();
    std::thread host([&] {
        if (server.accept_one()) server.send(IAC + WILL + "\x01" + "Welcome");
    });
    std::string problem;
    const bool opened = line.open(&problem);
    host.join();
    ASSERT_TRUE(opened) << problem;
    ASSERT_GE(server.fd(), 0);
    EXPECT_EQ(open_descriptors(), before + 2) << "the line's socket and the server's end, no more";
    EXPECT_EQ(server.read_exactly(3), IAC + DO + "\x01");   // answered at once: nothing waits to go

    LineWait w = line.wait(0);
    EXPECT_TRUE(w.ready_now);
    EXPECT_EQ(w.fd, -1) << "the socket has nothing to say while the line holds bytes";
    uint8_t buffer[4];
    ASSERT_EQ(line.receive(buffer, 4), 4u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), 4), "Welc");
    EXPECT_TRUE(line.wait(0).ready_now);
    ASSERT_EQ(line.receive(buffer, 4), 3u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), 3), "ome");
    w = line.wait(0);
    EXPECT_FALSE(w.ready_now);
    EXPECT_GE(w.fd, 0);
    EXPECT_EQ(w.events, LINE_READABLE);
    EXPECT_EQ(w.deadline, INT64_MAX);
    EXPECT_EQ(open_descriptors(), before + 2);
}

// The line with its answer queue in view.
struct ProbedLine : NetLine {
    using NetLine::NetLine;
    using NetLine::answers_waiting;
};

TEST(NetLine, AHostThatAsksWithoutReadingIsHeldBackAndTheProgramsBytesGoFirst) {
    LoopbackServer server;
    const int small = 16384;
    setsockopt(server.listen_fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);   // the accepted one's too
    ProbedLine line(wiring_for(true, server.port()));
    std::string problem;
    ASSERT_TRUE(line.open(&problem)) << problem;
    ASSERT_TRUE(server.accept_one());
    const int socket_fd = line.wait(0).fd;
    for (int fd : {socket_fd, server.fd()}) {
        setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    }
    auto reads_socket = [&] {
        const LineWait w = line.wait(0);
        return w.fd == socket_fd && (w.events & LINE_READABLE);
    };
    auto writable = [&] {
        pollfd w{socket_fd, POLLOUT, 0};
        return poll(&w, 1, 0) > 0;
    };
    // IAC DO 200, over and over, while the host reads nothing: each is refused, IAC WONT 200.
    std::string storm;
    for (int i = 0; i < 1000; ++i) storm += IAC + DO + "\xC8";
    size_t asked = 0;   // bytes of the storm the socket took
    auto ask_more = [&] {   // the storm goes on where the socket cut it
        const size_t from = asked % storm.size();
        const ssize_t n = ::send(server.fd(), storm.data() + from, storm.size() - from, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) asked += size_t(n);
    };
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    // Until the answer queue is full and the socket takes no more.
    while ((reads_socket() || writable()) && Clock::now() < deadline) {
        ask_more();
        uint8_t buffer[64];
        ASSERT_EQ(line.receive(buffer, sizeof buffer), 0u);   // all protocol
        ASSERT_LE(line.answers_waiting(), NETLINE_ANSWER_LIMIT);
        line.service(0);
    }
    ASSERT_FALSE(reads_socket()) << "no back-pressure after " << asked << " bytes";
    EXPECT_GT(line.answers_waiting(), NETLINE_ANSWER_LIMIT - 64);
    // Asks wait on the socket, but the line waits only for the socket to take more, on the
    // socket itself; the program may still send.
    pollfd asks{socket_fd, POLLIN, 0};
    EXPECT_EQ(poll(&asks, 1, 0), 1);
    const LineWait held_back = line.wait(0);
    EXPECT_EQ(held_back.fd, socket_fd);
    EXPECT_EQ(held_back.events, LINE_WRITABLE);
    EXPECT_FALSE(held_back.ready_now);
    EXPECT_FALSE(loopback_wait(line, 0)) << "the line calls for a look while the socket takes nothing";
    EXPECT_FALSE(writable());
    EXPECT_TRUE(line.can_transmit());
    const size_t queued = line.answers_waiting();
    send_text(line, "\xFF");   // the program's byte, doubled on the wire
    EXPECT_TRUE(line.can_transmit());
    // The host reads again: once the socket takes more, the line calls for a look.
    std::string heard;
    bool called = false;
    while (!called && Clock::now() < deadline) {
        heard += server.read_for(1);
        called = loopback_wait(line, 0);
    }
    ASSERT_TRUE(called) << "the host read " << heard.size() << " bytes and the line never called for a look";
    EXPECT_TRUE(writable());
    // Every answer arrives whole, the program's byte ahead of what was queued and between two
    // answers.
    while (heard.size() < asked + 2 && Clock::now() < deadline) {
        heard += server.read_for(1);
        for (int i = 0; i < 64 && loopback_wait(line, 0); ++i) {
            uint8_t buffer[4096];
            ASSERT_EQ(line.receive(buffer, sizeof buffer), 0u);
            ASSERT_LE(line.answers_waiting(), NETLINE_ANSWER_LIMIT);
        }
        line.service(0);
    }
    ASSERT_EQ(heard.size(), asked + 2);
    const std::string answer = IAC + WONT + "\xC8";
    size_t mine = std::string::npos;
    for (size_t at = 0; at < heard.size();) {
        if (heard.compare(at, 2, IAC + IAC) == 0 && mine == std::string::npos) {
            mine = at;
            at += 2;
            continue;
        }
        ASSERT_EQ(heard.compare(at, 3, answer), 0) << "at " << at;
        at += 3;
    }
    ASSERT_NE(mine, std::string::npos);
    EXPECT_GE(heard.size() - mine - 2, queued);
}

// A serial port server's COM-PORT (RFC 2217) subnegotiation.
std::string com(const std::string& body) { return IAC + SB + "," + body + IAC + SE; }

// A host that turns COM-PORT off and on again, over and over, while it reads nothing: the
// settings are asked for once, and however the bytes are cut between reads the answers stay
// within their bound until the socket takes no more.
TEST(NetLine, AHostTurningComPortOffAndOnCannotGrowTheAnswersPastTheirBound) {
    LoopbackServer server;
    const int small = 16384;
    setsockopt(server.listen_fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    ProbedLine line(wiring_for(true, server.port()));
    connect_to(line, server);
    const int socket_fd = line.wait(0).fd;
    for (int fd : {socket_fd, server.fd()}) {
        setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    }
    auto reads_socket = [&] {
        const LineWait w = line.wait(0);
        return w.fd == socket_fd && (w.events & LINE_READABLE);
    };
    line.modem_control(true, true);   // DTR and RTS to send at each agreement
    std::string storm = IAC + DO + ",";
    for (int i = 0; i < 2000; ++i) storm += IAC + DONT + "," + IAC + DO + ",";
    size_t asked = 0;
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    size_t piece = 1;   // the storm goes out in pieces of 1 to 7 bytes, cutting every sequence
    while (asked < storm.size() && Clock::now() < deadline) {
        const size_t n = std::min(piece, storm.size() - asked);
        const ssize_t sent = ::send(server.fd(), storm.data() + asked, n, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (sent > 0) asked += size_t(sent);
        piece = piece % 7 + 1;
        uint8_t buffer[64];
        ASSERT_EQ(line.receive(buffer, sizeof buffer), 0u);   // all protocol
        ASSERT_LE(line.answers_waiting(), NETLINE_ANSWER_LIMIT);
        line.service(0);
        if (sent <= 0 && !reads_socket()) break;   // held back: the host must read
    }
    // The host reads everything now: the settings were asked for once, in all of it.
    std::string heard;
    const auto reading = Clock::now() + std::chrono::seconds(20);
    while (Clock::now() < reading) {
        const std::string more = server.read_for(50);
        heard += more;
        uint8_t buffer[4096];
        ASSERT_EQ(line.receive(buffer, sizeof buffer), 0u);
        ASSERT_LE(line.answers_waiting(), NETLINE_ANSWER_LIMIT);
        line.service(0);
        if (more.empty() && line.answers_waiting() == 0 && reads_socket()) {
            pollfd p{socket_fd, POLLIN, 0};
            if (poll(&p, 1, 0) == 0) break;   // nothing left on either side
        }
    }
    const std::string baud_query = com(std::string("\x01\0\0\0\0", 5));
    size_t queries = 0;
    for (size_t at = heard.find(baud_query); at != std::string::npos; at = heard.find(baud_query, at + 1)) ++queries;
    EXPECT_EQ(queries, 1u) << heard.size() << " bytes heard";
    EXPECT_GT(heard.size(), 3000u);   // the host's storm was answered, not ignored
}

// Connects `line` to `server` playing a serial port server that offers COM-PORT and, once asked,
// reports its port at 2400 baud, 7 data bits, even parity, 2 stop bits, carrier up. open()
// listens for that before it returns. What the line sent meanwhile is in *asked.
bool open_com_port(LoopbackServer& server, NetLine& line, std::string* asked) {
    std::thread port([&] {
        if (!server.accept_one()) return;
        server.send(IAC + DO + ",");
        const std::string expected = IAC + WILL + "," + com("\x0B\x80") + com(std::string("\x01\0\0\0\0", 5)) +
                                     com(std::string("\x02\0", 2)) + com(std::string("\x03\0", 2)) +
                                     com(std::string("\x04\0", 2));
        *asked = server.read_exactly(expected.size());
        if (*asked != expected) return;
        server.send(com(std::string("\x65\0\0\x09\x60", 5)) + com("\x66\x07") + com("\x67\x03") + com("\x68\x02") +
                    com("\x6B\xB0"));
    });
    std::string problem;
    const bool opened = line.open(&problem);
    port.join();
    EXPECT_TRUE(opened) << problem;
    return opened && server.fd() >= 0;
}

TEST(NetLine, AComPortServersPortSetsTheUartFollowsDtrAndRtsAndEndsWhenCarrierDrops) {
    LoopbackServer server;
    {
        NetLine line(wiring_for(true, server.port()));
        std::string asked;
        ASSERT_TRUE(open_com_port(server, line, &asked));
        EXPECT_EQ(asked.substr(0, 3), IAC + WILL + ",");
        EXPECT_EQ(line.initial_settings(), (LineTerms{2400, 7, 'E', 2}));
        line.modem_control(false, false);   // power-on: the remote port is left alone
        line.modem_control(true, true);
        send_text(line, "A");
        line.modem_control(true, false);
        const std::string sent = com("\x05\x08") + com("\x05\x0B") + "A" + com("\x05\x0C");
        EXPECT_EQ(server.read_exactly(sent.size()), sent);
        EXPECT_EQ(server.read_for(0), "") << "sent more than that";
        // Carrier drops on the remote port: what came before it is data, nothing after.
        ASSERT_TRUE(server.send("data" + com("\x6B\x30") + "more"));
        EXPECT_EQ(loopback_receive_n(line, 100), "data");
        ASSERT_TRUE(line.lost());
        EXPECT_STREQ(line.lost_reason(), "carrier was lost on the remote port");
        EXPECT_EQ(line.modem_inputs() & LINE_DCD, 0);
    }
    {
        // The program drops DTR: the remote port's DTR drops before the connection closes.
        NetLine line(wiring_for(true, server.port()));
        std::string asked;
        ASSERT_TRUE(open_com_port(server, line, &asked));
        line.modem_control(true, true);
        const std::string sent = com("\x05\x08") + com("\x05\x0B");
        EXPECT_EQ(server.read_exactly(sent.size()), sent);   // anything more shows in `got` below
        line.modem_control(false, true);
        std::string got;
        EXPECT_TRUE(server.wait_closed(3000, &got));
        EXPECT_EQ(got, com("\x05\x09"));
        EXPECT_FALSE(line.lost());
    }
    // A server that offers nothing: the wiring's speed, 8N1.
    NetLine plain(wiring_for(true, server.port()));
    std::string problem;
    ASSERT_TRUE(plain.open(&problem)) << problem;
    EXPECT_EQ(plain.initial_settings(), (LineTerms{115200, 8, 'N', 1}));
}

// A host that sends part of its stream as TCP urgent data (a telnet Synch is IAC DM sent so):
// the byte at `urgent` goes with MSG_OOB, which makes it the urgent byte, the rest as usual.
bool send_with_urgent_byte(LoopbackServer& server, const std::string& stream, size_t urgent) {
    const std::string before = stream.substr(0, urgent + 1);
    if (::send(server.fd(), before.data(), before.size(), MSG_OOB | MSG_NOSIGNAL) != ssize_t(before.size())) return false;
    return server.send(stream.substr(urgent + 1));
}

// Urgent data is read in line: over telnet a Synch's DM is a command like any other and every
// data byte around it comes through; over raw TCP every byte does, the urgent one included.
// Each position of the stream is the urgent byte once, one after the other on one connection.
TEST(NetLine, UrgentDataAtAnyPositionLosesNoByte) {
    const std::string synch = "ab" + IAC + "\xF2" + "XYZ\r\n";
    const struct {
        bool telnet;
        std::string stream, data;
    } kinds[] = {
        {true, synch, "abXYZ\r\n"},
        {true, "a" + IAC + IAC + IAC + "\xF2" + IAC + "\xF1" + "b", "a\xFF" "b"},   // IAC IAC, DM, NOP
        {false, synch, synch},
    };
    for (const auto& kind : kinds) {
        SCOPED_TRACE(testing::PrintToString(kind.stream) + (kind.telnet ? " telnet" : " tcp"));
        LoopbackServer server;
        NetLine line(wiring_for(kind.telnet, server.port()));
        connect_to(line, server);
        for (size_t urgent = 0; urgent < kind.stream.size(); ++urgent) {
            SCOPED_TRACE("urgent byte " + std::to_string(urgent));
            ASSERT_TRUE(send_with_urgent_byte(server, kind.stream, urgent));
            EXPECT_EQ(loopback_receive_n(line, kind.data.size(), 3000), kind.data);
        }
        ASSERT_TRUE(server.send("."));
        EXPECT_EQ(loopback_receive_n(line, 1, 3000), ".") << "nothing was left over";
    }
}

// A host that sends protocol without data, every 30 ms, for as long as the test lets it:
// open() listens for at most NETLINE_LISTEN_LIMIT_MS, so it returns while the host still
// chatters (it is given three times that). The chatter is plain NOPs, or, from a COM-PORT server
// that has reported its port, carrier notices.
TEST(NetLine, ChatterWithoutDataCannotHoldTheListenPastItsLimit) {
    const std::string reported = IAC + DO + "," + com(std::string("\x65\0\0\x25\x80", 5)) + com("\x66\x08") +
                                 com("\x67\x01") + com("\x68\x01") + com("\x6B\xB0");
    const struct {
        const char* name;
        std::string first, chatter;
    } hosts[] = {
        {"NOP", "", IAC + "\xF1"},
        {"COM-PORT carrier notice", reported, com("\x6B\xB0")},
    };
    for (const auto& host : hosts) {
        SCOPED_TRACE(host.name);
        LoopbackServer server;
        std::atomic<bool> chattering{true}, done{false};
        std::thread chatter([&] {
            if (!server.accept_one()) return;
            server.send(host.first);
            const auto until = Clock::now() + std::chrono::milliseconds(3 * NETLINE_LISTEN_LIMIT_MS);
            while (!done && Clock::now() < until) {
                if (!server.send(host.chatter)) break;
                server.read_for(30);   // what the line answers, and the pause
            }
            chattering = false;
        });
        NetLine line(wiring_for(true, server.port()));
        std::string problem;
        const bool opened = line.open(&problem);
        const bool still_chattering = chattering;
        done = true;
        chatter.join();
        ASSERT_TRUE(opened) << problem;
        EXPECT_TRUE(still_chattering) << "open() returned only when the host stopped";
        if (!host.first.empty()) {
            EXPECT_EQ(line.initial_settings(), (LineTerms{9600, 8, 'N', 1}));
        }
    }
}

// A COM-PORT server's report of its port, taken only where it is in range: what is not applied
// is told once, and a ",baud=" given wins over the reported speed.
TEST(NetLine, AComPortReportOutOfRangeIsNotAppliedAndToldOnce) {
    const auto baud = [](uint32_t b) {
        std::string v = "\x65";
        for (int shift = 24; shift >= 0; shift -= 8) {
            v.push_back(char(b >> shift & 0xFF));
            if ((b >> shift & 0xFF) == 0xFF) v += IAC;   // doubled inside the subnegotiation
        }
        return com(v);
    };
    const std::string sane = com("\x66\x07") + com("\x67\x03") + com("\x68\x02");
    const struct {
        const char* name;
        std::string report;
        long wired_baud;   // 0: no ,baud=
        LineTerms terms;
        std::vector<std::string> told;
    } cases[] = {
        {"sane", baud(2400) + sane, 0, {2400, 7, 'E', 2}, {}},
        {"1 baud", baud(1) + sane, 0, {115200, 7, 'E', 2},
         {"the remote port reports 1 baud; the UART runs at 115200"}},
        {"0 baud", baud(0) + sane, 0, {115200, 7, 'E', 2},
         {"the remote port reports 0 baud; the UART runs at 115200"}},
        {"above the UART", baud(230400) + sane, 0, {115200, 7, 'E', 2},
         {"the remote port reports 230400 baud; the UART runs at 115200"}},
        {"all ones", baud(0xFFFFFFFF) + sane, 2400, {2400, 7, 'E', 2},
         {"the remote port reports 4294967295 baud; the UART runs at 2400 (,baud=)"}},
        {",baud= wins", baud(9600) + sane, 300, {300, 7, 'E', 2},
         {"the remote port reports 9600 baud; the UART runs at 300 (,baud=)"}},
        {",baud= agrees", baud(300) + sane, 300, {300, 7, 'E', 2}, {}},
        {"framing out of range", baud(50) + com("\x66\x09") + com(std::string("\x67\0", 2)) + com("\x68\x04"), 0,
         {50, 8, 'N', 1},
         {"the remote port reports 9 data bits; the UART runs with 8",
          "the remote port reports parity 0, which is none of 1 to 5; the UART runs without parity",
          "the remote port reports stop size 4, which is none of 1 to 3; the UART runs with 1 stop bit"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LoopbackServer server;
        std::thread port([&] {
            if (!server.accept_one()) return;
            server.send(IAC + DO + "," + c.report);
            server.read_for(100);
        });
        NetWiring wiring = wiring_for(true, server.port());
        if (c.wired_baud > 0) {
            wiring.baud = c.wired_baud;
            wiring.baud_given = true;
        }
        NetLine line(wiring);
        std::vector<std::string> told;
        line.on_note([&](const std::string& text) { told.push_back(text); });
        std::string problem;
        const bool opened = line.open(&problem);
        port.join();
        ASSERT_TRUE(opened) << problem;
        EXPECT_EQ(line.initial_settings(), c.terms);
        EXPECT_EQ(line.initial_settings(), c.terms);
        EXPECT_EQ(told, c.told);   // once, though asked twice
    }
}

TEST(NetLine, NamesTheHostPortAndReasonWhenItCannotConnect) {
    const uint16_t unused = loopback_unused_port();
    // A listener whose queue is full answers no new connection: the time-out.
    FullListener full;
    ASSERT_TRUE(full.ok());
    // A name with an empty label is one no resolver can look up: it is refused before any name
    // server is asked, so the case does not depend on the network here.
    const struct {
        NetWiring wiring;
        std::string says;
        LineError kind;
    } cases[] = {
        {wiring_for(false, unused), "cannot connect to 127.0.0.1 port " + std::to_string(unused) + ": Connection refused",
         LineError::REFUSED},
        {wiring_for(true, 23, "no..such.invalid"), "cannot connect to no..such.invalid port 23: unknown host",
         LineError::UNKNOWN_HOST},
        {wiring_for(false, full.port()), "cannot connect to 127.0.0.1 port " + std::to_string(full.port()) + ": no answer within 1 s",
         LineError::UNREACHABLE},
    };
    // Without a stop descriptor the name is looked up in this process; with one, in a child.
    const int never = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    ASSERT_GE(never, 0);
    for (const NetStop stop : {NetStop{}, NetStop{never, nullptr}}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.says + (stop.fd >= 0 ? " (with a stop descriptor)" : ""));
            NetLine line(c.wiring, 300, stop);
            std::string problem;
            EXPECT_FALSE(line.open(&problem));
            EXPECT_EQ(problem, c.says);
            EXPECT_EQ(line.open_error(), c.kind);
            EXPECT_EQ(line.wait(0).fd, -1);
            EXPECT_EQ(line.modem_inputs() & LINE_DCD, 0);
        }
    }
    close(never);
}

int g_stops_taken = 0;

TEST(NetLine, AStopSignalEndsTheConnectingAndIsNoted) {
    FullListener full;
    ASSERT_TRUE(full.ok());
    // A stop that has come: the connecting, which would wait a minute for the full listener,
    // ends at once, the signal noted.
    const int stop = eventfd(1, EFD_CLOEXEC | EFD_NONBLOCK);
    ASSERT_GE(stop, 0);
    g_stops_taken = 0;
    const NetStop noted{stop, [] { ++g_stops_taken; }};
    NetLine line(wiring_for(false, full.port()), 60000, noted);
    std::string problem;
    EXPECT_FALSE(line.open(&problem));
    EXPECT_EQ(problem, "cannot connect to 127.0.0.1 port " + std::to_string(full.port()) + ": stopped");
    EXPECT_EQ(g_stops_taken, 1);
    EXPECT_EQ(line.wait(0).fd, -1);
    close(stop);
}

TEST(NetLine, ConnectsOverIpv6) {
    LoopbackServer server(true);
    if (!server.ok()) GTEST_SKIP() << "no IPv6 loopback here";
    NetWiring w;
    std::string problem;
    ASSERT_TRUE(netline_parse("tcp:[::1]:" + std::to_string(server.port()), &w, &problem)) << problem;
    NetLine line(w);
    ASSERT_TRUE(line.open(&problem)) << problem;
    ASSERT_TRUE(server.accept_one());
    ASSERT_TRUE(server.send("v6"));
    EXPECT_EQ(loopback_receive_n(line, 2), "v6");
}

TEST(NetLine, QueuesWhatTheSocketCannotTakeAndServiceSendsIt) {
    // A byte at a time as the program sends, and in bursts as the log-in command's copy does:
    // while the line says it can transmit, a burst is taken whole, and nothing is lost.
    for (const size_t burst : {size_t(1), LINE_TRANSMIT_BURST}) {
        SCOPED_TRACE(burst);
        LoopbackServer server;
        NetLine line(wiring_for(false, server.port()));
        std::string problem;
        ASSERT_TRUE(line.open(&problem)) << problem;
        ASSERT_TRUE(server.accept_one());
        const int small = 4096;
        setsockopt(line.wait(0).fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
        setsockopt(server.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        std::string sent;
        while (sent.size() < 4000000 && line.can_transmit()) {
            std::string more;
            for (size_t i = 0; i < burst; ++i) more.push_back(char('a' + (sent.size() + i) % 26));
            if (burst == 1) {
                line.transmit(uint8_t(more[0]));
            } else {
                line.transmit_bytes(reinterpret_cast<const uint8_t*>(more.data()), more.size());
            }
            sent += more;
        }
        ASSERT_FALSE(line.can_transmit()) << "the socket took " << sent.size() << " bytes";
        EXPECT_TRUE(line.output_waiting());
        // The halt: wait for room, let the line write, while the server reads.
        std::string got;
        const auto deadline = Clock::now() + std::chrono::seconds(10);
        while (got.size() < sent.size() && Clock::now() < deadline) {
            got += server.read_for(5);
            if (line.output_waiting()) {
                pollfd p{line.wait(0).fd, POLLOUT, 0};
                if (poll(&p, 1, 5) > 0) line.service(0);
            }
        }
        EXPECT_FALSE(line.output_waiting());
        EXPECT_TRUE(line.can_transmit());
        EXPECT_EQ(got.size(), sent.size());
        EXPECT_TRUE(got == sent);
    }
}

TEST(NetLine, DroppingDtrAfterRaisingItHangsUp) {
    LoopbackServer server;
    NetLine line(wiring_for(true, server.port()));
    connect_to(line, server);
    line.modem_control(false, false);   // power-on: DTR still down, which is no hang-up
    send_text(line, "a");
    EXPECT_EQ(server.read_exactly(1), "a");
    line.modem_control(true, true);
    send_text(line, "bc");
    line.modem_control(false, true);
    std::string got;
    EXPECT_TRUE(server.wait_closed(3000, &got));
    EXPECT_EQ(got, "bc");   // what was sent before the hang-up went out first
    EXPECT_EQ(line.wait(0).fd, -1);
    EXPECT_EQ(line.modem_inputs(), LINE_CTS | LINE_DSR);
    EXPECT_FALSE(line.lost());   // hung up on purpose: not a lost line
}

TEST(NetLine, CloseKeepsTheConnectionUpWhileDtrIsUp) {
    LoopbackServer server;
    NetLine line(wiring_for(false, server.port()));
    std::string problem;
    ASSERT_TRUE(line.open(&problem)) << problem;
    ASSERT_TRUE(server.accept_one());
    line.modem_control(true, true);
    send_text(line, "bye");
    line.close();
    line.close();
    EXPECT_EQ(server.read_exactly(3), "bye");
    EXPECT_FALSE(server.wait_closed(100));
    EXPECT_TRUE(line.open(&problem));   // taken over again: the same connection
    send_text(line, "!");
    EXPECT_EQ(server.read_exactly(1), "!");
}

TEST(NetLine, StartsTheDivisorAtTheWiredRate) {
    const struct {
        long baud;
        uint16_t divisor;
    } cases[] = {{115200, 1}, {9600, 12}, {2400, 48}, {110, 1047}, {50, 2304}};
    for (const auto& c : cases) {
        NetWiring w = wiring_for(false, 1);
        w.baud = c.baud;
        NetLine line(w);
        const LineTerms terms = line.initial_settings();
        EXPECT_EQ(terms, (LineTerms{c.baud, 8, 'N', 1}));
        EXPECT_EQ(uart_terms_divisor(terms), c.divisor) << c.baud;
    }
}

}  // namespace
