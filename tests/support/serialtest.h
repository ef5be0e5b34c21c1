// Fixtures for the serial driver and serial hardware tests: a fresh machine with the driver at
// its program-start state, COM ports on test lines, and a look at the ring and the bus.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <vector>

#include "pc/bus.h"
#include "pc/testline.h"

class SerialTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

public:
    // Wires COM1 to a test line with its card on IRQ 4 and opens the driver on it.
    static TestLine* open_com1();
    // Delivers every byte the lines hold to the ring (the handler runs for each).
    static void deliver();
    // Takes every unread byte out of the ring with com_getc, without idling.
    static std::vector<uint8_t> take_unread();
    static uint16_t unread_count();
};

// Reports, for a test's read hook, which of a port's MSR and LSR polls is being made and
// turns CTS and THRE on at the polls asked for (0: never).
struct PollScript {
    TestLine* line;
    uint16_t base;
    uint64_t cts_on_at;
    uint64_t thre_on_at;
    uint64_t msr_polls = 0;
    uint64_t lsr_polls = 0;
};
void poll_script_hook(uint16_t port, void* context);

// A bus access, for expected traces.
BusAccess bus_in(uint16_t port, uint8_t value, bool interrupts_enabled);
BusAccess bus_out(uint16_t port, uint8_t value, bool interrupts_enabled);
std::ostream& operator<<(std::ostream& out, const BusAccess& a);
