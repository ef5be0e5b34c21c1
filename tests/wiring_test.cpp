// COM ports wired to real ttys: what each wiring value means, the ports a machine has with
// them, and that a port's device is opened only at its take-over and then refuses a second user.
#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pc/comport.h"
#include "pc/linux/wiring.h"
#include "serial/com.h"
#include "tests/support/ttyport.h"

namespace {

constexpr uint16_t COM1 = 0x3F8;

class WiringTest : public TtyPortTest {};

TEST(ComWiringParse, ValuesAndRefusals) {
    struct Row {
        int16_t port;
        const char* value;
        const char* device;   // nullptr: refused as malformed
        int16_t irq_line;
    };
    const Row rows[] = {
        {1, nullptr, "/dev/ttyS0", 4},
        {2, nullptr, "/dev/ttyS1", 3},
        {3, nullptr, "/dev/ttyS2", 4},
        {4, nullptr, "/dev/ttyS3", 3},
        {2, "/dev/ttyUSB0", "/dev/ttyUSB0", 3},
        {1, "/dev/ttyUSB0,irq=3", "/dev/ttyUSB0", 3},
        {2, "/dev/pts/7,irq=4", "/dev/pts/7", 4},
        {1, "", nullptr, 0},
        {1, ",irq=3", nullptr, 0},
        {1, "/dev/ttyS0,", nullptr, 0},
        {1, "/dev/ttyS0,irq=", nullptr, 0},
        {1, "/dev/ttyS0,irq=5", nullptr, 0},
        {1, "/dev/ttyS0,irq=03", nullptr, 0},
        {1, "/dev/ttyS0,IRQ=3", nullptr, 0},
        {1, "/dev/ttyS0,baud=9600", nullptr, 0},
        {1, "/dev/ttyS0,irq=3,irq=4", nullptr, 0},
    };
    for (const Row& r : rows) {
        ComWiring wiring;
        wiring.device = "unchanged";
        wiring.irq_line = -1;
        std::string problem;
        const bool ok = pc_wiring_parse(r.port, r.value, &wiring, &problem);
        const std::string shown = r.value ? r.value : "(unset)";
        if (r.device) {
            EXPECT_TRUE(ok) << shown;
            EXPECT_EQ(wiring.device, r.device) << shown;
            EXPECT_EQ(wiring.irq_line, r.irq_line) << shown;
        } else {
            EXPECT_FALSE(ok) << shown;
            EXPECT_EQ(problem, "VARNOX_COM1 value \"" + std::string(r.value) +
                                   "\" is malformed: expected PATH, then any of ,irq=3|4 ,login ,nologin");
        }
    }
    ComWiring wiring;
    std::string problem;
    EXPECT_FALSE(pc_wiring_parse(2, "x\x1b[2J,irq=9", &wiring, &problem));
    EXPECT_EQ(problem, "VARNOX_COM2 value \"x\\x1B[2J,irq=9\" is malformed: expected PATH, then any of ,irq=3|4 ,login ,nologin");
}

TEST_F(WiringTest, PortsWithoutAUsableDeviceHaveNoBaseAddressAndAReason) {
    wire({"/nonexistent/ttyUSB0", "/dev/null", pty_.slave() + ",irq=3", pty_.slave()});
    struct Row {
        int16_t port;
        uint16_t address;
        std::string problem;   // empty: it has its base address
    };
    const Row rows[] = {
        {1, 0, "has no device: /nonexistent/ttyUSB0: No such file or directory (wire it with VARNOX_COM1=PATH)"},
        {2, 0x2F8, ""},   // a character device: plugged in, but nothing is opened yet
        {3, 0x3E8, ""},
        {4, 0, "has no device: " + pty_.slave() + " is already wired to COM3 (wire it with VARNOX_COM4=PATH)"},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(com_port_address(r.port), r.address) << r.port;
        const char* problem = pc_com_problem(r.port);
        EXPECT_EQ(problem ? std::string(problem) : std::string(), r.problem) << r.port;
    }
    EXPECT_STREQ(pc_com_device(2), "/dev/null");
    EXPECT_EQ(pc_com_device(3), pty_.slave());
    // Taking the port over opens the device, and only then is it found not to be a tty.
    EXPECT_EQ(pc_line_take_over(2), 0);
    EXPECT_STREQ(pc_com_problem(2), "has no device: /dev/null is not a tty (wire it with VARNOX_COM2=PATH)");
    EXPECT_EQ(pc_line_error(2), LineError::NOT_A_TTY);
    EXPECT_EQ(pc_line_take_over(3), 1);
    EXPECT_EQ(pc_com_problem(3), nullptr);

    wire({"/dev/ttyS0,irq=7", pty_.slave(), "", ""});
    EXPECT_EQ(com_port_address(1), 0);
    EXPECT_STREQ(pc_com_problem(1), "has no device: VARNOX_COM1 value \"/dev/ttyS0,irq=7\" is malformed: "
                                    "expected PATH, then any of ,irq=3|4 ,login ,nologin (wire it with VARNOX_COM1=PATH)");
    EXPECT_EQ(com_port_address(2), 0x2F8);
    EXPECT_EQ(pc_com_problem(2), nullptr);
    EXPECT_NE(pc_com_problem(5), nullptr);

    pc_unwire_com_ports();
    pc_unwire_com_ports();   // idempotent
    EXPECT_EQ(com_port_address(2), 0);
}

TEST_F(WiringTest, NothingIsOpenedBeforeTheTakeOverAndTheLockRefusesASecondUserBothWays) {
    wire_pty();
    ASSERT_EQ(com_port_address(1), COM1);
    {
        // Plugged in but not taken over: the device is not even open.
        const int early = open(pty_.slave().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        ASSERT_GE(early, 0);
        EXPECT_EQ(flock(early, LOCK_EX | LOCK_NB), 0);
        close(early);
        EXPECT_EQ(pty_.settings().c_lflag & ICANON, ICANON);   // not put in raw mode either
    }
    ASSERT_EQ(pc_line_take_over(1), 1);
    const int other = open(pty_.slave().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(other, 0);
    EXPECT_EQ(flock(other, LOCK_EX | LOCK_NB), -1);
    EXPECT_EQ(errno, EWOULDBLOCK);

    pc_unwire_com_ports();
    ASSERT_EQ(flock(other, LOCK_EX | LOCK_NB), 0);   // given back: free again
    wire_pty();
    EXPECT_EQ(com_port_address(1), COM1);
    EXPECT_EQ(pc_line_take_over(1), 0);
    EXPECT_EQ(std::string(pc_com_problem(1)), "cannot be opened: " + pty_.slave() + " is locked by another program; `fuser -v " +
                                                 pty_.slave() + "` lists who has it open");
    close(other);
}

// The slave starts cooked (echo, CR to LF, flow control, signal and editing characters, 7-bit
// stripping, LF to CR LF on output): the bytes come through unchanged only in raw mode.

}  // namespace
