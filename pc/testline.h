// An in-memory cable for tests: inject what the host sends, collect what the program sent,
// drive CTS and THRE, and count the program's register reads.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>
#include "pc/uart_line.h"

class TestLine;

// Attaches a fresh test line to COM `port` with its card on IRQ `irq_line`; the machine
// keeps ownership. Returns the line for the test to drive.
TestLine* pc_wire_test_line(int16_t port, int16_t irq_line);

void testline_inject(TestLine* line, const void* bytes, size_t count);   // host -> UART, in order
void testline_inject_str(TestLine* line, const char* text);
size_t testline_pending(TestLine* line);                // injected, not yet taken into RBR
std::vector<uint8_t> testline_sent(TestLine* line);     // every byte the program transmitted
void testline_clear_sent(TestLine* line);
void testline_set_cts(TestLine* line, bool on);         // MSR CTS (default on)
void testline_set_thre(TestLine* line, bool empty);     // LSR THRE (default empty)
// Called for each transmitted byte (on the main line), e.g. to script a host's answers.
void testline_on_transmit(TestLine* line, void (*callback)(uint8_t byte, void* context), void* context);
void testline_hang_up(TestLine* line);                  // the far end goes away

// Register-read counter of COM `port`'s UART: reads of base + offset since the last reset.
uint64_t pc_uart_reads(int16_t port, int offset);
void pc_uart_reset_counts(int16_t port);
