// What the program is told about its COM ports, in its own terms: why a port cannot be used and
// how to wire its card otherwise. On Linux in pc/linux/wiring.cpp, which wires the ports.
#pragma once
#include <cstdint>
#include <string>

// For the program's messages, in its own terms. Why COM `port` cannot be used, as the rest of a
// sentence that begins "COMn " and says what to do about it ("has no device: ... (wire it
// with ...)", "cannot be opened: ...", "is wired to a host that cannot be reached (...)");
// nullptr when the port has a card and, once taken over, its line is open.
const char* pc_com_problem(int16_t port);
// The device COM `port` is wired to, as it may be shown; nullptr before the wiring.
const char* pc_com_device(int16_t port);
// How to wire COM `port`'s card to IRQ `irq`, as the rest of a sentence ("wire the card with ...").
std::string pc_com_irq_hint(int16_t port, int16_t irq);
