// An in-memory cable for tests: inject what the host sends, collect what the program sent,
// drive CTS and THRE, and count the program's register reads. Built into the test-support
// library varnox_testline, never into the program.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

class TestLine;

// Attaches a fresh test line to COM `port` with its card on IRQ `irq_line`, already taken over
// (a modem that is on and connected, at 9600 8N1); the machine keeps ownership. Returns the line
// for the test to drive.
TestLine* pc_wire_test_line(int16_t port, int16_t irq_line);

// Host -> UART, in order. The bytes are not paced: at each interrupt window every byte the
// receiver can take goes in, one per RBR read. Any thread may inject; the machine is woken.
void testline_inject(TestLine* line, const void* bytes, size_t count);
void testline_inject_str(TestLine* line, const char* text);
size_t testline_pending(TestLine* line);                // injected, not yet taken into RBR
std::vector<uint8_t> testline_sent(TestLine* line);     // every byte the program transmitted
void testline_clear_sent(TestLine* line);
void testline_set_cts(TestLine* line, bool on);         // MSR CTS (default on); main line only
void testline_set_thre(TestLine* line, bool empty);     // LSR THRE (default empty)
// Called on the main line for each transmitted byte, as THR is written, e.g. to script a host's
// answers (which it may inject at once).
void testline_on_transmit(TestLine* line, void (*callback)(uint8_t byte, void* context), void* context);
void testline_hang_up(TestLine* line);                  // the far end goes away

// Register-read counters: the machine's bus counts every read from now on, every count 0.
// Wiring a test line starts them too.
void pc_uart_count_reads(void);
// Reads of COM `port`'s base + offset since the counting started or the port's counts were reset.
uint64_t pc_uart_reads(int16_t port, int offset);
void pc_uart_reset_counts(int16_t port);
// The divisor latch and LCR of COM `port`'s UART as if found so on the line at take-over.
void pc_uart_set_found(int16_t port, uint16_t divisor, uint8_t lcr);
