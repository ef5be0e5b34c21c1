// The configuration file: taking the port over with its settings at the start and giving it
// back at the end, against the real driver on the test line and real files on disk.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "config/config.h"
#include "pc/keyboard.h"
#include "pc/platform.h"
#include "pc/testline.h"
#include "pc/video.h"
#include "serial/com.h"
#include "tests/support/configtest.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Handlers that stood on the two vectors before the run; different bodies keep them apart.
int old_irq3_calls = 0;
int old_irq4_calls = 0;
void old_irq3_handler(void) { ++old_irq3_calls; }
void old_irq4_handler(void) { old_irq4_calls += 2; }

// On a PC the IRQs 0 to 7 arrive on vectors 0x08 to 0x0F, so IRQ 3 is 0x08 + 3 = 0x0B and IRQ 4 is
// 0x0C. Any value other than 3 is answered as if it were 4.
int16_t vector_of(int16_t irq) { return irq == 3 ? 0x0B : 0x0C; }
pc_handler old_handler(int16_t irq) { return irq == 3 ? old_irq3_handler : old_irq4_handler; }
// The bit of this IRQ in the interrupt controller's mask at port 0x21, where a set bit blocks it:
// 0x08 for IRQ 3, 0x10 for IRQ 4, 0x18 for the two together.
uint8_t mask_bit(int16_t irq) { return static_cast<uint8_t>(1u << irq); }
// Base + 1 is the UART's interrupt enable register only while the divisor latch bit is clear;
// otherwise the same address reads the high byte of the baud divisor.
uint8_t ier(uint16_t base) { return pc_inportb(base + 1); }
uint8_t mcr(uint16_t base) { return pc_inportb(base + 4); }

// A blank cell is a space (0x20) under attribute 0x07, so a space left behind in another colour
// counts as not blank too.
bool screen_is_blank() {
    for (int i = 0; i < VIDEO_CELLS; ++i)
        if (pc_video_read(i) != 0x0720) return false;
    return true;
}

class ConfigFileTest : public ConfigTest {
protected:
    // The old handlers go in after the base class has set up, so nothing it does to the vectors
    // can replace them. From here a vector holding com_isr was taken, and one holding its old
    // handler was given back or never touched.
    void SetUp() override {
        ConfigTest::SetUp();
        pc_setvect(0x0B, old_irq3_handler);
        pc_setvect(0x0C, old_irq4_handler);
    }

    // After the port was given back on `irq`: masked, UART interrupt off, line kept, the old
    // handlers on both vectors.
    static void expect_given_back(uint16_t base) {
        EXPECT_EQ(config_port_taken(), 0);
        EXPECT_EQ(pc_getvect(0x0B), old_irq3_handler);
        EXPECT_EQ(pc_getvect(0x0C), old_irq4_handler);
        // Both IRQs must be masked again, not only the one the port used.
        EXPECT_EQ(pc_inportb(0x21) & 0x18, 0x18);
        EXPECT_EQ(ier(base), 0x00);
        EXPECT_EQ(mcr(base), 0x03) << "DTR and RTS stay on, OUT2 off";
    }
};

// One configuration file and the port it must lead to. The file is two 16-bit words, low byte
// first: the COM port, then the IRQ, so 02 00 03 00 is COM2 on IRQ 3.
struct TakeOver {
    const char* name;
    Bytes file;
    int16_t port, irq;
    uint16_t base;
};

// GoogleTest finds this by the type's namespace and prints the case by name in its messages;
// without it, it would dump the bytes of the struct.
void PrintTo(const TakeOver& p, std::ostream* os) { *os << p.name; }

class ConfigTakeOverTest : public ConfigFileTest, public ::testing::WithParamInterface<TakeOver> {};

TEST_P(ConfigTakeOverTest, TakesThePortWithTheFileSettingsAndGivesItBack) {
    const TakeOver& t = GetParam();
    TestLine* line = pc_wire_test_line(t.port, t.irq);
    write_bytes("varnox2.cfg", t.file);

    config_open_port();
    EXPECT_EQ(config_port_taken(), 1);
    EXPECT_EQ(config_open_port_number(), t.port);
    EXPECT_EQ(config_open_irq(), t.irq);
    EXPECT_EQ(com_base, t.base);
    EXPECT_EQ(pc_getvect(vector_of(t.irq)), com_isr);
    // 7 - irq turns 3 into 4 and 4 into 3, which names the IRQ the port does not use.
    EXPECT_EQ(pc_getvect(vector_of(7 - t.irq)), old_handler(7 - t.irq)) << "the other IRQ's vector is left alone";
    // For a port on IRQ 3 the masked value must be 0x10: bit 3 cleared to let its interrupts in,
    // bit 4 still set.
    EXPECT_EQ(pc_inportb(0x21) & 0x18, mask_bit(7 - t.irq)) << "only the port's IRQ is unmasked";
    EXPECT_EQ(ier(t.base), 0x01);
    EXPECT_EQ(mcr(t.base), 0x0B) << "DTR, RTS and OUT2";
    testline_inject_str(line, "Z");
    int16_t got = -1;
    // com_getc gives -1 while the ring is empty, so it is polled until the byte has come in. The
    // bound makes a broken interrupt path fail the test instead of hanging it.
    for (int i = 0; i < 2000 && got == -1; ++i) got = com_getc();
    EXPECT_EQ(got, 'Z') << "a byte from the line reaches the ring through the IRQ";

    config_close_port();
    expect_given_back(t.base);
    EXPECT_EQ(read_bytes("varnox2.cfg"), t.file) << "the program never rewrites a file it could read";
}

// COM2 and COM4 share IRQ 3 but differ in base address, so the base has to come from the port
// number. The seven-byte file shows that bytes after the fourth are neither refused nor dropped
// from the file. The names become part of the test names and may hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Files, ConfigTakeOverTest,
    ::testing::Values(TakeOver{"Com2Irq3", {0x02, 0x00, 0x03, 0x00}, 2, 3, 0x2F8},
                      TakeOver{"Com1Irq4WithBytesAfterTheFourth", {0x01, 0x00, 0x04, 0x00, 0xFF, 0x07, 0x09}, 1, 4,
                               0x3F8},
                      TakeOver{"Com4Irq3", {0x04, 0x00, 0x03, 0x00}, 4, 3, 0x2E8}),
    [](const ::testing::TestParamInfo<TakeOver>& info) { return std::string(info.param.name); });

// What happens to the file while the run goes on.
struct Change {
    const char* name;
    std::function<void()> apply;
};

void PrintTo(const Change& p, std::ostream* os) { *os << p.name; }

class ConfigEndOfRunTest : public ConfigFileTest, public ::testing::WithParamInterface<Change> {};

TEST_P(ConfigEndOfRunTest, GivesThePortBackOnTheIrqItWasTakenOn) {
    pc_wire_test_line(2, 3);
    write_bytes("varnox2.cfg", {0x02, 0x00, 0x03, 0x00});
    config_open_port();
    // Without this the test could pass for nothing: had the port never been taken, the old
    // handlers would still be in place at the end.
    ASSERT_EQ(pc_getvect(0x0B), com_isr);

    // The change falls between taking and giving back, so the closing has to go by what was taken.
    // In the NowIrq4 case, going by the file would restore vector 0x0C and leave com_isr on 0x0B.
    GetParam().apply();
    config_close_port();
    expect_given_back(0x2F8);
}

INSTANTIATE_TEST_SUITE_P(
    Changes, ConfigEndOfRunTest,
    ::testing::Values(Change{"Unchanged", [] {}}, Change{"Removed", [] { std::remove("varnox2.cfg"); }},
                      Change{"CutShort", [] { write_bytes("varnox2.cfg", {0x02, 0x00, 0x04}); }},
                      Change{"NowIrq4", [] { write_bytes("varnox2.cfg", {0x02, 0x00, 0x04, 0x00}); }},
                      Change{"NowUnusable", [] { write_bytes("varnox2.cfg", {0x07, 0x00, 0x05, 0x00}); }},
                      Change{"NowADirectory",
                             [] {
                                 // The file has to go first, because mkdir fails on a name that
                                 // exists.
                                 std::remove("varnox2.cfg");
                                 mkdir("varnox2.cfg", 0755);
                             }}),
    [](const ::testing::TestParamInfo<Change>& info) { return std::string(info.param.name); });

// No complete file at the start: the set-up screen asks, and the port is taken with what it
// wrote.
struct Incomplete {
    const char* name;
    // Tells a missing file from an empty one, since `file` has no bytes in either case.
    bool exists;
    Bytes file;
};

void PrintTo(const Incomplete& p, std::ostream* os) { *os << p.name; }

class ConfigIncompleteTest : public ConfigFileTest, public ::testing::WithParamInterface<Incomplete> {};

TEST_P(ConfigIncompleteTest, RunsTheSetUpScreenAndTakesThePortItWrote) {
    const Incomplete& c = GetParam();
    pc_wire_test_line(2, 3);
    if (c.exists) write_bytes("varnox2.cfg", c.file);
    // Answers port 2 and IRQ 3, each ended by Enter, then a last space. The partial files start
    // with port 1, so the 2 expected in the finished file can only come from these keys.
    KeyTypist typist({{nullptr, "2\r3\r "}});
    RunOutcome outcome = run(config_open_port);
    typist.finish();

    EXPECT_EQ(outcome.exit_status, -1) << outcome.message;
    EXPECT_EQ(outcome.abort_reason, 0) << "the screen waited for a key after the last one";
    EXPECT_EQ(read_bytes("varnox2.cfg"), (Bytes{0x02, 0x00, 0x03, 0x00}));
    EXPECT_EQ(config_port_taken(), 1);
    EXPECT_EQ(config_open_irq(), 3);
    EXPECT_EQ(com_base, 0x2F8);
    EXPECT_EQ(pc_getvect(0x0B), com_isr);
    EXPECT_TRUE(screen_is_blank()) << "the set-up screen leaves the screen as it found it";
}

INSTANTIATE_TEST_SUITE_P(Files, ConfigIncompleteTest,
                         ::testing::Values(Incomplete{"Missing", false, {}}, Incomplete{"Empty", true, {}},
                                           Incomplete{"OneByte", true, {0x01}},
                                           Incomplete{"ThreeBytes", true, {0x01, 0x00, 0x04}}),
                         [](const ::testing::TestParamInfo<Incomplete>& info) { return std::string(info.param.name); });

// Settings the driver cannot work with are refused before anything is touched.
struct Unusable {
    const char* name;
    Bytes file;
    // The part of the message that names the values, read as signed 16-bit words: FF FF is -1, and
    // 01 01 is 1 + 256 = 257.
    const char* values;
};

void PrintTo(const Unusable& p, std::ostream* os) { *os << p.name; }

class ConfigUnusableTest : public ConfigFileTest, public ::testing::WithParamInterface<Unusable> {};

TEST_P(ConfigUnusableTest, EndsTheRunNamingTheValuesWithoutTouchingAPort) {
    const Unusable& u = GetParam();
    // Both ports get a line, so that a wrong take-over of either would show in the registers
    // compared below.
    pc_wire_test_line(1, 4);
    pc_wire_test_line(2, 3);
    write_bytes("varnox2.cfg", u.file);
    // Taken before the run, because the test is that nothing changes, whatever values the set-up
    // left there.
    uint8_t mask = pc_inportb(0x21), mcr1 = mcr(0x3F8), mcr2 = mcr(0x2F8);

    RunOutcome outcome = run(config_open_port);
    EXPECT_EQ(outcome.exit_status, 2);
    EXPECT_EQ(outcome.message, std::string("varnox: varnox2.cfg holds ") + u.values +
                                   ", which Varnox cannot use (COM port 1 to 4, IRQ 3 or 4); delete varnox2.cfg "
                                   "and run Varnox again in a terminal to redo the set-up\n");
    EXPECT_EQ(config_port_taken(), 0);
    EXPECT_EQ(pc_getvect(0x0B), old_irq3_handler);
    EXPECT_EQ(pc_getvect(0x0C), old_irq4_handler);
    EXPECT_EQ(pc_inportb(0x21), mask);
    EXPECT_EQ(mcr(0x3F8), mcr1);
    EXPECT_EQ(mcr(0x2F8), mcr2);
    EXPECT_TRUE(screen_is_blank()) << "no set-up screen for a file that is there";
}

// The high-byte cases have a low byte that would pass alone: 03 01 is IRQ 259, and a check of the
// low byte only would accept it as IRQ 3.
INSTANTIATE_TEST_SUITE_P(
    Files, ConfigUnusableTest,
    ::testing::Values(Unusable{"PortZero", {0x00, 0x00, 0x03, 0x00}, "COM port 0 and IRQ 3"},
                      Unusable{"PortFive", {0x05, 0x00, 0x04, 0x00}, "COM port 5 and IRQ 4"},
                      Unusable{"PortMinusOne", {0xFF, 0xFF, 0x03, 0x00}, "COM port -1 and IRQ 3"},
                      Unusable{"PortHighByte", {0x01, 0x01, 0x04, 0x00}, "COM port 257 and IRQ 4"},
                      Unusable{"IrqTwo", {0x02, 0x00, 0x02, 0x00}, "COM port 2 and IRQ 2"},
                      Unusable{"IrqFive", {0x01, 0x00, 0x05, 0x00}, "COM port 1 and IRQ 5"},
                      Unusable{"IrqHighByte", {0x02, 0x00, 0x03, 0x01}, "COM port 2 and IRQ 259"}),
    [](const ::testing::TestParamInfo<Unusable>& info) { return std::string(info.param.name); });

// Something other than a plain file of that name: refused at once as what it is, never waited
// on (a FIFO would block the open until a writer came) and never taken for a missing file.
TEST_F(ConfigFileTest, SomethingOtherThanAFileEndsTheRunInsteadOfAskingForEver) {
    const struct {
        // Also quoted in the expected message, so it must match the program's wording to the
        // letter.
        const char* what;
        // Makes the thing under the configuration file's name and returns 0 on success, as the
        // system calls do. The device is reached through a symbolic link, which needs no root
        // rights, unlike making a device node.
        int (*make)();
    } cases[] = {
        {"a directory", [] { return mkdir("varnox2.cfg", 0755); }},
        {"a FIFO (named pipe)", [] { return mkfifo("varnox2.cfg", 0644); }},
        {"a character device", [] { return symlink("/dev/zero", "varnox2.cfg"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(c.make(), 0);
        RunOutcome outcome = run(config_open_port);
        EXPECT_EQ(outcome.exit_status, 2);
        EXPECT_EQ(outcome.message, std::string("varnox: cannot read varnox2.cfg: it is ") + c.what +
                                       ", not a file; remove it and run Varnox again in a terminal to "
                                       "redo the set-up\n");
        EXPECT_TRUE(screen_is_blank());
        EXPECT_EQ(config_port_taken(), 0);
        // Frees the name for the next case. This removes an empty directory as well as a FIFO, and
        // of a symbolic link only the link, not /dev/zero.
        std::filesystem::remove("varnox2.cfg");
    }
}

// Root reads every file: as root the run is made as nobody (effective IDs only, given back
// after), for whom the permissions count.
TEST_F(ConfigFileTest, AFileWithoutReadPermissionEndsTheRun) {
    write_bytes("varnox2.cfg", {0x02, 0x00, 0x03, 0x00});
    ASSERT_EQ(chmod("varnox2.cfg", 0), 0);
    const bool as_nobody = geteuid() == 0;
    if (as_nobody) {
        ASSERT_EQ(chmod(".", 0755), 0);   // nobody may look into the directory, not read the file
        // The group changes before the user: once the effective user is no longer root, the
        // process may not switch to an arbitrary group.
        ASSERT_EQ(setegid(65534), 0);
        ASSERT_EQ(seteuid(65534), 0);
    }
    RunOutcome outcome = run(config_open_port);
    if (as_nobody) {
        // The reverse order on the way back. The real user ID is still root's, which allows this
        // call. The IDs are restored before the outcome is checked, so a failed check cannot leave
        // the process as nobody.
        ASSERT_EQ(seteuid(0), 0);
        ASSERT_EQ(setegid(0), 0);
    }
    EXPECT_EQ(outcome.exit_status, 2);
    EXPECT_NE(outcome.message.find("cannot read varnox2.cfg: Permission denied"), std::string::npos)
        << outcome.message;
}

// Headless, the run says how to make the file; the command it gives makes one that works.
TEST_F(ConfigFileTest, WithoutATerminalTheRunSaysHowToWriteTheFile) {
    pc_wire_test_line(1, 4);
    // The file is missing here as in the set-up screen's test; with no keyboard present the run
    // must end with a message instead of asking.
    pc_keyboard_set_present(0);
    RunOutcome outcome = run(config_open_port);
    EXPECT_EQ(outcome.exit_status, 2);
    // rfind with position 0 looks only at the start of the message, so 0 means that it begins with
    // this text.
    EXPECT_EQ(outcome.message.rfind("varnox: varnox2.cfg is missing (or shorter than 4 bytes) and there is no "
                                    "terminal to ask for the COM port and IRQ: run Varnox once in a terminal",
                                    0),
              0u)
        << outcome.message;
    EXPECT_TRUE(screen_is_blank());
    // The refused run must not leave a file behind; the one read further down is then the work of
    // the command alone.
    EXPECT_EQ(access("varnox2.cfg", F_OK), -1);

    // The command is cut out of the message itself, between "e.g. " (five characters, hence the +
    // 5) and the words after it. Both marks must be found first, as npos would make nonsense of
    // the substring arithmetic.
    size_t from = outcome.message.find("e.g. "), to = outcome.message.find(" for COM1 on IRQ 4");
    ASSERT_NE(from, std::string::npos);
    ASSERT_NE(to, std::string::npos);
    std::string command = outcome.message.substr(from + 5, to - from - 5);
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    EXPECT_EQ(read_bytes("varnox2.cfg"), (Bytes{0x01, 0x00, 0x04, 0x00}));
    // The keyboard is still absent, so this succeeds only because the file is now complete and
    // nothing has to be asked.
    config_open_port();
    EXPECT_EQ(com_base, 0x3F8);
    EXPECT_EQ(pc_getvect(0x0C), com_isr);
}

}  // namespace
