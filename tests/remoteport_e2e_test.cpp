// Telnet lines to a serial port server that offers COM-PORT (RFC 2217): ser2net, started by
// the test on a loopback port, serving a pty whose other end the test (or the host simulator)
// holds. The line agrees to COM-PORT and takes the port's speed and framing from ser2net's
// answers; a whole run through it writes the files a direct run does; the port's far end going
// away ends the run as a lost line. (A pty has no modem lines, so ser2net reports carrier off
// throughout and a carrier drop cannot be made here: the drop is in hostile_e2e_test, against
// a scripted server.)
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "pc/linux/net/netline.h"
#include "tests/support/conversation.h"
#include "tests/support/e2e.h"
#include "tests/support/loopback.h"
#include "tests/support/progress.h"
#include "tools/hostscript.h"
#include "tools/hostsim.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int RUN_TIMEOUT_MS = 120000;

std::string ser2net_path() { return e2e_find_program({"/usr/sbin/ser2net", "/usr/bin/ser2net"}); }

bool accepts_connections(uint16_t port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    return ok;
}

// ser2net serving `device` at `settings` ("9600e71": speed, parity, data bits, stop bits) on a
// loopback port, telnet with RFC 2217, from a configuration file of the test's.
class Ser2net {
public:
    bool start(const std::string& dir, const std::string& device, const std::string& settings) {
        port_ = loopback_unused_port();
        const std::string config = dir + "/ser2net.yaml";
        e2e_write_file(config, "connection: &line\n"
                               "  accepter: telnet(rfc2217),tcp,127.0.0.1," + std::to_string(port_) + "\n"
                               "  connector: serialdev," + device + "," + settings + ",local\n"
                               "  options:\n"
                               "    kickolduser: true\n");
        E2eSpawn spawn;
        spawn.argv = {ser2net_path(), "-n", "-u", "-P", dir + "/ser2net.pid", "-c", config};
        if (!process_.start(spawn)) return false;
        // Listening once it takes a connection (which it closes again at once: no data).
        return e2e_eventually([&] { return accepts_connections(port_) || process_.exited(); }, 10000) &&
               !process_.exited();
    }
    ~Ser2net() {
        if (process_.pid() > 0 && !process_.exited()) {
            process_.send_signal(SIGTERM);
            if (!process_.wait(5000)) process_.kill_now();
        }
    }
    uint16_t port() const { return port_; }

private:
    E2eProcess process_;
    uint16_t port_ = 0;
};

std::string read_pty(int fd, size_t n, int timeout_ms = 5000) {
    std::string got;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    while (got.size() < n && Clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 20) <= 0) continue;
        char buffer[256];
        const ssize_t r = read(fd, buffer, sizeof buffer);
        if (r <= 0) break;
        got.append(buffer, size_t(r));
    }
    return got;
}

TEST(RemotePort, Ser2netsPortGivesItsSpeedAndFramingAndItsFarEndClosingEndsTheLine) {
    if (ser2net_path().empty()) GTEST_SKIP() << "ser2net is not installed (Debian package ser2net)";
    E2eTempDir dir;
    int master = -1, slave = -1;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    termios raw{};
    tcgetattr(slave, &raw);
    cfmakeraw(&raw);
    tcsetattr(slave, TCSANOW, &raw);
    Ser2net ser2net;
    ASSERT_TRUE(ser2net.start(dir.path(), ttyname(slave), "2400e71"));
    close(slave);   // ser2net opens it for each connection

    NetLine line(loopback_wiring(true, ser2net.port()));
    std::string problem;
    ASSERT_TRUE(line.open(&problem)) << problem;
    EXPECT_EQ(line.initial_settings(), (LineTerms{2400, 7, 'E', 1}));   // as ser2net answered
    line.modem_control(true, true);   // on to ser2net's port (a pty keeps no modem lines)
    // Both ways through ser2net and the pty, every byte value.
    std::string all;
    for (int b = 0; b < 128; ++b) all.push_back(char(b));   // 7 bits: the port's data size
    ASSERT_EQ(write(master, all.data(), all.size()), ssize_t(all.size()));
    EXPECT_EQ(loopback_receive_n(line, all.size()), all);
    for (unsigned char c : std::string("to the port\r\xFF")) line.transmit(c);
    EXPECT_EQ(read_pty(master, 13), std::string("to the port\r\xFF"));
    // The far end of the port goes: ser2net closes the connection, a hang-up, no reason given.
    close(master);
    EXPECT_EQ(loopback_receive_n(line, 1), "");
    EXPECT_TRUE(line.lost());
    EXPECT_EQ(line.lost_reason(), nullptr);
}

// The two runs go side by side, each through a ser2net of its own; each is then checked in turn.
TEST(RemotePort, AWholeRunThroughSer2netAndAHostThatHangsUpHalfWay) {
    if (ser2net_path().empty()) GTEST_SKIP() << "ser2net is not installed (Debian package ser2net)";
    const HostScript script = hostscript_build(120);
    struct Run {
        bool hang_up = false;
        E2eTempDir dir;
        std::string run = dir.sub("run"), expect = dir.sub("expect");
        E2eHostSim host;
        Ser2net ser2net;
        E2eProcess varnox;
    };
    std::vector<std::unique_ptr<Run>> runs;
    for (const bool hang_up : {false, true}) {
        SCOPED_TRACE(hang_up ? "hanging up in the sector report" : "the whole conversation");
        Run& r = *runs.emplace_back(std::make_unique<Run>());
        r.hang_up = hang_up;
        std::vector<std::string> args = {"--once", "--expect", r.expect, "DATA"};
        if (hang_up) args = {"--hangup-in", "sector", "--expect", r.expect, "DATA"};
        ASSERT_TRUE(r.host.start(e2e_binary("hostsim"), r.dir.path(), args));
        ASSERT_TRUE(r.ser2net.start(r.dir.path(), r.host.pty(), "115200n81"));
        ASSERT_TRUE(e2e_write_config(r.run, 1, 4));
        ASSERT_TRUE(r.varnox.start(e2e_varnox_spawn(e2e_binary("varnox"), r.run, {"data"},
                                                    "telnet:127.0.0.1:" + std::to_string(r.ser2net.port()))));
    }
    for (const std::unique_ptr<Run>& each : runs) {
        Run& r = *each;
        SCOPED_TRACE(r.hang_up ? "hanging up in the sector report" : "the whole conversation");
        ASSERT_TRUE(r.varnox.wait(RUN_TIMEOUT_MS)) << "the host received " << r.host.received().size() << " bytes";
        const std::string& err = r.varnox.err();
        if (!r.hang_up) {
            EXPECT_EQ(r.varnox.exit_status(), 0) << err;
            EXPECT_EQ(e2e_split_capture_ends(err).rest, "");
            e2e_expect_files(r.run, r.expect, "DATA");
            EXPECT_TRUE(r.host.stop());
            EXPECT_EQ(r.host.received(), conversation_sent(script));
            continue;
        }
        EXPECT_EQ(r.varnox.exit_status(), 3) << err;
        EXPECT_EQ(err.rfind("varnox: the line was lost (the host or the modem hung up) in the sector capture; DATA.SCT holds ",
                            0),
                  0u)
            << err;
        EXPECT_EQ(e2e_read_file(r.run + "/DATA.SCT"), e2e_read_file(r.expect + "/DATA.SCT"));
    }
}

}  // namespace
