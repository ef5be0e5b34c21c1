// The COM ports' wiring to a command: which values are taken (the command verbatim after the
// first colon, the options before it), which are refused and how a refusal shows them, and
// which ports get the log-in terminal, the log-in command and the IRQ hint.
#include <stdlib.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pc/comport.h"
#include "pc/linux/wiring.h"
#include "pc/power.h"
#include "tests/support/ttyport.h"

namespace {

// Checks command wirings at two levels. The first two tests hand one value at a time to
// pc_wiring_parse, with a fresh ComWiring and problem string for each row, so rows cannot affect
// one another. The ExecPorts tests install a list of values for the ports and then query them by
// port number through the pc_com_ functions; that state outlives a test body, so the fixture
// resets before and clears after.
TEST(ExecWiring, TheCommandIsAllAfterTheFirstColonAndTheOptionsComeBeforeIt) {
    struct Row {
        const char* value;
        const char* command;
        int16_t irq_line;
        long baud;
        // Three-valued: 1 for login, 0 for nologin, -1 when neither option was given, so the
        // default stays open at this stage.
        int login;
    };
    // In the nologin row the first colon is the one before telnet, so the colon inside the quotes
    // stays in the command, and the quotes themselves are kept.
    const Row rows[] = {
        {"exec:ssh -tt bbs.example.net", "ssh -tt bbs.example.net", 4, 115200, -1},
        {"exec:ssh -o 'ProxyCommand=nc -X 5 -x a:1080 %h %p' h,irq=3", "ssh -o 'ProxyCommand=nc -X 5 -x a:1080 %h %p' h,irq=3",
         4, 115200, -1},   // what follows the colon is the command's, ",irq=3" too
        {"exec,irq=3,baud=9600,nologin:telnet \"a:b\"", "telnet \"a:b\"", 3, 9600, 0},
        {"exec,login:exec:x", "exec:x", 4, 115200, 1},
        {"exec:  x", "  x", 4, 115200, -1},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.value);
        ComWiring w;
        std::string problem;
        // An ASSERT, because after a refusal the field checks below would say nothing useful.
        ASSERT_TRUE(pc_wiring_parse(1, r.value, &w, &problem)) << problem;
        EXPECT_TRUE(w.command);
        EXPECT_FALSE(w.network);
        EXPECT_TRUE(w.device.empty());
        EXPECT_EQ(w.exec.command, r.command);
        EXPECT_EQ(w.irq_line, r.irq_line);
        EXPECT_EQ(w.exec.baud, r.baud);
        EXPECT_EQ(w.login, r.login);
    }
}

TEST(ExecWiring, RefusalsSayWhatIsWrongAndShowTheValueEscaped) {
    const struct {
        const char* value;
        // Only a fragment of the message; the opening words shared by the rows are checked
        // separately.
        const char* why;
    } rows[] = {
        {"exec:", "no command"},
        {"exec: \t", "no command"},
        {"exec,irq=3", "expected exec:COMMAND"},   // no colon: no command
        {"exec,irq=5:x", "unknown option \"irq=5\""},
        {"exec,baud=20:x", "baud=N takes a rate from 50 to 115200"},
        {"exec,baud=9600,baud=9600:x", "\"baud=9600\" repeats an option"},
        {"exec,login,nologin:x", "repeats an option; each is given at most once (login or nologin)"},
        {"exec,:x", "unknown option \"\""},
        {"exec,irq=3,\x1b[2J:x", "unknown option \"\\x1B[2J\""},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.value);
        ComWiring w;
        std::string problem;
        ASSERT_FALSE(pc_wiring_parse(2, r.value, &w, &problem));
        // With a start position of 0, rfind can match only at the very beginning, so this is a
        // prefix test. COM2 comes from the port number passed above.
        EXPECT_EQ(problem.rfind("VARNOX_COM2 value \"", 0), 0u) << problem;
        EXPECT_NE(problem.find(" is malformed: "), std::string::npos) << problem;
        EXPECT_NE(problem.find(r.why), std::string::npos) << problem;
        EXPECT_EQ(problem.find('\x1b'), std::string::npos) << problem;
    }
}

class ExecPorts : public ::testing::Test {
protected:
    void SetUp() override { pc_reset(); }
    void TearDown() override {
        com_wirings_clear();
    }
    // Values go by position: the first is COM1's, and nullptr stands for a port given none.
    void wire(const std::vector<const char*>& values) { com_wirings_set(values); }
};

TEST_F(ExecPorts, ACommandGetsTheLogInLikeAHostAndIsStartedOnlyWhenTakenOver) {
    wire({"exec:ssh -tt h", "exec,nologin:ssh -tt h", "exec,irq=3,login:x", nullptr});
    const struct {
        int16_t port;
        // Port 1 names no login option yet expects the same as port 3 with login; only nologin
        // turns both off.
        bool terminal, command;
    } rows[] = {{1, true, true}, {2, false, false}, {3, true, true}};
    for (const auto& r : rows) {
        EXPECT_EQ(pc_com_asks_for_login(r.port), r.terminal) << r.port;
        EXPECT_EQ(pc_com_takes_login_command(r.port), r.command) << r.port;
        EXPECT_EQ(pc_line_taken(r.port), 0) << "nothing is started by the wiring";
    }
    EXPECT_STREQ(pc_com_device(1), "exec:ssh -tt h");
    // The IRQ is given among the options, before the command.
    EXPECT_EQ(pc_com_irq_hint(3, 4), "VARNOX_COM3=exec,irq=4:x");
    // The failure is reported by hand, so no command has to run; the reason given here reappears
    // in parentheses in the port's problem text.
    pc_com_unreachable(1, "exit status 127: \"ssh\" was not found", LineError::MISSING);
    EXPECT_STREQ(pc_com_problem(1), "is wired to a command that cannot be run (exit status 127: \"ssh\" was not found)");
}

}  // namespace
