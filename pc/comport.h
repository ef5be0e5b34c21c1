// The four COM port cards: the 8250 on each, the line plugged into it, the IRQ line the card is
// wired to, and the pacing clock by which received bytes enter RBR at the UART's character rate.
// A card exists (and has its base address in the BIOS data area) exactly while a line is plugged
// in; the line is opened when the program first touches the card, never before.
#pragma once
#include <cstdint>
#include <memory>
#include "pc/line.h"
#include "pc/uart8250.h"

// Standard base addresses of the COM1 to COM4 cards, and the IRQ lines they are wired to
// unless the wiring says otherwise.
constexpr uint16_t PC_COM_BASE[4] = {0x3F8, 0x2F8, 0x3E8, 0x2E8};
constexpr int16_t PC_COM_DEFAULT_IRQ[4] = {4, 3, 4, 3};

// How long a paced line's bytes may wait in the kernel before the machine looks for them while
// the line is busy: one look delivers every byte that fell due since the last.
constexpr pc_time_ns COMPORT_LOOK_INTERVAL_NS = 8000000;

// Plugs `line` into COM `port` (1 to 4), its card wired to IRQ `irq_line`. Replaces (and closes)
// whatever was plugged in before; nullptr unplugs, leaving the base address 0.
void pc_attach_line(int16_t port, int16_t irq_line, std::unique_ptr<Line> line);
Line* pc_line(int16_t port);                 // the line plugged into the port, or nullptr
// Opens the port's line now, as the program's first access to the card would. 1 when the line
// is open (also when it was already), 0 when it could not be (see pc_line_problem).
int pc_line_take_over(int16_t port);
int pc_line_taken(int16_t port);             // the line has been opened for the program
const char* pc_line_problem(int16_t port);   // why the line could not be opened, or nullptr
// Nonzero when the port's line has been lost and every byte it delivered has been read from RBR.
int pc_line_lost(int16_t port);
// Why the port's line was lost, when the line knows more than that the far end hung up (see
// Line::lost_reason); nullptr otherwise.
const char* pc_line_lost_reason(int16_t port);
int16_t pc_com_irq_line(int16_t port);       // the IRQ the port's card is wired to; 0 without a card

// Inside the virtual PC.
// The card that decodes I/O address `address`, with the register offset; nullptr when none does.
int16_t comport_decode(uint16_t address, int* offset);
uint8_t comport_read(int16_t port, int offset);
void comport_write(int16_t port, int offset, uint8_t value);
Uart8250* comport_uart(int16_t port);        // nullptr for a port number outside 1 to 4
// An interrupt window begins: a line that is not paced may give at most one look's worth of
// bytes in it (a test's host that keeps injecting must not hold the window open for ever).
void comport_window_begin(void);
// Puts received bytes that are due by `now` (the CPU's idea of the time, which may lag the
// clock a little) into free RBRs. True when a byte went into an RBR.
bool comport_feed(pc_time_ns* now);
// True while a taken-over port (OUT2 on) has lost its line and every byte was read from RBR.
bool comport_line_lost(void);
// For the halt: the earliest time a card wants to look at its line again (INT64_MAX: none), and
// whether the card waits for the line's descriptor to become readable.
pc_time_ns comport_next_look(int16_t port);
bool comport_waits_for_input(int16_t port);
// The line's descriptor is readable (or hung up): look at it at the next window.
void comport_input_ready(int16_t port);
// When a taken-over port last had traffic: a byte delivered or a register written (0: never).
pc_time_ns comport_last_activity(void);
void comport_note_activity(pc_time_ns now);
// Power-on: every card unplugged, registers reset.
void comport_power_on(void);
