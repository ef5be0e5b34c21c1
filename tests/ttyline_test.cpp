// COM ports wired to real ttys: a pty pair stands in for the modem line, the driver runs on the
// virtual PC's UART, and the test plays the host on the pty's master end.
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "pc/comport.h"
#include "pc/cpu.h"
#include "pc/linux/lines/ttyline.h"
#include "pc/linux/lines/wiring.h"
#include "pc/machine.h"
#include "pc/platform.h"
#include "pc/power.h"
#include "pc/uart8250.h"
#include "serial/com.h"
#include "tests/support/e2e.h"
#include "tests/support/tempdir.h"

namespace {

using namespace std::chrono_literals;

constexpr uint16_t COM1 = 0x3F8;

// A pty pair: the test holds the master (the host's end) and an observer fd on the slave, so
// the slave's settings can be read while the port has it.
class Pty {
public:
    Pty() {
        master_ = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
        EXPECT_GE(master_, 0);
        EXPECT_EQ(grantpt(master_), 0);
        EXPECT_EQ(unlockpt(master_), 0);
        slave_path_ = ptsname(master_);
        observer_ = open(slave_path_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        EXPECT_GE(observer_, 0);
    }
    ~Pty() {
        close_master();
        if (observer_ >= 0) close(observer_);
    }
    const std::string& slave() const { return slave_path_; }
    int observer() const { return observer_; }
    void close_master() {
        if (master_ >= 0) close(master_);
        master_ = -1;
    }
    void send(const std::vector<uint8_t>& bytes) {
        ASSERT_EQ(write(master_, bytes.data(), bytes.size()), ssize_t(bytes.size()));
    }
    // Reads exactly `count` bytes from the master end (or fewer after 5 s without progress).
    std::vector<uint8_t> receive(size_t count) {
        std::vector<uint8_t> got;
        while (got.size() < count) {
            pollfd p{master_, POLLIN, 0};
            if (poll(&p, 1, 5000) <= 0) break;
            uint8_t buf[4096];
            const ssize_t n = read(master_, buf, std::min(sizeof buf, count - got.size()));
            if (n <= 0) break;
            got.insert(got.end(), buf, buf + n);
        }
        return got;
    }
    bool master_has_data() {
        pollfd p{master_, POLLIN, 0};
        return poll(&p, 1, 0) > 0;
    }
    termios settings() const {
        termios t{};
        EXPECT_EQ(tcgetattr(observer_, &t), 0);
        return t;
    }
    void set(const termios& t) { ASSERT_EQ(tcsetattr(observer_, TCSANOW, &t), 0); }

private:
    int master_ = -1;
    int observer_ = -1;
    std::string slave_path_;
};

// A slave line as another program might leave it: cooked, echoing, with flow control and
// signal characters, 9600 baud with two stop bits, hang-up on close. Every one of these but the
// speed and framing would change bytes. (A pty always has 8 data bits and no parity.)
termios cooked_9600_8n2(termios t) {
    t.c_iflag = ICRNL | IXON | IXOFF | ISTRIP | BRKINT | IMAXBEL;
    t.c_oflag = OPOST | ONLCR;
    t.c_lflag = ICANON | ECHO | ECHOE | ECHOK | ISIG | IEXTEN;
    t.c_cflag = CS8 | CSTOPB | CREAD | HUPCL | CLOCAL;
    cfsetospeed(&t, B9600);
    cfsetispeed(&t, B9600);
    return t;
}

size_t ring_count() { return uint16_t(rx_head.load() - rx_tail.load()) & RX_INDEX_MASK; }

// Lets the virtual CPU take interrupts until the ring holds `count` bytes (5 s at most).
bool wait_for_ring(size_t count) {
    const auto give_up = std::chrono::steady_clock::now() + 5s;
    while (ring_count() < count) {
        if (std::chrono::steady_clock::now() > give_up) return false;
        pc_idle();
    }
    return true;
}

uint16_t uart_divisor(uint16_t base) {
    const uint8_t lcr = pc_inportb(base + 3);
    pc_outportb(base + 3, lcr | 0x80);
    const uint16_t divisor = uint16_t(pc_inportb(base) | (pc_inportb(base + 1) << 8));
    pc_outportb(base + 3, lcr);
    return divisor;
}

class TtyLineTest : public ::testing::Test {
protected:
    void SetUp() override { pc_reset(); }
    void TearDown() override {
        pc_unwire_com_ports();
        for (int port = 1; port <= 4; ++port) unsetenv(("VARNOX_COM" + std::to_string(port)).c_str());
    }
    void wire(const std::vector<std::string>& values) {
        for (int port = 1; port <= 4; ++port) {
            setenv(("VARNOX_COM" + std::to_string(port)).c_str(), values[port - 1].c_str(), 1);
        }
        pc_unwire_com_ports();
        pc_wire_com_ports();
    }
    // COM1 on the pty, found with `settings` when given; the other ports are kept away from
    // any real serial ports of the machine running the tests.
    void wire_pty(const termios* settings = nullptr) {
        pc_unwire_com_ports();
        if (settings) pty_.set(*settings);
        wire({pty_.slave(), "/nonexistent/varnox-com2", "/nonexistent/varnox-com3",
              "/nonexistent/varnox-com4"});
    }

    Pty pty_;
};

TEST(TtyCharTime, FromDivisorAndFraming) {
    struct Row {
        uint16_t divisor;
        uint8_t lcr;
        double bits;   // per character, start bit included
    };
    const Row rows[] = {
        {1, 0x03, 10},      // 115200 8N1
        {12, 0x03, 10},     // 9600 8N1
        {384, 0x1F, 12},    // 300 8E2
        {96, 0x0A, 10},     // 1200 7O1
        {6, 0x06, 10},      // 19200 7N2
        {3, 0x00, 7},       // 5N1
        {3, 0x04, 7.5},     // 5 data bits with two stop bits selected: 1.5
        {3, 0x2B, 11},      // mark parity counts a parity bit
        {12, 0xC3, 10},     // DLAB and break do not change the frame
        {0, 0x03, 10},      // divisor 0 divides by 65536
    };
    for (const Row& r : rows) {
        const double divisor = r.divisor == 0 ? 65536 : r.divisor;
        EXPECT_NEAR(double(uart_char_time_ns(r.divisor, r.lcr)), r.bits * divisor / 115200.0 * 1e9, 1.0)
            << "divisor " << r.divisor << " lcr " << int(r.lcr);
    }
}

TEST(TtyLineSettings, TermiosAndLineTermsCorrespond) {
    struct Row {
        speed_t speed;
        tcflag_t cflag;
        LineTerms terms;
        speed_t back;   // the speed the terms set again
    };
    const Row rows[] = {
        {B9600, CS8, {9600, 8, 'N', 1}, B9600},
        {B2400, CS7 | PARENB, {2400, 7, 'E', 1}, B2400},
        {B300, CS7 | PARENB | PARODD | CSTOPB, {300, 7, 'O', 2}, B300},
        {B38400, CS8 | PARENB | PARODD | CMSPAR, {38400, 8, 'M', 1}, B38400},
        {B1200, CS8 | PARENB | CMSPAR, {1200, 8, 'S', 1}, B1200},
        {B115200, CS5, {115200, 5, 'N', 1}, B115200},
        {B110, CS6 | CSTOPB, {110, 6, 'N', 2}, B110},
        {B134, CS8, {134, 8, 'N', 1}, B134},
        {B230400, CS8, {115200, 8, 'N', 1}, B115200},   // faster than an 8250: its fastest
    };
    for (const Row& r : rows) {
        termios t{};
        t.c_cflag = r.cflag | CREAD;
        cfsetospeed(&t, r.speed);
        cfsetispeed(&t, r.speed);
        EXPECT_EQ(tty_terms_from_termios(t), r.terms) << r.terms.baud;
        termios back{};
        back.c_cflag = CREAD | CLOCAL | CS8 | PARENB | PARODD | CMSPAR | CSTOPB;
        tty_apply_terms(&back, r.terms);
        EXPECT_EQ(cfgetospeed(&back), r.back) << r.terms.baud;
        EXPECT_EQ(back.c_cflag & ~tcflag_t(CBAUD), (r.cflag | CREAD | CLOCAL) & ~tcflag_t(CBAUD)) << r.terms.baud;
    }
    // A rate no tty has goes to the nearest standard one.
    termios odd{};
    tty_apply_terms(&odd, LineTerms{16457, 8, 'N', 1});   // divisor 7
    EXPECT_EQ(cfgetospeed(&odd), B19200);
}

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

TEST_F(TtyLineTest, PortsWithoutAUsableDeviceHaveNoBaseAddressAndAReason) {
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

TEST_F(TtyLineTest, NothingIsOpenedBeforeTheTakeOverAndTheLockRefusesASecondUserBothWays) {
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
    EXPECT_EQ(std::string(pc_com_problem(1)), "cannot be opened: " + pty_.slave() + " is locked by another program");
    close(other);
}

// The slave starts cooked (echo, CR to LF, flow control, signal and editing characters, 7-bit
// stripping, LF to CR LF on output): the bytes come through unchanged only in raw mode.
TEST_F(TtyLineTest, EveryByteValuePassesUnchangedBothWaysWithNoEcho) {
    const termios cooked = cooked_9600_8n2(pty_.settings());
    wire_pty(&cooked);
    com_open(1, 4);
    std::vector<uint8_t> all(256);
    for (int i = 0; i < 256; ++i) all[i] = uint8_t(i);

    pty_.send(all);
    ASSERT_TRUE(wait_for_ring(256)) << ring_count();
    for (int i = 0; i < 256; ++i) ASSERT_EQ(com_getc(), int16_t(int8_t(i))) << i;

    for (int i = 0; i < 256; ++i) ASSERT_EQ(com_putc(int16_t(i)), 1) << i;
    // An echo of what came in would reach the master before these.
    EXPECT_EQ(pty_.receive(256), all);
    EXPECT_FALSE(pty_.master_has_data());
    com_close(4, 1);
}

TEST_F(TtyLineTest, SpeedAndFramingAsFoundAndPutBackOnClose) {
    struct Row {
        bool taken_over;    // the program opened the port
        int16_t keep_line;
        bool hupcl_after;   // a hang-up (keep_line 0) or a port left alone: the flag stays as found
    };
    for (const Row& r : {Row{true, 1, false}, Row{true, 0, true}, Row{false, 0, true}}) {
        const termios found = cooked_9600_8n2(pty_.settings());
        pc_reset();   // a card fresh from power-on, as at boot
        wire_pty(&found);
        ASSERT_EQ(com_port_address(1), COM1);
        EXPECT_EQ(uart_divisor(COM1), 12);
        EXPECT_EQ(pc_inportb(COM1 + 3), 0x07);   // 8 data bits, 2 stop bits

        const termios open_settings = pty_.settings();
        EXPECT_EQ(cfgetospeed(&open_settings), B9600);
        // Hang-up-on-close goes off at the take-over, so that even a killed run keeps the line.
        EXPECT_EQ(open_settings.c_cflag, found.c_cflag & ~tcflag_t(HUPCL));
        EXPECT_EQ(open_settings.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);
        EXPECT_EQ(open_settings.c_iflag & (ICRNL | IXON | IXOFF | ISTRIP), 0u);
        EXPECT_EQ(open_settings.c_oflag & OPOST, 0u);

        if (r.taken_over) {
            com_open(1, 4);
            com_close(4, r.keep_line);
        }
        pc_unwire_com_ports();
        const termios after = pty_.settings();
        termios expected = found;
        if (!r.hupcl_after) expected.c_cflag &= ~tcflag_t(HUPCL);
        EXPECT_EQ(after.c_iflag, expected.c_iflag) << r.taken_over << r.keep_line;
        EXPECT_EQ(after.c_oflag, expected.c_oflag) << r.taken_over << r.keep_line;
        EXPECT_EQ(after.c_lflag, expected.c_lflag) << r.taken_over << r.keep_line;
        EXPECT_EQ(after.c_cflag, expected.c_cflag) << r.taken_over << r.keep_line;
        EXPECT_EQ(cfgetispeed(&after), cfgetispeed(&expected)) << r.taken_over << r.keep_line;
        EXPECT_EQ(std::memcmp(after.c_cc, expected.c_cc, sizeof after.c_cc), 0) << r.taken_over << r.keep_line;
    }
}

TEST_F(TtyLineTest, TheProgramsLineSettingsReachTheTtyAndAreUndoneOnClose) {
    const termios found = cooked_9600_8n2(pty_.settings());
    wire_pty(&found);
    com_open(1, 4);
    ASSERT_EQ(com_set_line(1, 2400, 8, 1, 0x00), 1);   // 2400 8N1
    const termios set = pty_.settings();
    EXPECT_EQ(cfgetospeed(&set), B2400);
    EXPECT_EQ(set.c_cflag & CSTOPB, 0u);
    EXPECT_EQ(uart_divisor(COM1), 48);
    com_close(4, 1);
    pc_unwire_com_ports();
    const termios after = pty_.settings();
    EXPECT_EQ(cfgetospeed(&after), B9600);
    EXPECT_EQ(after.c_cflag, found.c_cflag & ~tcflag_t(HUPCL));
}

TEST_F(TtyLineTest, ClosingTheMasterLosesTheLineAfterItsBytes) {
    wire_pty();
    com_open(1, 4);
    EXPECT_EQ(pc_inportb(COM1 + 6) & 0xB0, 0xB0);   // a pty reads as a line that is up: DCD, DSR, CTS
    pty_.send({'a', 'b', 'c'});
    ASSERT_TRUE(wait_for_ring(3));
    EXPECT_EQ(pc_line_lost(1), 0);

    pty_.close_master();
    // The machine notices at an interrupt window, when it next looks at the line.
    const auto give_up = std::chrono::steady_clock::now() + 5s;
    while (!pc_line_lost(1) && std::chrono::steady_clock::now() < give_up) {
        pc_take_interrupts();
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_NE(pc_line_lost(1), 0);
    EXPECT_EQ(pc_inportb(COM1 + 6) & 0x80, 0);   // carrier gone
    EXPECT_EQ(com_getc(), 'a');
    EXPECT_EQ(com_getc(), 'b');
    EXPECT_EQ(com_getc(), 'c');
    com_close(4, 1);   // before the machine would stop an idle main line for the loss
}

// While the host reads nothing, the device fills up: THRE stays clear and com_putc gives up.
// Every byte it reported as sent arrives once and in order; the refused one never does.
TEST_F(TtyLineTest, AFullDeviceLosesAndRepeatsNothing) {
    wire_pty();
    com_open(1, 4);
    std::vector<uint8_t> sent;
    uint32_t seed = 12345;
    int16_t refused = -1;
    while (sent.size() < 4'000'000) {
        seed = seed * 1103515245u + 12345u;
        const uint8_t byte = uint8_t(seed >> 16);
        if (com_putc(byte) == 0) {
            refused = byte;
            break;
        }
        sent.push_back(byte);
    }
    ASSERT_GE(refused, 0) << "the device never filled up";
    // The host reads while the program idles: what still waits to go out is written as the
    // device takes it.
    std::atomic<bool> done{false};
    std::vector<uint8_t> got;
    std::thread host([&] {
        got = pty_.receive(sent.size());
        done = true;
    });
    while (!done) pc_idle();
    host.join();
    EXPECT_EQ(got, sent);
    EXPECT_FALSE(pty_.master_has_data());
    ASSERT_EQ(com_putc('Z'), 1);   // room again
    EXPECT_EQ(pty_.receive(1), std::vector<uint8_t>{'Z'});
    com_close(4, 1);
}

// ---------------------------------------------------------------------------------------------
// Lock files, in a lock directory of the test's own: what other serial programs leave there
// decides whether the device is taken, and ours is there exactly while we hold the device.

// A process that lives until the test ends it: the owner of another program's lock file.
struct LiveProcess {
    pid_t pid = fork();
    LiveProcess() {
        if (pid == 0) {
            pause();
            _exit(0);
        }
    }
    ~LiveProcess() { end(); }
    void end() {
        if (pid <= 0) return;
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        pid = -1;
    }
};

TEST(TtyLockName, AsOtherSerialProgramsNameIt) {
    TempDir dir;
    Pty pty;
    ASSERT_EQ(symlink(pty.slave().c_str(), "modem"), 0);
    const std::string pts = pty.slave().substr(std::string("/dev/pts/").size());
    struct Row {
        std::string path;
        std::string name;
    };
    const Row rows[] = {
        {"/dev/ttyS0", "LCK..ttyS0"},
        {"/dev/ttyUSB7", "LCK..ttyUSB7"},             // named as given while it is not there
        {pty.slave(), "LCK..pts_" + pts},             // below /dev/: each '/' as '_'
        {dir.path() + "/modem", "LCK..pts_" + pts},   // a link: the device it leads to
        {"/nonexistent/vmodem0", "LCK..vmodem0"},     // outside /dev/: its own name
        {"", ""},
    };
    for (const Row& r : rows) EXPECT_EQ(tty_lock_name(r.path), r.name) << r.path;
}

class TtyLockTest : public ::testing::Test {
protected:
    std::string lock() const { return dir_.path() + "/" + tty_lock_name(pty_.slave()); }
    void write_lock(const std::string& text) {
        write_bytes(lock(), std::vector<unsigned char>(text.begin(), text.end()));
    }
    bool lock_exists() const { return access(lock().c_str(), F_OK) == 0; }

    TempDir dir_;
    Pty pty_;
};

TEST_F(TtyLockTest, OursHoldsOurPidWhileTheDeviceIsHeldAndGoesWithIt) {
    const mode_t saved = umask(077);   // the lock file is readable by all whatever the umask
    {
        TtyLine line(pty_.slave(), dir_.path());
        std::string problem;
        ASSERT_TRUE(line.open(&problem)) << problem;
        umask(saved);
        EXPECT_EQ(e2e_read_file(lock()).value_or(""), e2e_lock_text(getpid()));
        struct stat st {};
        ASSERT_EQ(stat(lock().c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0644u);
        // A second line on the device, as a second program would be: the lock file names us.
        TtyLine second(pty_.slave(), dir_.path());
        EXPECT_FALSE(second.open(&problem));
        EXPECT_EQ(problem, pty_.slave() + " is in use by PID " + std::to_string(getpid()) + " (lock file " + lock() + ")");
        EXPECT_EQ(e2e_read_file(lock()).value_or(""), e2e_lock_text(getpid())) << "a refused open leaves the holder's file alone";
        line.close();
        EXPECT_FALSE(lock_exists());
        ASSERT_TRUE(line.open(&problem)) << problem;
        EXPECT_EQ(e2e_read_file(lock()).value_or(""), e2e_lock_text(getpid()));
    }   // destroyed while open: closed, and the file goes with it
    umask(saved);
    EXPECT_FALSE(lock_exists());
}

TEST_F(TtyLockTest, ALiveOwnerRefusesTheDeviceInEveryFormItsPidIsWritten) {
    LiveProcess owner;
    ASSERT_GT(owner.pid, 0);
    int binary = int(owner.pid);
    struct Row {
        const char* what;
        std::string text;
    };
    const Row rows[] = {
        {"ten characters", e2e_lock_text(owner.pid)},
        {"with the program's name and user after it", e2e_lock_text(owner.pid).substr(0, 10) + " minicom someone\n"},
        {"without padding or line end", std::to_string(owner.pid)},
        {"as a binary int", std::string(reinterpret_cast<const char*>(&binary), sizeof binary)},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        write_lock(r.text);
        TtyLine line(pty_.slave(), dir_.path());
        std::string problem;
        EXPECT_FALSE(line.open(&problem));
        EXPECT_EQ(problem, pty_.slave() + " is in use by PID " + std::to_string(owner.pid) + " (lock file " + lock() + ")");
        EXPECT_EQ(line.open_error(), LineError::BUSY);
        EXPECT_EQ(e2e_read_file(lock()).value_or(""), r.text) << "the owner's file is left as it is";
        EXPECT_EQ(pty_.settings().c_lflag & ICANON, ICANON) << "the device is not even opened";
    }
    // A lock file just created, its PID not written yet, is taken as in use.
    write_lock("");
    TtyLine line(pty_.slave(), dir_.path());
    std::string problem;
    EXPECT_FALSE(line.open(&problem));
    EXPECT_EQ(problem, pty_.slave() + " is in use by another program (lock file " + lock() + ")");
}

TEST_F(TtyLockTest, AStaleLockFileIsRemovedAndTheDeviceTaken) {
    LiveProcess gone;
    ASSERT_GT(gone.pid, 0);
    const pid_t dead = gone.pid;
    gone.end();
    struct Row {
        const char* what;
        std::string text;
        bool old;   // dated back, as a file left from a while ago
    };
    const Row rows[] = {
        {"a PID that is gone", e2e_lock_text(dead), false},
        {"our own PID, left by an earlier process", e2e_lock_text(getpid()), false},
        {"an empty file from a while ago", "", true},
        {"no PID at all", "garbage\n", true},
        {"PID 0", e2e_lock_text(0), true},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        write_lock(r.text);
        if (r.old) {
            const timespec times[2] = {{0, UTIME_OMIT}, {time(nullptr) - 3600, 0}};
            ASSERT_EQ(utimensat(AT_FDCWD, lock().c_str(), times, 0), 0);
        }
        TtyLine line(pty_.slave(), dir_.path());
        std::string problem;
        ASSERT_TRUE(line.open(&problem)) << problem;
        EXPECT_EQ(e2e_read_file(lock()).value_or(""), e2e_lock_text(getpid()));
        line.close();
        EXPECT_FALSE(lock_exists());
    }
}

TEST_F(TtyLockTest, WithoutALockDirectoryTheFlockAloneKeepsOthersOut) {
    TtyLine line(pty_.slave(), dir_.path() + "/missing");
    std::string problem;
    ASSERT_TRUE(line.open(&problem)) << problem;
    TtyLine second(pty_.slave(), dir_.path() + "/missing");
    EXPECT_FALSE(second.open(&problem));
    EXPECT_EQ(problem, pty_.slave() + " is locked by another program");
    EXPECT_EQ(second.open_error(), LineError::BUSY);
    line.close();
    EXPECT_TRUE(second.open(&problem)) << problem;
    EXPECT_EQ(second.open_error(), LineError::NONE);
}

TEST_F(TtyLockTest, AFileThatReplacedOursMeanwhileIsNotRemoved) {
    LiveProcess other;
    ASSERT_GT(other.pid, 0);
    TtyLine line(pty_.slave(), dir_.path());
    std::string problem;
    ASSERT_TRUE(line.open(&problem)) << problem;
    write_lock(e2e_lock_text(other.pid));   // someone took our file for stale and put theirs there
    line.close();
    EXPECT_EQ(e2e_read_file(lock()).value_or(""), e2e_lock_text(other.pid));
}

// A tty in exclusive mode, as a program that sets it leaves it while the device stays open
// anywhere, refuses every open but root's: an ordinary user is told so, and how it ends.
TEST_F(TtyLockTest, ADeviceInExclusiveModeIsExplainedToAnOrdinaryUser) {
    ASSERT_EQ(ioctl(pty_.observer(), TIOCEXCL), 0);
    std::string problem;
    if (geteuid() != 0) {
        TtyLine line(pty_.slave(), dir_.path());
        EXPECT_FALSE(line.open(&problem));
    } else {
        // Root opens it regardless: the open is made as nobody, to whom the pty is open.
        ASSERT_EQ(chmod(pty_.slave().c_str(), 0666), 0);
        int pipe_fds[2];
        ASSERT_EQ(pipe(pipe_fds), 0);
        const pid_t child = fork();
        if (child == 0) {
            if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
            TtyLine line(pty_.slave(), dir_.path() + "/missing");
            std::string why;
            const bool opened = line.open(&why);
            const bool sent = write(pipe_fds[1], why.data(), why.size()) == ssize_t(why.size());
            _exit(!opened && sent ? 0 : 1);
        }
        close(pipe_fds[1]);
        char buf[1024];
        ssize_t n;
        while ((n = read(pipe_fds[0], buf, sizeof buf)) > 0) problem.append(buf, size_t(n));
        close(pipe_fds[0]);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    EXPECT_EQ(problem, pty_.slave() + " is held in exclusive mode by another program; `fuser -v " + pty_.slave() +
                           "` lists who has it open, and it is free once they all close it (for a pty, also the "
                           "program on its other end)");
    EXPECT_FALSE(lock_exists()) << "no lock file left for a device not taken";
    ioctl(pty_.observer(), TIOCNXCL);
}

// ---------------------------------------------------------------------------------------------
// What a user refused the device is told: the device's own group, or who else can help.

// A device's access as tty_access_of would find it (built field by field: g++ 12 warns falsely
// on a table of nested aggregates holding strings).
TtyAccess access(mode_t mode, const char* group, bool root_group, bool yours, bool in_session, bool in_account) {
    TtyAccess a;
    a.mode = mode;
    a.group = group;
    a.root_group = root_group;
    a.yours = yours;
    a.in_session = in_session;
    a.in_account = in_account;
    return a;
}

TEST(TtyPermissionAdvice, NamesTheDevicesGroupOrWhoCanChangeIt) {
    struct Row {
        TtyAccess access;
        std::string advice;
    };
    const std::string nobody_helps = "let no group of users open it: the administrator must change the device's permissions";
    const std::vector<Row> rows = {
        {access(0660, "dialout", false, false, false, false),
         "; to use it, join its group dialout (sudo usermod -aG dialout $USER, then log in again)"},
        {access(0660, "uucp", false, false, false, false),
         "; to use it, join its group uucp (sudo usermod -aG uucp $USER, then log in again)"},
        {access(0660, "dialout", false, false, false, true),
         "; you are in its group dialout, but this login session is not yet: log in again (id lists the groups you have now)"},
        {access(0660, "dialout", false, false, true, true), ""},   // the group is ours: it is not what refuses
        {access(0620, "tty", false, false, false, false), "; its permissions (group tty, mode 0620) " + nobody_helps},
        {access(0660, "tty", false, false, false, false), "; its permissions (group tty, mode 0660) " + nobody_helps},
        {access(0660, "root", true, false, false, false), "; its permissions (group root, mode 0660) " + nobody_helps},
        {access(0600, "dialout", false, false, false, false), "; its permissions (group dialout, mode 0600) " + nobody_helps},
        {access(0000, "dialout", false, false, false, false), "; its permissions (group dialout, mode 0000) " + nobody_helps},
        {access(0060, "dialout", false, true, false, false), "; it is yours, and `chmod u+rw /dev/ttyUSB0` lets you open it again"},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(tty_permission_advice(r.access, "/dev/ttyUSB0"), r.advice)
            << r.access.group << " " << std::oct << r.access.mode;
    }
}

}  // namespace
