// The sending half of the serial driver on the virtual PC's serial hardware, over test lines:
// transmission with its poll counts and time-outs, the line parameters and the loop-back switch.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pc/bus.h"
#include "pc/comport.h"
#include "pc/testline.h"
#include "serial/com.h"
#include "tests/support/serialtest.h"

namespace {

// These tests set the line's status bits or a UART's starting registers, make a sending or
// line-setting call, and check its result against what reached the hardware. Time-outs are
// measured without a clock, by counting reads of the modem status register (offset 6) and the line
// status register (offset 5). The counts are therefore reset after the port is opened and just
// before the call. The line-setting tests record bus accesses instead, and the loop-back test
// follows a byte through the handler into the ring.
class ComTest : public SerialTest {};

// CTS is waited for first, so when it never comes the line status isn't read at all. THRE then has
// its own 65535 polls: CTS found on poll 65535 still leaves THRE the full count, 131070 reads in
// all.
struct PutcCase {
    const char* name;
    uint64_t cts_on_at, thre_on_at;   // poll that first finds the bit set; 0: never
    int16_t ch;
    int16_t result;
    uint64_t msr_reads, lsr_reads;
    std::vector<uint8_t> sent;
};
const PutcCase PUTC_CASES[] = {
    {"CTS off throughout", 0, 1, 'a', 0, 65535, 0, {}},
    {"THRE never set", 1, 0, 'a', 0, 1, 65535, {}},
    {"CTS on the last poll, THRE counted afresh", 65535, 0, 'a', 0, 65535, 65535, {}},
    {"both on their last poll", 65535, 65535, 'a', 1, 65535, 65535, {'a'}},
    {"both on at once, low 8 bits sent", 1, 1, 0x1C3, 1, 1, 1, {0xC3}},
};

class PutcPollsEachStatusBitAtMost65535Times
    : public ComTest, public ::testing::WithParamInterface<PutcCase> {};

TEST_P(PutcPollsEachStatusBitAtMost65535Times, EveryCase) {
    const PutcCase& c = GetParam();
    SCOPED_TRACE(c.name);
    TestLine* line = open_com1();
    // Both bits start off, so the script alone decides at which poll each one comes on.
    testline_set_cts(line, false);
    testline_set_thre(line, false);
    PollScript script{line, 0x3F8, c.cts_on_at, c.thre_on_at};
    pc_uart_reset_counts(1);
    pc_bus_on_read(poll_script_hook, &script);
    EXPECT_EQ(com_putc(c.ch), c.result);
    // The hook uses a pointer to the local script, so it is removed before that goes out of scope.
    pc_bus_on_read(nullptr, nullptr);
    EXPECT_EQ(pc_uart_reads(1, 6), c.msr_reads);
    EXPECT_EQ(pc_uart_reads(1, 5), c.lsr_reads);
    EXPECT_EQ(testline_sent(line), c.sent);
}

INSTANTIATE_TEST_SUITE_P(ComTest, PutcPollsEachStatusBitAtMost65535Times, ::testing::ValuesIn(PUTC_CASES));

// Each byte sent with CTS on costs one modem status read, so "QQ" takes 2 and an empty string
// none. With CTS off the count is 65535, not twice that, which shows that the second byte was
// never tried.
struct PutsCase { const char* name; const char* text; bool cts; int16_t result; uint64_t msr_reads; std::string sent; };
const PutsCase PUTS_CASES[] = {
    {"empty string", "", true, 1, 0, ""},
    {"all sent", "QQ", true, 1, 2, "QQ"},
    {"second byte not tried", "QQ", false, 0, 65535, ""},
};

class PutsStopsAtTheFirstByteThatTimesOut
    : public ComTest, public ::testing::WithParamInterface<PutsCase> {};

TEST_P(PutsStopsAtTheFirstByteThatTimesOut, EveryCase) {
    const PutsCase& c = GetParam();
    SCOPED_TRACE(c.name);
    TestLine* line = open_com1();
    testline_set_cts(line, c.cts);
    pc_uart_reset_counts(1);
    EXPECT_EQ(com_puts(c.text), c.result);
    EXPECT_EQ(pc_uart_reads(1, 6), c.msr_reads);
    std::vector<uint8_t> sent = testline_sent(line);
    EXPECT_EQ(std::string(sent.begin(), sent.end()), c.sent);
}

INSTANTIATE_TEST_SUITE_P(ComTest, PutsStopsAtTheFirstByteThatTimesOut, ::testing::ValuesIn(PUTS_CASES));

// The rows show the order of the checks. A bad baud or port is refused before any write; bad data
// bits are found after the divisor is written, so LCR stays 0x5C; bad stop bits are found after
// the data bits are written, which leaves 0x5F.
struct SetLineCase {
    const char* name;
    int16_t port, baud, data_bits, stop_bits, parity;
    int16_t result;
    bool writes;              // any register written at all
    // The divisor is 115200 / baud: 300 gives 384, or 0x0180, so dll is 0x80 and dlm 0x01. At 1
    // baud, 115200 is 0x1C200 and just 0xC200 fits. The break bit, 0x40, survives in LCR: 8N1 ends
    // as 0x40 + 0x03 = 0x43.
    uint8_t dll, dlm, lcr;    // COM1 afterwards
    // The driver moves to the new port only when the whole call succeeds; after a refusal, even a
    // late one, it stays on COM2.
    uint16_t base_after;
};
// COM1 starts at divisor 12 and LCR 0x5C (break, even parity, 2 stop bits, 5 data bits);
// the driver is on COM2.
const SetLineCase SET_LINE_CASES[] = {
    {"300 8N1", 1, 300, 8, 1, 0x00, 1, true, 0x80, 0x01, 0x43, 0x3F8},
    {"600 7E2", 1, 600, 7, 2, 0x18, 1, true, 0xC0, 0x00, 0x5E, 0x3F8},
    {"1 baud: low 16 bits of 115200", 1, 1, 8, 1, 0x00, 1, true, 0x00, 0xC2, 0x43, 0x3F8},
    {"only the parity bits of parity", 1, 300, 8, 1, 0xC8, 1, true, 0x80, 0x01, 0x4B, 0x3F8},
    {"baud 0", 1, 0, 8, 1, 0x00, 0, false, 0x0C, 0x00, 0x5C, 0x2F8},
    {"negative baud", 1, -32768, 8, 1, 0x00, 0, false, 0x0C, 0x00, 0x5C, 0x2F8},
    {"port 5", 5, 300, 8, 1, 0x00, 0, false, 0x0C, 0x00, 0x5C, 0x2F8},
    {"port without a card", 3, 300, 8, 1, 0x00, 0, false, 0x0C, 0x00, 0x5C, 0x2F8},
    {"9 data bits", 1, 300, 9, 1, 0x00, 0, true, 0x80, 0x01, 0x5C, 0x2F8},
    {"4 data bits", 1, 300, 4, 1, 0x00, 0, true, 0x80, 0x01, 0x5C, 0x2F8},
    {"3 stop bits", 1, 300, 8, 3, 0x00, 0, true, 0x80, 0x01, 0x5F, 0x2F8},
    {"0 stop bits", 1, 300, 8, 0, 0x00, 0, true, 0x80, 0x01, 0x5F, 0x2F8},
};

class SetLineChecksAndWritesInItsOrder
    : public ComTest, public ::testing::WithParamInterface<SetLineCase> {};

TEST_P(SetLineChecksAndWritesInItsOrder, EveryCase) {
    const SetLineCase& c = GetParam();
    SCOPED_TRACE(c.name);
    pc_wire_test_line(1, 4);
    pc_wire_test_line(2, 3);
    pc_uart_set_found(1, 12, 0x5C);
    // A base other than COM1's makes it visible whether the call changed it.
    com_base = 0x2F8;
    std::vector<BusAccess> trace;
    pc_bus_trace(&trace);
    EXPECT_EQ(com_set_line(c.port, c.baud, c.data_bits, c.stop_bits, c.parity), c.result);
    pc_bus_trace(nullptr);
    bool wrote = false;
    for (const BusAccess& a : trace) wrote = wrote || a.write;
    EXPECT_EQ(wrote, c.writes);
    // An early refusal must not even read a register, which the check for writes alone would miss.
    if (!c.writes) {
        EXPECT_TRUE(trace.empty());
    }
    Uart8250 u = pc_uart_state(1);
    EXPECT_EQ(u.dll, c.dll);
    EXPECT_EQ(u.dlm, c.dlm);
    EXPECT_EQ(u.lcr, c.lcr);
    EXPECT_EQ(com_base, c.base_after);
}

INSTANTIATE_TEST_SUITE_P(ComTest, SetLineChecksAndWritesInItsOrder, ::testing::ValuesIn(SET_LINE_CASES));

TEST_F(ComTest, SetLineHoldsInterruptsOffForTheDivisorAndEachLcrWrite) {
    pc_wire_test_line(1, 4);
    pc_uart_set_found(1, 12, 0x5C);
    std::vector<BusAccess> trace;
    pc_bus_trace(&trace);
    ASSERT_EQ(com_set_line(1, 300, 8, 1, 0x00), 1);
    // While DLAB is on, 0x3F8 and 0x3F9 reach the divisor instead of the received byte and IER, so
    // a handler running then would read the wrong register. Interrupts stay off until DLAB is off
    // again. Each later field is a separate step: 0x5C with 0x03 is 0x5F, without 0x04 is 0x5B,
    // without 0x18 is 0x43.
    const std::vector<BusAccess> expected = {
        bus_in(0x3FB, 0x5C, false),  bus_out(0x3FB, 0xDC, false),   // DLAB on
        bus_out(0x3F8, 0x80, false), bus_out(0x3F9, 0x01, false),   // divisor 384
        bus_out(0x3FB, 0x5C, false),                                // DLAB back off
        bus_in(0x3FB, 0x5C, true),   bus_out(0x3FB, 0x5F, false),   // 8 data bits
        bus_in(0x3FB, 0x5F, true),   bus_out(0x3FB, 0x5B, false),   // 1 stop bit
        bus_in(0x3FB, 0x5B, true),   bus_out(0x3FB, 0x43, false),   // no parity
    };
    EXPECT_EQ(trace, expected);
}

TEST_F(ComTest, LoopBackSendsToTheRingInsteadOfTheLine) {
    TestLine* line = open_com1();
    com_set_loopback(1);
    // The loop bit, 0x10, is added to the 0x0B left by opening the port.
    EXPECT_EQ(pc_uart_state(1).mcr, 0x1B);
    // In loop-back the UART feeds its own outputs back as modem inputs. RTS shows up as CTS, so
    // com_putc gets past its wait for CTS whatever the line does.
    EXPECT_EQ(pc_inportb(0x3FE) & UART_MSR_INPUTS, UART_MSR_CTS | UART_MSR_DSR | UART_MSR_DCD);   // RTS, DTR, OUT2
    EXPECT_EQ(com_putc('L'), 1);
    deliver();
    EXPECT_EQ(com_getc(), 'L');
    EXPECT_TRUE(testline_sent(line).empty());

    com_set_loopback(0);
    EXPECT_EQ(pc_uart_state(1).mcr, 0x0B);
    EXPECT_EQ(com_putc('M'), 1);
    // The list holds 'M' alone, so the looped 'L' didn't reach the line later either.
    EXPECT_EQ(testline_sent(line), std::vector<uint8_t>{'M'});
    EXPECT_EQ(com_getc(), -1);
}

}  // namespace
