// What the program is told about its COM ports, in its own terms: why a port cannot be used,
// how to wire its card otherwise, and how its line was lost. The first three on Linux in
// pc/linux/wiring.cpp, which wires the ports; the rest from the board (pc/board.cpp).
#pragma once
#include <cstdint>
#include <string>

// How many COM ports the machine has: COM1 to COM4.
constexpr int16_t PC_COM_PORTS = 4;

// For the program's messages, in its own terms. Why COM `port` cannot be used, as the rest of a
// sentence that begins "COMn " and says what to do about it ("has no device: ... (wire it
// with ...)", "cannot be opened: ...", "is wired to a host that cannot be reached (...)");
// nullptr when the port has a card and, once taken over, its line is open.
const char* pc_com_problem(int16_t port);
// The device COM `port` is wired to, as it may be shown; nullptr before the wiring.
const char* pc_com_device(int16_t port);
// Whether the connection outlives the run once the program gives COM `port` back with DTR
// kept: true for a device or a network host; false for a command, which is hung up when the
// run ends.
bool pc_com_keeps_line(int16_t port);
// How to wire COM `port`'s card to IRQ `irq`, as the rest of a sentence ("wire the card with ...").
std::string pc_com_irq_hint(int16_t port, int16_t irq);
// Why the port's line was lost, when the line knows more than that the far end hung up (see
// Line::lost_reason in pc/line.h); nullptr otherwise.
const char* pc_line_lost_reason(int16_t port);
int16_t pc_com_irq_line(int16_t port);       // the IRQ the port's card is wired to; 0 without a card
