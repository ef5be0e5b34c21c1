// The tty line: a pty pair stands in for the modem line, the driver runs on the virtual PC's
// UART over it, and the test plays the host on the pty's master end. Also the line's speed and
// framing as terms, and the advice given to a user the device refuses.
#include <fcntl.h>
#include <poll.h>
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
#include "pc/linux/wiring.h"
#include "pc/machine.h"
#include "pc/platform.h"
#include "pc/power.h"
#include "pc/uart8250.h"
#include "serial/com.h"
#include "tests/support/ttyport.h"

namespace {

using namespace std::chrono_literals;

constexpr uint16_t COM1 = 0x3F8;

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

class TtyLineTest : public TtyPortTest {};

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

// Output the device cannot take yet is waited for on the device's own readiness, never by
// asking to be serviced at once again (which would keep an idle CPU spinning until the host
// reads); once the host reads, the halt's writable wake-up sends the rest.
TEST_F(TtyLineTest, HeldUpOutputWaitsForTheDeviceNotForTheClock) {
    const std::string dir = ::testing::TempDir();
    TtyLine line(pty_.slave(), dir);
    std::string problem;
    ASSERT_TRUE(line.open(&problem)) << problem;
    std::vector<uint8_t> chunk(LINE_TRANSMIT_BURST, 'x');
    size_t sent = 0;
    while (line.can_transmit() && sent < 4'000'000) {
        line.transmit_bytes(chunk.data(), chunk.size());
        sent += chunk.size();
    }
    ASSERT_FALSE(line.can_transmit()) << "the device never filled up";
    const pc_time_ns now = pc_now_ns();
    const LineWait w = line.wait(now);
    EXPECT_TRUE(w.events & LINE_WRITABLE);
    EXPECT_GT(w.deadline, now) << "asks to be serviced again at once while the device is full";
    std::atomic<bool> done{false};
    std::vector<uint8_t> got;
    std::thread host([&] {
        got = pty_.receive(sent);   // gives up after 5 s without a byte
        done = true;
    });
    while (!done) {
        pollfd p{w.fd, POLLOUT, 0};
        if (poll(&p, 1, 100) == 1) line.service(pc_now_ns());
    }
    host.join();
    EXPECT_EQ(got.size(), sent);
    EXPECT_FALSE(line.wait(pc_now_ns()).events & LINE_WRITABLE);
    line.close();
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
