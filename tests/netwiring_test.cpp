// The COM ports' wiring to network hosts and the log-in flags: which values are taken, which
// ports get the log-in terminal or the log-in command, and what the program is told about a
// host that cannot be reached.
#include <pty.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pc/comport.h"
#include "pc/linux/wiring.h"
#include "pc/linux/common/shown.h"
#include "pc/power.h"
#include "tests/support/ttyport.h"

namespace {

TEST(NetWiring, ValuesTakenWithTheirLogInFlagAndRefusals) {
    struct Row {
        int16_t port;
        const char* value;
        bool ok;
        bool network;
        int16_t irq_line;
        int login;
    };
    const Row rows[] = {
        {1, "tcp:host.example:4000", true, true, 4, -1},
        {2, "telnet:10.0.0.1", true, true, 3, -1},   // the port's own IRQ unless told
        {2, "telnet:[::1]:2323,irq=4,baud=2400,nologin", true, true, 4, 0},
        {1, "/dev/ttyUSB0,login", true, false, 4, 1},
        {1, "/dev/ttyUSB0,nologin,irq=3", true, false, 3, 0},
        {1, "/dev/ttyUSB0,irq=3,login", true, false, 3, 1},
        {1, "/dev/ttyUSB0,login,nologin", false, false, 0, 0},
        {1, "/dev/ttyUSB0,login,login", false, false, 0, 0},
        {1, "/dev/ttyUSB0,baud=2400", false, false, 0, 0},   // a tty keeps the speed it has
        {1, "tcp:host.example", false, true, 0, 0},
        {1, "telnet:h,login,bogus", false, true, 0, 0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.value);
        ComWiring w;
        std::string problem;
        ASSERT_EQ(pc_wiring_parse(r.port, r.value, &w, &problem), r.ok) << problem;
        if (!r.ok) {
            const std::string prefix = "VARNOX_COM" + std::to_string(r.port) + " value \"" + r.value + "\" is malformed: ";
            EXPECT_EQ(problem.rfind(prefix, 0), 0u) << problem;
            EXPECT_NE(problem.find(r.network ? "tcp:HOST:PORT" : ",login ,nologin"), std::string::npos) << problem;
            continue;
        }
        EXPECT_EQ(w.network, r.network);
        EXPECT_EQ(w.irq_line, r.irq_line);
        EXPECT_EQ(w.login, r.login);
        EXPECT_EQ(w.device.empty(), r.network);
    }
}

// What a refusal shows of a value: escaped (nothing in it reaches the terminal as a control
// byte) and cut, for the network and the tty forms alike.
TEST(NetWiring, RefusalsShowTheValueEscapedAndCut) {
    std::string repeated = "telnet:h";
    for (int i = 0; i < 16000; ++i) repeated += ",irq=4";
    const std::string long_path = "/dev/" + std::string(100000, 'x') + ",bogus";
    const struct {
        const char* name;
        std::string value;
        std::string shown;   // between the quotes
    } rows[] = {
        {"a repeated option, sixteen thousand times", repeated, "telnet:h" + std::string(",irq=4,irq=4,irq=4,irq=4,irq=4,irq=4,irq=4,irq=4,irq=4,irq=4,irq=4,irq=4") + "..."},
        {"an OSC title and colours in a tcp value", "tcp:\x1B]0;owned\x07\x1B[31m:23",
         "tcp:\\x1B]0;owned\\x07\\x1B[31m:23"},
        {"non-ASCII in a telnet value", "telnet:h\xC3\xA9,irq=5", "telnet:h\\xC3\\xA9,irq=5"},
        {"control bytes in a tty value", "/dev/tty\x1B[2J,login,login", "/dev/tty\\x1B[2J,login,login"},
        {"a 100 KB tty value", long_path, "/dev/" + std::string(75, 'x') + "..."},
        {"a 100 KB host name", "tcp:" + std::string(100000, 'h') + ":23", "tcp:" + std::string(76, 'h') + "..."},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        ComWiring w;
        std::string problem;
        ASSERT_FALSE(pc_wiring_parse(1, r.value.c_str(), &w, &problem));
        EXPECT_EQ(problem.rfind("VARNOX_COM1 value \"" + r.shown + "\" is malformed: ", 0), 0u) << problem;
        EXPECT_LT(problem.size(), 400u);
        for (unsigned char c : problem) ASSERT_TRUE(c >= 0x20 && c < 0x7F) << problem;
    }
    // Cut between whole escapes, never inside one.
    EXPECT_EQ(shown_text(std::string(78, 'a') + "\x01" + "b"), std::string(78, 'a') + "...");
    EXPECT_EQ(shown_text(std::string(80, 'a')), std::string(80, 'a'));
    EXPECT_EQ(shown_text("\x7F\\"), "\\x7F\\");
    // A device path is shown whole, and no byte of it (an 8-bit CSI, an escape) reaches the
    // terminal as itself.
    const std::string deep = "/dev/serial/by-path/" + std::string(200, 'p');
    EXPECT_EQ(shown_path(deep), deep);
    EXPECT_EQ(shown_path("/dev/tty\x9B" "2J\x1B]0;x\x07"), "/dev/tty\\x9B2J\\x1B]0;x\\x07");
}

class LogInPorts : public ::testing::Test {
protected:
    void SetUp() override {
        pc_reset();
        for (auto& p : ptys_) ASSERT_EQ(openpty(&p.master, &p.slave, nullptr, nullptr, nullptr), 0);
    }
    void TearDown() override {
        com_wirings_clear();
        for (auto& p : ptys_) {
            close(p.master);
            close(p.slave);
        }
    }
    std::string slave(int i) const { return ttyname(ptys_[i].slave); }
    void wire(const std::vector<const char*>& values) { com_wirings_set(values); }
    struct Pty {
        int master = -1, slave = -1;
    } ptys_[2];
};

TEST_F(LogInPorts, NetworkLinesAndLoginTtysGetTheTerminalEveryWiredLineButNologinTheCommand) {
    const std::string tty_login = slave(0) + ",login", tty_plain = slave(1);
    wire({"tcp:127.0.0.1:1", "telnet:127.0.0.1,nologin", tty_login.c_str(), tty_plain.c_str()});
    const struct {
        int16_t port;
        bool terminal, command;
    } rows[] = {{1, true, true}, {2, false, false}, {3, true, true}, {4, false, true}};
    for (const auto& r : rows) {
        EXPECT_EQ(pc_com_asks_for_login(r.port), r.terminal) << r.port;
        EXPECT_EQ(pc_com_takes_login_command(r.port), r.command) << r.port;
        EXPECT_EQ(pc_line_taken(r.port), 0) << "nothing is opened by the wiring";
    }
    // A port wired by default, not in the environment, is never logged in to.
    wire({nullptr, nullptr, nullptr, nullptr});
    for (int16_t port = 1; port <= 4; ++port) {
        EXPECT_FALSE(pc_com_asks_for_login(port));
        EXPECT_FALSE(pc_com_takes_login_command(port));
    }
}

TEST_F(LogInPorts, AHostThatCannotBeReachedForTheLogInLeavesThePortWithoutACard) {
    wire({"tcp:127.0.0.1:1", nullptr, nullptr, nullptr});
    EXPECT_EQ(pc_com_problem(1), nullptr);   // plugged in; not yet tried
    EXPECT_STREQ(pc_com_device(1), "tcp:127.0.0.1:1");
    EXPECT_EQ(pc_com_irq_hint(1, 3), "VARNOX_COM1=tcp:127.0.0.1:1,irq=3");
    pc_com_unreachable(1, "cannot connect to 127.0.0.1 port 1: Connection refused", LineError::REFUSED);
    EXPECT_EQ(pc_line(1), nullptr);
    EXPECT_EQ(pc_com_irq_line(1), 0);
    // Told as a host that cannot be reached, without a hint to wire it otherwise.
    EXPECT_STREQ(pc_com_problem(1), "is wired to a host that cannot be reached (cannot connect to 127.0.0.1 port 1: "
                                    "Connection refused)");
    EXPECT_FALSE(pc_com_asks_for_login(1));
}

}  // namespace
