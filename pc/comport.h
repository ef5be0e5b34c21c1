// The four COM port cards: the 8250 on each, the line plugged into it, the IRQ line the card is
// wired to, and the pacing clock by which received bytes enter RBR at the UART's character rate.
// A card exists (and has its base address in the BIOS data area) exactly while a line is plugged
// in; the line is opened when the program first touches the card, never before. A card with a
// line is a device on the board (pc/device.h): it asks the halt for what its line waits for (a
// descriptor, a deadline, or nothing when the line is ready now), and delivers due bytes at
// interrupt windows.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include "pc/bus.h"
#include "pc/line.h"
#include "pc/pic8259.h"
#include "pc/ports.h"
#include "pc/schedule.h"
#include "pc/slots.h"
#include "pc/stop.h"
#include "pc/uart8250.h"

// The COM port cards a PC has room for (COM1 to COM4): their standard base addresses, and the
// IRQ lines they are wired to unless the wiring says otherwise.
constexpr uint16_t PC_COM_BASE[PC_COM_PORTS] = {0x3F8, 0x2F8, 0x3E8, 0x2E8};
constexpr int16_t PC_COM_DEFAULT_IRQ[PC_COM_PORTS] = {4, 3, 4, 3};

// Due bytes taken from the line at one look, at most.
constexpr size_t COMPORT_QUEUE_SIZE = 2048;

struct ComCards;

// A card's line is looked at on its look schedule (pc/schedule.h).
// One card, a record of the machine's ComCards.
struct ComPort {
    Uart8250 uart{};
    std::unique_ptr<Line> line;       // plugged in: the card exists
    int16_t irq_line = 0;
    ComCards* cards = nullptr;        // the cards it sits among, and through them its machine
    bool tried = false;               // open() has been called
    bool open = false;                // and succeeded: uart.line is the line
    std::string problem;              // why open() failed
    LineError error = LineError::NONE;  // and its kind
    bool paced = false;
    size_t budget = 0;                // bytes a line that is not paced may still give this window
    // The pacing clock.
    uint16_t timed_divisor = 0xFFFF;  // the divisor and framing char_time was computed for
    uint8_t timed_lcr = 0xFF;
    LookSchedule look;                // when the line is looked at, and the bytes due at a look
    pc_time_ns next_service = INT64_MAX;
    // Due bytes taken from the line, waiting for RBR.
    uint8_t queue[COMPORT_QUEUE_SIZE];
    size_t queue_pos = 0, queue_len = 0;
};

// The four cards, one record of the machine, and the parts of the machine they plug into.
struct ComCards {
    ComPort ports[PC_COM_PORTS];
    Bus* bus = nullptr;
    Pic8259* pic = nullptr;
    DeviceSlots* slots = nullptr;
    StopState* stop = nullptr;
};

// Power-on: every card unplugged, registers reset, wired to its machine's parts.
void comport_power_on(ComCards* cards, Bus* bus, Pic8259* pic, DeviceSlots* slots, StopState* stop);
// As the pc_ functions below, on `cards`.
void comport_attach(ComCards* cards, int16_t port, int16_t irq_line, std::unique_ptr<Line> line);
ComPort* comport_card(ComCards* cards, int16_t port);   // nullptr outside 1 to 4
bool comport_take_over(ComPort* card);                    // the line is open
const char* comport_problem(const ComPort* card);        // why it could not be opened, or nullptr
bool comport_lost(const ComPort* card);                  // lost, and every byte read from RBR
// True while a taken-over port (OUT2 on) has lost its line and every byte was read from RBR.
bool comport_line_lost(const ComCards* cards);

// The current machine's cards (pc/board.h). Plugs `line` into COM `port` (1 to 4), its card
// wired to IRQ `irq_line`. Replaces (and closes) whatever was plugged in before; nullptr
// unplugs, leaving the base address 0.
void pc_attach_line(int16_t port, int16_t irq_line, std::unique_ptr<Line> line);
Line* pc_line(int16_t port);                 // the line plugged into the port, or nullptr
// Opens the port's line now, as the program's first access to the card would. 1 when the line
// is open (also when it was already), 0 when it could not be (see pc_line_problem).
int pc_line_take_over(int16_t port);
int pc_line_taken(int16_t port);             // the line has been opened for the program
const char* pc_line_problem(int16_t port);   // why the line could not be opened, or nullptr
LineError pc_line_error(int16_t port);       // and the kind of it (NONE when it opened or was not tried)
// Nonzero when the port's line has been lost and every byte it delivered has been read from RBR.
int pc_line_lost(int16_t port);
// pc_line_lost_reason and pc_com_irq_line are the program's: pc/ports.h.

// The current machine's UART of COM `port`; nullptr for a port number outside 1 to 4.
Uart8250* comport_uart(int16_t port);
