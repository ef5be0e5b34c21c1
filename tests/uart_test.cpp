// The virtual PC's serial hardware on its own: the 8250's registers and interrupt, loop-back,
// the 8259, vectors and BIOS data area, interrupt delivery, and the test line.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "pc/board.h"
#include "pc/bus.h"
#include "pc/comport.h"
#include "pc/cpu.h"
#include "pc/platform.h"
#include "pc/testline.h"
#include "pc/uart8250.h"
#include "tests/support/serialtest.h"

namespace {

// Checks the emulated serial hardware from the program's side: tests wire a test line to a COM
// port, program its registers by port writes, inject bytes, open an interrupt window with
// deliver(), a port access or an idle call, and compare registers, 8259 state, BIOS words or
// received bytes. The order matters, because a port answers 0xFF until a line is wired and an
// injected byte stays queued until such a window. The interrupt tests share one global log, which
// com1_interrupting() clears before it installs a handler. Other tests bypass the machine and
// drive bare Uart8250 or Pic8259 values, or check the pure conversions between registers and line
// terms.
class UartTest : public SerialTest {};

constexpr uint16_t COM1 = 0x3F8;

// A handler that takes one byte from COM1 and records how it ran.
struct HandlerLog {
    // Grows by one per received byte, while the thread and the interrupt flag below are
    // overwritten on each call and so describe the latest one.
    std::vector<uint8_t> bytes;
    std::thread::id thread;
    bool interrupts_were_on = false;
    int calls = 0;
};
// Global because a handler takes no arguments and so has no other way to reach the log.
HandlerLog handler_log;

// Takes a single byte per call. If another is queued, it enters RBR on the read and raises a new
// request, which waits behind IRQ 4 in service until the end of interrupt, so two bytes give two
// calls.
void com1_handler(void) {
    handler_log.calls++;
    handler_log.thread = std::this_thread::get_id();
    handler_log.interrupts_were_on = cpu_interrupts_enabled(&pc_machine().cpu);
    // The mask keeps the no-interrupt bit and the cause bits. RBR is read only when received data
    // is the cause, since the read consumes the byte and withdraws the request.
    if ((pc_inportb(COM1 + UART_IIR) & 0x07) == UART_IIR_RDI) handler_log.bytes.push_back(pc_inportb(COM1 + UART_RBR));
    // Without this IRQ 4 would stay in service and the 8259 would hold back its later requests.
    pc_outportb(PIC_COMMAND_PORT, PIC_OCW2_EOI);
}

// COM1 on IRQ 4 with the received-data interrupt through to the CPU.
TestLine* com1_interrupting(pc_handler handler) {
    // The card must exist before the port writes below, as nothing decodes COM1's addresses until
    // a line is wired.
    TestLine* line = pc_wire_test_line(1, 4);
    handler_log = HandlerLog{};
    // IRQ 4 arrives at vector 8 + 4 = 0x0C. A null handler is allowed and leaves the vector empty.
    pc_setvect(0x0C, handler);
    pc_outportb(COM1 + UART_MCR, UART_MCR_OUT2);
    pc_outportb(COM1 + UART_IER, UART_IER_ERBFI);
    // 0xEF is 1110 1111: bit 4 clear lets IRQ 4 through and the rest stay masked. Unmasking comes
    // last, when the vector and the card are ready.
    pc_outportb(PIC_DATA_PORT, 0xEF);
    return line;
}

TEST_F(UartTest, CardsAppearOnlyWhereALineIsWired) {
    for (uint16_t offset : {0, 2, 4, 6}) EXPECT_EQ(pc_bios_word(offset), 0) << offset;
    EXPECT_EQ(pc_inportb(COM1 + UART_LSR), 0xFF);   // nothing decodes the address
    // The BIOS data area holds one base address word per port, so COM n is at offset 2 * (n - 1),
    // and the word at 8, past COM4, must stay 0.
    for (int16_t port = 1; port <= 4; ++port) pc_wire_test_line(port, PC_COM_DEFAULT_IRQ[port - 1]);
    const uint16_t bases[] = {0x3F8, 0x2F8, 0x3E8, 0x2E8};
    for (int i = 0; i < 4; ++i) EXPECT_EQ(pc_bios_word(uint16_t(i * 2)), bases[i]) << "COM" << i + 1;
    EXPECT_EQ(pc_bios_word(8), 0);
    // A null line takes the card out again: COM2's BIOS word returns to 0 and its line is gone,
    // while COM1 keeps its own.
    pc_attach_line(2, 3, nullptr);
    EXPECT_EQ(pc_bios_word(2), 0);
    EXPECT_EQ(pc_line(2), nullptr);
    EXPECT_NE(pc_line(1), nullptr);
}

TEST_F(UartTest, RegistersStartAtTheirPowerOnValues) {
    pc_wire_test_line(1, 4);
    struct Case { int offset; uint8_t value; };
    // LCR 0x03 is 8N1. MSR shows CTS, DSR and DCD on but no change flags, so wiring a line does
    // not itself count as a modem change.
    const Case cases[] = {{UART_IER, 0x00}, {UART_IIR, UART_IIR_NO_INT}, {UART_LCR, 0x03},
                          {UART_MCR, 0x00}, {UART_LSR, UART_LSR_THRE | UART_LSR_TEMT},
                          {UART_MSR, UART_MSR_CTS | UART_MSR_DSR | UART_MSR_DCD}};
    for (const Case& c : cases) EXPECT_EQ(pc_inportb(uint16_t(COM1 + c.offset)), c.value) << "offset " << c.offset;
    EXPECT_EQ(pc_pic_state().imr, 0xFF);
    EXPECT_EQ(pc_getvect(0x0B), nullptr);
    EXPECT_EQ(pc_getvect(0x0C), nullptr);
}

// Every combination of OUT2, the received-data enable and a received byte (bits 0, 1, 2).
class InterruptReachesTheIrqLineOnlyWithOut2AndIerAndData
    : public UartTest, public ::testing::WithParamInterface<int> {};

TEST_P(InterruptReachesTheIrqLineOnlyWithOut2AndIerAndData, EveryCombination) {
    const bool out2 = (GetParam() & 1) != 0, ier = (GetParam() & 2) != 0, data = (GetParam() & 4) != 0;
    SCOPED_TRACE("OUT2 " + std::to_string(out2) + " IER " + std::to_string(ier) + " data " + std::to_string(data));
    TestLine* line = pc_wire_test_line(1, 4);
    pc_outportb(COM1 + UART_MCR, out2 ? UART_MCR_OUT2 : 0);
    pc_outportb(COM1 + UART_IER, ier ? UART_IER_ERBFI : 0);
    if (data) testline_inject_str(line, "x");
    deliver();   // an interrupt window: the byte enters RBR
    const bool raised = out2 && ier && data;
    // The lines value has one bit per IRQ, so IRQ 4 is 0x10.
    EXPECT_EQ(pc_pic_state().lines, raised ? 0x10 : 0x00);
    // OUT2 has no part here: it gates the wire to the 8259, not the cause the UART reports.
    // Parameter 6 (enable and data, no OUT2) leaves the line low while IIR still says received
    // data.
    EXPECT_EQ(pc_inportb(COM1 + UART_IIR), ier && data ? UART_IIR_RDI : UART_IIR_NO_INT);
}

INSTANTIATE_TEST_SUITE_P(UartTest, InterruptReachesTheIrqLineOnlyWithOut2AndIerAndData, ::testing::Range(0, 8));

struct WiringCase { int16_t port, irq_line; };
// The first four rows let COM1 and COM3 share IRQ 4, and COM2 and COM4 share IRQ 3; the last two
// move COM1 and COM2 to other lines, so the line must come from the wiring and not from the port
// number.
const WiringCase WIRING_CASES[] = {{1, 4}, {2, 3}, {3, 4}, {4, 3}, {1, 5}, {2, 7}};

class EachCardDrivesTheIrqLineItIsWiredTo
    : public UartTest, public ::testing::WithParamInterface<WiringCase> {};

TEST_P(EachCardDrivesTheIrqLineItIsWiredTo, EveryCase) {
    const WiringCase& c = GetParam();
    SCOPED_TRACE("COM" + std::to_string(c.port) + " on IRQ " + std::to_string(c.irq_line));
    TestLine* line = pc_wire_test_line(c.port, c.irq_line);
    uint16_t base = PC_COM_BASE[c.port - 1];
    pc_outportb(base + UART_MCR, UART_MCR_OUT2);
    pc_outportb(base + UART_IER, UART_IER_ERBFI);
    testline_inject_str(line, "x");
    deliver();
    EXPECT_EQ(pc_pic_state().lines, 1u << c.irq_line);
    // The read takes the lone byte, so the request ends and the line must fall.
    pc_inportb(base + UART_RBR);
    EXPECT_EQ(pc_pic_state().lines, 0);
}

INSTANTIATE_TEST_SUITE_P(UartTest, EachCardDrivesTheIrqLineItIsWiredTo, ::testing::ValuesIn(WIRING_CASES));

TEST_F(UartTest, InjectedBytesEnterRbrOneAtATime) {
    TestLine* line = pc_wire_test_line(1, 4);
    testline_inject_str(line, "abc");
    EXPECT_EQ(testline_pending(line), 3u);   // nothing moves before an interrupt window
    deliver();
    EXPECT_EQ(testline_pending(line), 2u);
    // Each pass reads LSR and then RBR, and the next queued byte must have entered by the
    // following LSR read, or the loop would end early.
    std::string got;
    while (pc_inportb(COM1 + UART_LSR) & UART_LSR_DR) got += char(pc_inportb(COM1 + UART_RBR));
    EXPECT_EQ(got, "abc");
    EXPECT_EQ(testline_pending(line), 0u);
    EXPECT_EQ(pc_inportb(COM1 + UART_RBR), 'c');   // RBR keeps its last byte
    // Three RBR reads in the loop and the repeated one above make 4; LSR is also read 4 times, the
    // last finding no data.
    EXPECT_EQ(pc_uart_reads(1, UART_RBR), 4u);
    EXPECT_EQ(pc_uart_reads(1, UART_LSR), 4u);
}

TEST_F(UartTest, DlabSwitchesOffsetsZeroAndOneToTheDivisorLatch) {
    TestLine* line = pc_wire_test_line(1, 4);
    testline_inject_str(line, "r");
    // Set before DLAB goes on, so that the later read shows the divisor writes at offset 1 left
    // IER alone.
    pc_outportb(COM1 + UART_IER, 0x05);
    pc_outportb(COM1 + UART_LCR, 0x83);
    EXPECT_EQ(pc_inportb(COM1 + UART_DLL), 12);   // 9600 as found on the line
    EXPECT_EQ(pc_inportb(COM1 + UART_DLM), 0);
    // A word write covers both halves of the latch: the low byte 0x80 goes to DLL and the high
    // byte 0x01 to DLM.
    pc_outport(COM1 + UART_DLL, 0x0180);
    EXPECT_EQ(pc_inportb(COM1 + UART_DLL), 0x80);
    EXPECT_EQ(pc_inportb(COM1 + UART_DLM), 0x01);
    pc_outportb(COM1 + UART_LCR, 0x03);
    EXPECT_EQ(pc_inportb(COM1 + UART_IER), 0x05);
    EXPECT_EQ(pc_inportb(COM1 + UART_LSR) & UART_LSR_DR, UART_LSR_DR);   // the byte waited under DLAB
    EXPECT_EQ(pc_inportb(COM1 + UART_RBR), 'r');
    // With DLAB on, the write to offset 0 went to the latch; had it reached the transmitter, the
    // line would show a sent byte.
    EXPECT_TRUE(testline_sent(line).empty());
}

TEST(UartTerms, RegistersAndLineTermsCorrespond) {
    struct Row {
        uint16_t divisor;
        uint8_t lcr;
        LineTerms terms;
        bool round_trip;   // the terms give these registers back
    };
    // Baud is 115200 / divisor, rounded, and LCR gives the framing. For {48, 0x1A}: 115200 / 48 =
    // 2400; 0x1A is 0001 1010, where the low bits 10 mean 7 data bits, bit 2 clear one stop bit,
    // bit 3 parity on and bit 4 even, so 7E1.
    const Row rows[] = {
        {12, 0x03, {9600, 8, 'N', 1}, true},
        {48, 0x1A, {2400, 7, 'E', 1}, true},
        {384, 0x0E, {300, 7, 'O', 2}, true},
        {3, 0x2B, {38400, 8, 'M', 1}, true},
        {96, 0x3B, {1200, 8, 'S', 1}, true},
        {1, 0x00, {115200, 5, 'N', 1}, true},
        {1047, 0x05, {110, 6, 'N', 2}, true},
        {2304, 0x03, {50, 8, 'N', 1}, true},
        {7, 0x03, {16457, 8, 'N', 1}, true},    // a rate no tty has, rounded to whole baud
        {12, 0xC3, {9600, 8, 'N', 1}, false},   // DLAB and break are no part of the terms
        {0, 0x03, {2, 8, 'N', 1}, false},       // 0 divides by 65536
    };
    for (const Row& r : rows) {
        EXPECT_EQ(uart_terms(r.divisor, r.lcr), r.terms) << r.divisor << " " << int(r.lcr);
        // Some registers do not survive the trip: 0xC3 would come back as 0x03, and divisor 0
        // gives 1.76 baud, rounded to 2, which leads to another divisor.
        if (!r.round_trip) continue;
        EXPECT_EQ(uart_terms_divisor(r.terms), r.divisor) << r.terms.baud;
        EXPECT_EQ(uart_terms_lcr(r.terms), r.lcr) << r.terms.baud;
    }
    // Rates beyond the divisor's reach take its ends; framing out of range the nearest.
    EXPECT_EQ(uart_terms_divisor(LineTerms{921600, 8, 'N', 1}), 1);
    // 115200 / 1 does not fit in 16 bits, so the largest divisor stands in.
    EXPECT_EQ(uart_terms_divisor(LineTerms{1, 8, 'N', 1}), 65535);
    // Zero baud has no quotient at all and takes the same end.
    EXPECT_EQ(uart_terms_divisor(LineTerms{0, 8, 'N', 1}), 65535);
    // Nine data bits become 8 (0x03), three stop bits become 2 (0x04) and an unknown parity letter
    // means none, together 0x07.
    EXPECT_EQ(uart_terms_lcr(LineTerms{9600, 9, '?', 3}), 0x07);
    EXPECT_EQ(uart_terms_lcr(LineTerms{9600, 0, 'N', 0}), 0x00);
    EXPECT_EQ(uart_terms_char_time_ns(LineTerms{300, 7, 'E', 1}), uart_char_time_ns(384, 0x1A));
}

// The line hears each change of speed or framing once, as terms, and nothing for a write that
// changes neither.
TEST(UartTerms, TheLineHearsOfNewTerms) {
    // A line that carries no bytes and just records the terms it is told.
    struct Listener final : Line {
        std::vector<LineTerms> heard;
        bool open(std::string*) override { return true; }
        void close() override {}
        size_t receive(uint8_t*, size_t) override { return 0; }
        bool lost() override { return false; }
        void transmit(uint8_t) override {}
        bool can_transmit() override { return true; }
        uint8_t modem_inputs() override { return 0; }
        void line_settings(const LineTerms& terms) override { heard.push_back(terms); }
    } line;
    // The starting values go straight into the fields, not through uart_write(), so the line hears
    // nothing of the setup.
    Uart8250 u{};
    uart_power_on(&u);
    u.dll = 12;
    u.lcr = 0x03;
    u.line = &line;
    uart_write(&u, UART_LCR, 0x83);   // DLAB on: the same terms
    // After this write alone the divisor is 0x0080 = 128, and 115200 / 128 = 900. The line hears
    // that passing rate too, which is why the expected list starts with 900 baud.
    uart_write(&u, UART_DLL, 0x80);   // 115200 / 384 = 300, in two writes
    uart_write(&u, UART_DLM, 0x01);
    uart_write(&u, UART_LCR, 0x1A);   // DLAB off, 7E1
    uart_write(&u, UART_LCR, 0x5A);   // break: no new terms
    EXPECT_EQ(line.heard, (std::vector<LineTerms>{{900, 8, 'N', 1}, {300, 8, 'N', 1}, {300, 7, 'E', 1}}));
}

TEST_F(UartTest, LoopBackFeedsTransmitterToReceiverAndMcrToMsr) {
    TestLine* line = pc_wire_test_line(1, 4);
    struct Case { uint8_t mcr_outputs; uint8_t msr_inputs; };
    const Case cases[] = {
        {0x00, 0x00},
        {UART_MCR_DTR, UART_MSR_DSR},
        {UART_MCR_RTS, UART_MSR_CTS},
        {UART_MCR_OUT1, UART_MSR_RI},
        {UART_MCR_OUT2, UART_MSR_DCD},
        {0x0F, UART_MSR_INPUTS},
    };
    for (const Case& c : cases) {
        pc_outportb(COM1 + UART_MCR, uint8_t(UART_MCR_LOOP | c.mcr_outputs));
        // The mask drops the change flags, which switching the outputs from case to case may set.
        EXPECT_EQ(pc_inportb(COM1 + UART_MSR) & UART_MSR_INPUTS, c.msr_inputs) << "MCR " << int(c.mcr_outputs);
    }
    pc_outportb(COM1 + UART_THR, 'p');
    // 'p' has not been read, so 'q' takes its place in RBR and sets the overrun error.
    pc_outportb(COM1 + UART_THR, 'q');
    testline_inject_str(line, "w");   // the receiver is off the line meanwhile
    EXPECT_EQ(pc_inportb(COM1 + UART_LSR) & (UART_LSR_DR | UART_LSR_OE), UART_LSR_DR | UART_LSR_OE);
    EXPECT_EQ(pc_inportb(COM1 + UART_LSR) & UART_LSR_OE, 0);   // read clears the error
    EXPECT_EQ(pc_inportb(COM1 + UART_RBR), 'q');
    EXPECT_TRUE(testline_sent(line).empty());
    EXPECT_EQ(testline_pending(line), 1u);
    // Leaving loop-back puts the receiver back on the line, so the waiting 'w' can enter, and the
    // next transmitted byte goes out to the line.
    pc_outportb(COM1 + UART_MCR, 0x00);
    EXPECT_EQ(pc_inportb(COM1 + UART_RBR), 'w');
    pc_outportb(COM1 + UART_THR, 's');
    EXPECT_EQ(testline_sent(line), std::vector<uint8_t>{'s'});
}

TEST_F(UartTest, ModemStatusChangesAreFlaggedUntilMsrIsRead) {
    TestLine* line = pc_wire_test_line(1, 4);
    pc_outportb(COM1 + UART_MCR, UART_MCR_OUT2);
    pc_outportb(COM1 + UART_IER, UART_IER_EDSSI);
    EXPECT_EQ(pc_inportb(COM1 + UART_IIR), UART_IIR_NO_INT);
    testline_set_cts(line, false);
    EXPECT_EQ(pc_inportb(COM1 + UART_IIR), UART_IIR_MSI);
    EXPECT_EQ(pc_pic_state().lines, 0x10);
    // This read returns the change flag and clears it. The second read therefore shows just the
    // levels, and with the flag gone the interrupt request and the IRQ line drop as well.
    EXPECT_EQ(pc_inportb(COM1 + UART_MSR), UART_MSR_DCTS | UART_MSR_DSR | UART_MSR_DCD);
    EXPECT_EQ(pc_inportb(COM1 + UART_MSR), UART_MSR_DSR | UART_MSR_DCD);
    EXPECT_EQ(pc_inportb(COM1 + UART_IIR), UART_IIR_NO_INT);
    EXPECT_EQ(pc_pic_state().lines, 0);
}

TEST_F(UartTest, ThreFollowsTheLine) {
    TestLine* line = pc_wire_test_line(1, 4);
    testline_set_thre(line, false);
    EXPECT_EQ(pc_inportb(COM1 + UART_LSR) & UART_LSR_THRE, 0);
    testline_set_thre(line, true);
    EXPECT_EQ(pc_inportb(COM1 + UART_LSR) & UART_LSR_THRE, UART_LSR_THRE);
}

// The card's one-step RBR read with the next byte waiting must leave the UART and the 8259
// exactly as the read followed by the byte's entry does, whatever else is enabled or pending,
// another card holds the IRQ line, or the first byte's request was taken.
TEST_F(UartTest, ReadingRbrWithTheNextByteWaitingIsTheReadAndTheEntry) {
    // Keeps the 8259 and the UART together, so one assignment copies the whole state before the
    // two ways of reading part.
    struct Machine2 {
        Pic8259 pic;
        Uart8250 u;
    };
    for (int ier = 0; ier < 16; ++ier)
        for (int bits = 0; bits < 32; ++bits) {
            // The bits are independent switches: 9, for instance, is an overrun error with OUT2
            // on. With 16 IER values and both acknowledgement states that makes 16 * 32 * 2 = 1024
            // cases.
            const bool error = bits & 1, thri = bits & 2, delta = bits & 4, out2 = bits & 8, other_card = bits & 16;
            for (int acknowledged = 0; acknowledged < 2; ++acknowledged) {
                Machine2 a{};
                pic_power_on(&a.pic);
                // All IRQs are unmasked, otherwise the acknowledgement below could not take the
                // request.
                pic_write(&a.pic, PIC_DATA_PORT, 0x00);
                uart_power_on(&a.u);
                a.u.irq = irq_pin(&a.pic, 4, 0x1);
                const IrqPin com3 = irq_pin(&a.pic, 4, 0x4);
                // While the other card holds IRQ 4 high, this UART dropping its request does not
                // lower the line, so the second byte makes no new edge.
                if (other_card) irq_pin_drive(com3, true);
                a.u.ier = uint8_t(ier);
                a.u.mcr = out2 ? UART_MCR_OUT2 : 0;
                a.u.lsr = error ? UART_LSR_OE : 0;
                a.u.thri_pending = thri;
                a.u.msr = delta ? UART_MSR_DCTS : 0;
                // The fields above were set by hand, so IIR and the interrupt output must be
                // worked out again from them.
                uart_update(&a.u);
                ASSERT_TRUE(uart_receive(&a.u, 'x'));
                // Moves a raised request from IRR to ISR, so that a second edge has to be latched
                // afresh. Where the case raised none, this changes nothing.
                if (acknowledged) pic_acknowledge(&a.pic);
                Machine2 b = a;
                // The copied pin still points at a's 8259. Without this line b's UART would drive
                // the wrong controller and the comparison would mean nothing.
                b.u.irq.pic = &b.pic;

                ASSERT_TRUE(uart_read_frees(&a.u));
                bool freed = false;
                // Machine a takes the long way: the read returns 'x' and frees RBR, then 'y' is
                // received as a separate step.
                const uint8_t two_steps = uart_read_freeing(&a.u, UART_RBR, &freed);
                ASSERT_TRUE(freed);
                ASSERT_TRUE(uart_receive(&a.u, 'y'));
                // Machine b does both in one call, which must return the old byte 'x' and leave
                // 'y' in RBR.
                const uint8_t one_step = uart_read_passing(&b.u, 'y');

                const std::string where = "IER " + std::to_string(ier) + " bits " + std::to_string(bits) +
                                          (acknowledged ? " acknowledged" : "");
                EXPECT_EQ(one_step, two_steps) << where;
                EXPECT_EQ(b.u.rbr, a.u.rbr) << where;
                EXPECT_EQ(b.u.lsr, a.u.lsr) << where;
                EXPECT_EQ(b.u.iir, a.u.iir) << where;
                EXPECT_EQ(b.u.irq_output, a.u.irq_output) << where;
                EXPECT_EQ(b.pic.lines, a.pic.lines) << where;
                EXPECT_EQ(b.pic.irr, a.pic.irr) << where;
                EXPECT_EQ(b.pic.isr, a.pic.isr) << where;
                EXPECT_EQ(b.pic.drivers[4], a.pic.drivers[4]) << where;
            }
        }
}

TEST_F(UartTest, PicDeliversByPriorityAndHoldsEachIrqUntilEndOfInterrupt) {
    Pic8259 pic;
    pic_power_on(&pic);
    pic_set_line(&pic, 4, true);
    pic_set_line(&pic, 3, true);
    EXPECT_EQ(pic_pending_irq(&pic), -1);   // all masked, but both latched
    // 0xE7 is 1110 0111, which unmasks IRQ 3 and IRQ 4, the two requests latched above.
    pic_write(&pic, PIC_DATA_PORT, 0xE7);
    EXPECT_EQ(pic_read(&pic, PIC_DATA_PORT), 0xE7);
    EXPECT_EQ(pic_read(&pic, PIC_COMMAND_PORT), 0x18);   // IRR
    // The lower number has priority, although IRQ 4 was raised first.
    EXPECT_EQ(pic_acknowledge(&pic), 3);
    EXPECT_EQ(pic_acknowledge(&pic), -1);   // IRQ 4 waits behind IRQ 3 in service
    // Switches the command port from IRR to ISR. The choice lasts, so the later read that expects
    // 0x00 also shows ISR.
    pic_write(&pic, PIC_COMMAND_PORT, PIC_OCW3_READ_ISR);
    EXPECT_EQ(pic_read(&pic, PIC_COMMAND_PORT), 0x08);
    pic_write(&pic, PIC_COMMAND_PORT, PIC_OCW2_EOI);
    EXPECT_EQ(pic_acknowledge(&pic), 4);
    pic_write(&pic, PIC_COMMAND_PORT, PIC_OCW2_EOI);
    EXPECT_EQ(pic_read(&pic, PIC_COMMAND_PORT), 0x00);
    // The line has been high since the start, and a level that merely stays high does not request
    // again; it must fall before it can make another edge.
    pic_set_line(&pic, 4, false);
    pic_set_line(&pic, 4, true);            // a new edge
    pic_set_line(&pic, 4, false);           // withdrawn before acknowledgement
    EXPECT_EQ(pic_acknowledge(&pic), -1);
}

TEST_F(UartTest, HandlersRunOnTheMainLineOnlyWithInterruptsEnabled) {
    TestLine* line = com1_interrupting(com1_handler);
    pc_disable();
    testline_inject_str(line, "ab");
    // Reads a register with no effect on the receiver, just to give the machine a bus access.
    pc_inportb(COM1 + UART_SCR);   // an interrupt window, but the flag is off
    pc_idle();
    EXPECT_EQ(handler_log.calls, 0);
    // The first call reads 'a', which lets 'b' in; its request is taken after the first handler's
    // end of interrupt.
    pc_enable();                   // both taken here
    EXPECT_EQ(handler_log.bytes, (std::vector<uint8_t>{'a', 'b'}));
    EXPECT_EQ(handler_log.thread, std::this_thread::get_id());   // one CPU: the main line's
    // Interrupts are off while a handler runs and on again afterwards, as the next check shows.
    EXPECT_FALSE(handler_log.interrupts_were_on);
    EXPECT_TRUE(cpu_interrupts_enabled(&pc_machine().cpu));

    testline_inject_str(line, "c");
    pc_inportb(COM1 + UART_SCR);   // taken at the next bus access
    EXPECT_EQ(handler_log.bytes.size(), 3u);
    testline_inject_str(line, "d");
    pc_idle();
    EXPECT_EQ(handler_log.bytes.size(), 4u);
    EXPECT_EQ(pc_pic_state().isr, 0);
}

TEST_F(UartTest, AMaskedIrqIsDeliveredOnceUnmasked) {
    TestLine* line = com1_interrupting(com1_handler);
    // Masks the IRQ again after the helper opened it, so the request is latched in the 8259 but
    // not delivered.
    pc_outportb(PIC_DATA_PORT, 0xFF);
    testline_inject_str(line, "m");
    pc_take_interrupts();
    EXPECT_EQ(handler_log.calls, 0);
    // The write that clears the mask is itself enough to deliver the waiting request.
    pc_outportb(PIC_DATA_PORT, 0xEF);
    EXPECT_EQ(handler_log.bytes, std::vector<uint8_t>{'m'});
}

TEST_F(UartTest, AnInterruptOnAnEmptyVectorCallsNothingAndStaysInService) {
    TestLine* line = com1_interrupting(nullptr);
    testline_inject_str(line, "ab");
    pc_take_interrupts();
    // The request was acknowledged even though the vector is empty, so IRQ 4 is in service with no
    // handler to end it.
    EXPECT_EQ(pc_pic_state().isr, 0x10);
    EXPECT_FALSE(pic_interrupt_pending(&pc_machine().pic));
    // Reading 'a' by hand lets 'b' into RBR, and its request then waits behind the one in service.
    EXPECT_EQ(pc_inportb(COM1 + UART_RBR), 'a');
    pc_setvect(0x0C, com1_handler);
    pc_take_interrupts();
    EXPECT_EQ(handler_log.calls, 0);   // nobody ended the first one
    // Ends the first interrupt by hand, which releases the request for 'b' to the handler now
    // installed.
    pc_outportb(PIC_COMMAND_PORT, PIC_OCW2_EOI);
    EXPECT_EQ(handler_log.bytes, std::vector<uint8_t>{'b'});
}

// The context for the callback below: the line to answer on, and a place to note the thread it ran
// on.
struct Answer {
    TestLine* line;
    std::thread::id thread;
};

// Echoes the byte and adds '!', injecting from inside the transmit call. The context must outlive
// the line's use of the callback.
void answer_with_bang(uint8_t byte, void* context) {
    Answer* a = static_cast<Answer*>(context);
    a->thread = std::this_thread::get_id();
    uint8_t reply[2] = {byte, '!'};
    testline_inject(a->line, reply, 2);
}

TEST_F(UartTest, TransmitCallbackRunsOnTheMainLineAndMayAnswer) {
    TestLine* line = pc_wire_test_line(1, 4);
    Answer answer{line, {}};
    testline_on_transmit(line, answer_with_bang, &answer);
    pc_outportb(COM1 + UART_THR, '?');
    EXPECT_EQ(answer.thread, std::this_thread::get_id());
    EXPECT_EQ(pc_inportb(COM1 + UART_RBR), '?');
    EXPECT_EQ(pc_inportb(COM1 + UART_RBR), '!');
    // The sent list holds what the program transmitted; the injected answer belongs to the
    // receiving side.
    EXPECT_EQ(testline_sent(line), std::vector<uint8_t>{'?'});
    testline_clear_sent(line);
    EXPECT_TRUE(testline_sent(line).empty());
}

TEST_F(UartTest, ALostLineCountsOnlyOnceItsLastByteIsRead) {
    TestLine* line = pc_wire_test_line(1, 4);
    testline_inject_str(line, "xy");
    testline_hang_up(line);
    deliver();
    EXPECT_EQ(pc_line_lost(1), 0);   // x in RBR, y queued
    // Reading 'x' lets 'y' into RBR, so a byte is still unread and the loss is not yet reported.
    // Reading 'y' empties the line, and the report becomes 1.
    pc_inportb(COM1 + UART_RBR);
    EXPECT_EQ(pc_line_lost(1), 0);
    EXPECT_FALSE(comport_line_lost(&pc_machine().cards));
    pc_inportb(COM1 + UART_RBR);
    EXPECT_EQ(pc_line_lost(1), 1);
    EXPECT_FALSE(comport_line_lost(&pc_machine().cards));   // the program has not taken the port (OUT2 off)
    pc_outportb(COM1 + UART_MCR, UART_MCR_OUT2);
    EXPECT_TRUE(comport_line_lost(&pc_machine().cards));
    EXPECT_EQ(pc_line_lost(2), 0);
}

TEST_F(UartTest, ResetPowersTheSerialHardwareOff) {
    TestLine* line = com1_interrupting(com1_handler);
    // This and the steps below leave every kind of state behind for the reset to clear: framing, a
    // waiting byte and a cleared interrupt flag.
    pc_outportb(COM1 + UART_LCR, 0x1F);
    testline_inject_str(line, "z");
    pc_disable();
    board_power_on();
    EXPECT_TRUE(cpu_interrupts_enabled(&pc_machine().cpu));
    EXPECT_EQ(pc_bios_word(0), 0);
    EXPECT_EQ(pc_getvect(0x0C), nullptr);
    Pic8259 pic = pc_pic_state();
    EXPECT_EQ(pic.imr, 0xFF);
    EXPECT_EQ(pic.irr | pic.isr | pic.lines, 0);
    EXPECT_FALSE(pic_interrupt_pending(&pc_machine().pic));
    // The reset removed the card, so a new line is wired to look at the UART; 'z' must not turn up
    // in it.
    pc_wire_test_line(1, 4);
    Uart8250 u = pc_uart_state(1);
    EXPECT_EQ(u.ier | u.mcr | (u.lsr & UART_LSR_DR), 0);
    EXPECT_EQ(u.iir, UART_IIR_NO_INT);
}

TEST(UartCharTime, FromDivisorAndFraming) {
    struct Row {
        uint16_t divisor;
        uint8_t lcr;
        double bits;   // per character, start bit included
    };
    // The time is bits * divisor / 115200 seconds. For {384, 0x1F}: 1 start, 8 data, 1 parity and
    // 2 stop bits are 12, and 12 * 384 / 115200 is 40 ms.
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
        // The function returns whole nanoseconds, so a difference of up to 1 is allowed: ten bits
        // at 115200 baud last 86805.56 ns.
        EXPECT_NEAR(double(uart_char_time_ns(r.divisor, r.lcr)), r.bits * divisor / 115200.0 * 1e9, 1.0)
            << "divisor " << r.divisor << " lcr " << int(r.lcr);
    }
}


}  // namespace
