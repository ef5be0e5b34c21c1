// Fixtures for the serial driver and serial hardware tests (see serialtest.h).
#include "tests/support/serialtest.h"

#include <iomanip>

#include "pc/comport.h"
#include "pc/cpu.h"
#include "pc/machine.h"
#include "pc/power.h"
#include "pc/testline.h"
#include "serial/com.h"

// The driver's variables are globals that outlive a test, so each is set back by hand: equal head
// and tail mean an empty ring.
void SerialTest::SetUp() {
    pc_reset();
    pc_uart_count_reads();
    pc_set_bus_read_cost(0);
    com_base = 0;
    saved_vector = nullptr;
    rx_head = 0;
    rx_tail = 0;
    rx_overflow = 0;
}

// The trace, read hook and abort handler are removed before the reset, so that none set by this
// test is called during it or in the next test.
void SerialTest::TearDown() {
    pc_bus_trace(nullptr);
    pc_bus_on_read(nullptr, nullptr);
    pc_set_abort_handler(nullptr);
    pc_set_bus_read_cost(1);
    pc_reset();
    com_base = 0;
}

TestLine* SerialTest::open_com1() {
    TestLine* line = pc_wire_test_line(1, 4);
    com_open(1, 4);
    return line;
}

void SerialTest::deliver() { pc_take_interrupts(); }

std::vector<uint8_t> SerialTest::take_unread() {
    std::vector<uint8_t> bytes;
    while (rx_head.load() != rx_tail.load()) bytes.push_back(uint8_t(com_getc()));
    return bytes;
}

// The mask keeps the difference right after head has wrapped: with a mask of 1023, head 2 and tail
// 1020 give -1018, which masks to 6.
uint16_t SerialTest::unread_count() { return uint16_t((rx_head.load() - rx_tail.load()) & RX_INDEX_MASK); }

// Counts before comparing, so the first poll is number 1 and a setting of 0 never matches. With
// cts_on_at 3, CTS goes on during the third MSR read.
void poll_script_hook(uint16_t port, void* context) {
    PollScript* s = static_cast<PollScript*>(context);
    if (port == s->base + 6 && ++s->msr_polls == s->cts_on_at) testline_set_cts(s->line, true);
    if (port == s->base + 5 && ++s->lsr_polls == s->thre_on_at) testline_set_thre(s->line, true);
}

BusAccess bus_in(uint16_t port, uint8_t value, bool interrupts_enabled) {
    return BusAccess{port, value, false, interrupts_enabled, false};
}

BusAccess bus_out(uint16_t port, uint8_t value, bool interrupts_enabled) {
    return BusAccess{port, value, true, interrupts_enabled, false};
}

// Prints, for example, "in 0x3FD -> 0x60 (IF on)". The saved flags put the stream back to its
// former number base afterwards.
std::ostream& operator<<(std::ostream& out, const BusAccess& a) {
    std::ios_base::fmtflags flags = out.flags();
    out << (a.write ? "out 0x" : "in 0x") << std::hex << std::uppercase << a.port << (a.write ? " <- 0x" : " -> 0x")
        << std::setw(2) << std::setfill('0') << int(a.value) << (a.interrupts_enabled ? " (IF on)" : " (IF off)")
        << (a.from_handler ? " in handler" : "");
    out.flags(flags);
    return out;
}
