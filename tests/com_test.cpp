// The receiving half of the serial driver on the virtual PC's serial hardware, over test lines:
// the ring, port take-over and give-back, and a lost line (transmission: com_tx_test).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "pc/bus.h"
#include "pc/comport.h"
#include "pc/cpu.h"
#include "pc/machine.h"
#include "pc/power.h"
#include "pc/testline.h"
#include "serial/com.h"
#include "tests/support/serialtest.h"

namespace {

// A test here wires a test line, opens the port on it and injects bytes, which wait on the line
// until deliver() gives the handler a chance to store them in the ring. com_getc then takes them
// out, and the tests compare its results with rx_head, rx_tail and rx_overflow, which the driver's
// functions and the handler share. Other tests record the bus accesses of open and close and
// compare them with an exact list, or read back vectors and registers. The order inject, deliver,
// read matters wherever a test expects a byte at once.
class ComTest : public SerialTest {};

// The factor 37 is odd, so 256 neighbouring bytes all differ, and the i >> 8 term shifts the
// following 256: pattern(0) is 0 and pattern(256) is 1. Bytes one whole ring apart differ too, as
// pattern(8192) is 32, so a stale slot shows up.
uint8_t pattern(size_t i) { return uint8_t(i * 37 + (i >> 8)); }

std::vector<uint8_t> pattern_bytes(size_t count) {
    std::vector<uint8_t> bytes(count);
    for (size_t i = 0; i < count; ++i) bytes[i] = pattern(i);
    return bytes;
}

// Two separate functions, so that comparing a vector with their addresses tells which one it
// holds.
void other_handler_3(void) {}
void other_handler_4(void) {}

TEST_F(ComTest, ReceivedBytesComeOutWidenedAsSigned8Bit) {
    TestLine* line = open_com1();
    EXPECT_EQ(com_getc(), -1);
    struct Case { uint8_t byte; int16_t got; };
    // 0xFF widens to -1, the value com_getc also returns for an empty ring. The result alone can't
    // tell the two apart, so the indices are compared after the loop.
    const Case cases[] = {{'A', 65}, {0x80, -128}, {0xFE, -2}, {0xFF, -1}, {0x00, 0}, {0x7F, 127}};
    for (const Case& c : cases) testline_inject(line, &c.byte, 1);
    deliver();
    for (const Case& c : cases) EXPECT_EQ(com_getc(), c.got) << "byte " << int(c.byte);
    EXPECT_EQ(rx_tail.load(), rx_head.load());   // the 0xFF was taken too
    EXPECT_EQ(com_getc(), -1);
}

TEST_F(ComTest, BothIndicesWrapFrom8191ToZero) {
    TestLine* line = open_com1();
    // 8195 bytes take both indices past slot 8191: after byte 8191 they are 0, and they end at 3.
    const size_t total = RX_BUFFER_SIZE + 3;
    for (size_t i = 0; i < total; ++i) {
        uint8_t b = pattern(i);
        testline_inject(line, &b, 1);
        // Delivering and reading one byte at a time keeps at most one unread, so the ring never
        // fills although more than its size passes through.
        deliver();
        ASSERT_EQ(rx_head.load(), (i + 1) % RX_BUFFER_SIZE);
        ASSERT_EQ(com_getc(), int16_t(int8_t(b))) << "byte " << i;
        ASSERT_EQ(rx_tail.load(), (i + 1) % RX_BUFFER_SIZE);
    }
    EXPECT_EQ(rx_overflow.load(), 0);
}

TEST_F(ComTest, FullRingKeepsTheOldestBytesAndFlagsOverflow) {
    TestLine* line = open_com1();
    // Equal indices mean an empty ring, so one slot stays free and 8191 bytes fill it. Of these
    // 8193 bytes the last two find no room.
    std::vector<uint8_t> sent = pattern_bytes(RX_BUFFER_SIZE + 1);
    testline_inject(line, sent.data(), RX_BUFFER_SIZE - 1);
    deliver();
    EXPECT_EQ(unread_count(), RX_BUFFER_SIZE - 1);
    EXPECT_EQ(rx_overflow.load(), 0);

    // Counting restarts here so that the 2 expected below covers just the excess bytes, not the
    // 8191 already stored.
    pc_uart_reset_counts(1);
    testline_inject(line, sent.data() + RX_BUFFER_SIZE - 1, 2);
    deliver();
    EXPECT_EQ(rx_overflow.load(), 1);
    EXPECT_EQ(unread_count(), RX_BUFFER_SIZE - 1);
    EXPECT_EQ(pc_uart_reads(1, 0), 2u);   // each dropped byte was still read from RBR
    EXPECT_EQ(testline_pending(line), 0u);
    // Reading RBR is what clears the data-ready bit. If the handler left a dropped byte there, the
    // bit would stay set.
    EXPECT_EQ(pc_uart_state(1).lsr & UART_LSR_DR, 0);

    std::vector<uint8_t> first(sent.begin(), sent.begin() + RX_BUFFER_SIZE - 1);
    EXPECT_EQ(take_unread(), first);
    testline_inject_str(line, "z");
    deliver();
    EXPECT_EQ(com_getc(), 'z');
    EXPECT_EQ(rx_overflow.load(), 1);   // nothing clears it
}

TEST_F(ComTest, PushBackAtSlot8191) {
    TestLine* line = open_com1();
    // Both indices must get the same value, or the ring would seem to hold unread bytes. Starting
    // at 8191, one received byte is enough to wrap the head to 0.
    rx_head = RX_BUFFER_SIZE - 1;
    rx_tail = RX_BUFFER_SIZE - 1;
    testline_inject_str(line, "q");
    deliver();
    ASSERT_EQ(rx_head.load(), 0);
    EXPECT_EQ(com_getc(), 'q');
    EXPECT_EQ(rx_tail.load(), 0);
    // The tail steps back from 0 to 8191 and 0xC3 is stored there, over the 'q' already read.
    // Reading it again gives 195 - 256 = -61.
    com_ungetc(0x1C3);   // only the low 8 bits go back
    EXPECT_EQ(rx_tail.load(), RX_BUFFER_SIZE - 1);
    EXPECT_EQ(rx_buffer[RX_BUFFER_SIZE - 1], 0xC3);
    EXPECT_EQ(com_getc(), int16_t(int8_t(0xC3)));
    EXPECT_EQ(rx_tail.load(), 0);
}

TEST_F(ComTest, PushedBackBytesComeOutFirstInTheirOriginalOrder) {
    TestLine* line = open_com1();
    testline_inject_str(line, "xyzw");
    deliver();
    ASSERT_EQ(com_getc(), 'x');
    ASSERT_EQ(com_getc(), 'y');
    ASSERT_EQ(com_getc(), 'z');
    // Each push-back moves the tail one slot down, so the last byte read goes back first. The tail
    // goes from 3 to 0 while 'v' is stored at the head, behind 'w'.
    com_ungetc('z');
    com_ungetc('y');
    com_ungetc('x');
    testline_inject_str(line, "v");
    deliver();
    std::vector<uint8_t> expected = {'x', 'y', 'z', 'w', 'v'};
    EXPECT_EQ(take_unread(), expected);
    EXPECT_EQ(com_getc(), -1);
}

TEST_F(ComTest, FlushDiscardsUnreadBytesAndLeavesOverflowAlone) {
    TestLine* line = open_com1();
    testline_inject_str(line, "abc");
    deliver();
    ASSERT_EQ(com_getc(), 'a');
    // Set by hand, since three bytes can't overflow the ring; a flush that cleared the flag would
    // be noticed below.
    rx_overflow = 1;
    com_flush();
    EXPECT_EQ(rx_head.load(), 0);
    EXPECT_EQ(rx_tail.load(), 0);
    EXPECT_EQ(com_getc(), -1);
    EXPECT_EQ(com_getc(), -1);
    EXPECT_EQ(rx_overflow.load(), 1);
    testline_inject_str(line, "d");
    deliver();
    EXPECT_EQ(com_getc(), 'd');
}

TEST_F(ComTest, OpenAndCloseMakeTheirRegisterAccessesInOrder) {
    // The line is wired without opening the port, so that the trace can start before com_open
    // makes its first access.
    pc_wire_test_line(1, 4);
    std::vector<BusAccess> trace;
    pc_bus_trace(&trace);
    com_open(1, 4);
    // The last argument tells whether interrupts are enabled at that access. They stay off while
    // OUT2, IER and the PIC mask are set, and are on again for DTR and RTS. Each register is read
    // and changed by its own bits: 0xFF without bit 4 is 0xEF, and 0x08 with 0x03 is 0x0B.
    const std::vector<BusAccess> open = {
        bus_in(0x3FC, 0x00, false), bus_out(0x3FC, 0x08, false),   // OUT2 on
        bus_out(0x3F9, 0x01, false),                                // IER: received data
        bus_in(0x21, 0xFF, false),  bus_out(0x21, 0xEF, false),     // IRQ 4 unmasked
        bus_in(0x3FC, 0x08, true),  bus_out(0x3FC, 0x0B, true),     // DTR and RTS on
    };
    EXPECT_EQ(trace, open);
    trace.clear();
    com_close(4, 0);
    // The IRQ is masked first, before IER and OUT2 are turned off. 0x0B without OUT2 is 0x03, and
    // as keep_line is 0, the last write clears DTR and RTS as well.
    const std::vector<BusAccess> close = {
        bus_in(0x21, 0xEF, false),  bus_out(0x21, 0xFF, false),     // IRQ 4 masked
        bus_out(0x3F9, 0x00, false),                                // IER off
        bus_in(0x3FC, 0x0B, false), bus_out(0x3FC, 0x03, false),    // OUT2 off
        bus_out(0x3FC, 0x00, true),                                 // the line dropped
    };
    EXPECT_EQ(trace, close);
}

// The mask bit is 1 << irq and the vector 8 + irq, so IRQ 3 gives 0x08 and 0x0B. mcr_after is 0x0F
// without OUT2, that is 0x07, when the line is kept, and 0 when it is dropped.
struct CloseCase { int16_t port, irq, keep_line; uint8_t mask_bit; int16_t vector; uint8_t mcr_after; };
const CloseCase CLOSE_CASES[] = {
    {1, 4, 1, 0x10, 0x0C, 0x07},   // DTR, RTS on; OUT1 as it was
    {1, 4, 0, 0x10, 0x0C, 0x00},
    {2, 3, 1, 0x08, 0x0B, 0x07},
    {2, 3, 0, 0x08, 0x0B, 0x00},
};

class CloseLeavesTheIrqMaskedAndTheOldVectorBack
    : public ComTest, public ::testing::WithParamInterface<CloseCase> {};

TEST_P(CloseLeavesTheIrqMaskedAndTheOldVectorBack, EveryCase) {
    const CloseCase& c = GetParam();
    SCOPED_TRACE("COM" + std::to_string(c.port) + " IRQ " + std::to_string(c.irq) + " keep_line " +
                 std::to_string(c.keep_line));
    pc_wire_test_line(c.port, c.irq);
    uint16_t base = PC_COM_BASE[c.port - 1];
    // Both vectors get a known handler, so that a change to the one belonging to the other IRQ is
    // noticed too.
    pc_setvect(0x0B, other_handler_3);
    pc_setvect(0x0C, other_handler_4);
    // With every IRQ unmasked beforehand, the mask register must equal exactly mask_bit after the
    // close: the driver masks its own IRQ and leaves the others open.
    pc_outportb(0x21, 0x00);
    pc_outportb(base + 4, 0x04);   // OUT1 on, DTR and RTS off before the run
    pc_handler before = pc_getvect(c.vector);

    com_open(c.port, c.irq);
    EXPECT_EQ(pc_getvect(c.vector), com_isr);
    EXPECT_EQ(saved_vector, before);
    EXPECT_EQ(com_base, base);
    EXPECT_EQ(pc_inportb(0x21) & c.mask_bit, 0);
    EXPECT_EQ(pc_inportb(base + 1), 0x01);
    // OUT1 from before (0x04), OUT2 (0x08) and DTR with RTS (0x03) make 0x0F.
    EXPECT_EQ(pc_inportb(base + 4), 0x0F);

    com_close(c.irq, c.keep_line);
    EXPECT_EQ(pc_inportb(0x21), c.mask_bit);
    EXPECT_EQ(pc_inportb(base + 1), 0x00);
    EXPECT_EQ(pc_inportb(base + 4), c.mcr_after);
    EXPECT_EQ(pc_getvect(c.vector), before);
    EXPECT_EQ(pc_getvect(0x0B), other_handler_3);
    EXPECT_EQ(pc_getvect(0x0C), other_handler_4);
}

INSTANTIATE_TEST_SUITE_P(ComTest, CloseLeavesTheIrqMaskedAndTheOldVectorBack, ::testing::ValuesIn(CLOSE_CASES));

TEST_F(ComTest, AnIrqOtherThan3Or4ChangesNoVectorAndEnablesNoInterrupt) {
    TestLine* line = pc_wire_test_line(1, 4);
    pc_setvect(0x0B, other_handler_3);
    pc_setvect(0x0C, other_handler_4);
    std::vector<BusAccess> trace;
    pc_bus_trace(&trace);
    com_open(1, 5);
    // Just the DTR and RTS step remains; OUT2, IER and the PIC mask are not touched.
    const std::vector<BusAccess> open = {bus_in(0x3FC, 0x00, true), bus_out(0x3FC, 0x03, true)};
    EXPECT_EQ(trace, open);
    EXPECT_EQ(pc_getvect(0x0B), other_handler_3);
    EXPECT_EQ(pc_getvect(0x0C), other_handler_4);
    EXPECT_EQ(pc_pic_state().imr, 0xFF);
    EXPECT_EQ(pc_uart_state(1).ier, 0x00);

    // No handler runs for this byte, so it stays in the UART with data-ready set while com_getc
    // finds the ring empty.
    testline_inject_str(line, "a");
    for (int i = 0; i < 3; ++i) EXPECT_EQ(com_getc(), -1);
    EXPECT_EQ(pc_uart_state(1).lsr & UART_LSR_DR, UART_LSR_DR);   // never taken

    trace.clear();
    com_close(5, 0);
    const std::vector<BusAccess> close = {bus_out(0x3FC, 0x00, true)};
    EXPECT_EQ(trace, close);
    EXPECT_EQ(pc_getvect(0x0C), other_handler_4);
}

TEST_F(ComTest, PortAddressesComeFromTheBiosDataArea) {
    pc_wire_test_line(1, 4);
    pc_wire_test_line(2, 3);
    pc_wire_test_line(4, 3);
    struct Case { int16_t port; uint16_t base; };
    // COM3 gives 0 although COM4 is wired, so a gap doesn't move later ports down. Numbers outside
    // 1 to 4 give 0 as well.
    const Case cases[] = {{0, 0}, {1, 0x3F8}, {2, 0x2F8}, {3, 0}, {4, 0x2E8}, {5, 0}, {-1, 0}};
    for (const Case& c : cases) EXPECT_EQ(com_port_address(c.port), c.base) << "port " << c.port;
}

TEST_F(ComTest, APortWithoutBaseAddressTouchesNoUartAddress) {
    std::vector<BusAccess> trace;
    pc_bus_trace(&trace);
    com_open(3, 4);   // nothing wired at COM3
    EXPECT_EQ(com_base, 0);
    EXPECT_EQ(com_putc('x'), 0);
    EXPECT_EQ(com_puts("QQ"), 0);
    com_set_loopback(1);
    com_isr();
    com_close(4, 0);
    // With a base of 0, a UART access would land on ports 0 to 6. Just the PIC's two ports may
    // appear in the trace.
    for (const BusAccess& a : trace) EXPECT_TRUE(a.port == 0x20 || a.port == 0x21) << a;
    EXPECT_EQ(pc_getvect(0x0C), nullptr);
}


struct LineLost {
    int reason;
};

// Throwing unwinds out of com_getc back into the test, which can then check the reason.
void throw_line_lost(int reason) { throw LineLost{reason}; }

TEST_F(ComTest, AnEmptyPollEndsTheRunOnceTheLostLineIsDrained) {
    TestLine* line = open_com1();
    pc_set_abort_handler(throw_line_lost);
    testline_inject_str(line, "ab");
    testline_hang_up(line);
    // Declared outside the try block so that the bytes read before the throw can still be checked.
    std::string got;
    try {
        // The limit makes the test fail instead of looping forever if the lost line is never
        // reported.
        for (int polls = 0; polls < 100; ++polls) {
            int16_t c = com_getc();
            if (c != -1) got += char(c);
        }
        FAIL() << "the run went on";
    } catch (const LineLost& lost) {
        EXPECT_EQ(lost.reason, PC_ABORT_LINE_LOST);
    }
    EXPECT_EQ(got, "ab");
}

}  // namespace
