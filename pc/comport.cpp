// The COM port cards. Received bytes reach RBR only on the main line, at interrupt windows: the
// card asks its line for the bytes that have fallen due by now (one character time each at the
// UART's divisor and framing) and puts them into RBR one after the other as the handler frees it,
// so one look at the line delivers everything that arrived since the last. A byte that finds RBR
// busy waits (in the card's queue, the line or the kernel): the machine never drops one.
#include "pc/comport.h"

#include <string>
#include "pc/bus.h"
#include "pc/clock.h"
#include "pc/pic8259.h"

namespace {

constexpr int16_t PORTS = 4;
constexpr size_t QUEUE_SIZE = 2048;   // due bytes taken from the line at one look, at most

struct ComPort {
    Uart8250 uart{};
    std::unique_ptr<Line> line;       // plugged in: the card exists
    int16_t irq_line = 0;
    bool tried = false;               // open() has been called
    bool open = false;                // and succeeded: uart.line is the line
    std::string problem;              // why open() failed
    bool paced = false;
    size_t budget = 0;                // bytes a line that is not paced may still give this window
    // The pacing clock.
    uint16_t timed_divisor = 0xFFFF;  // the divisor and framing char_time was computed for
    uint8_t timed_lcr = 0xFF;
    pc_time_ns char_time = 0;
    pc_time_ns next_due = 0;          // when the next byte from the line falls due
    pc_time_ns next_look = 0;         // when the line is next asked for bytes
    bool idle = true;                 // the last look found nothing
    pc_time_ns next_service = INT64_MAX;
    // Due bytes taken from the line, waiting for RBR.
    uint8_t queue[QUEUE_SIZE];
    size_t queue_pos = 0, queue_len = 0;
};

ComPort ports[PORTS];
pc_time_ns last_activity = 0;

bool valid(int16_t port) { return port >= 1 && port <= PORTS; }

ComPort* card_of(Uart8250* u) { return &ports[u->card]; }

uint8_t cards_on_irq[8];   // for each IRQ line, the cards (bit n: COM n+1) wired to it

void wire_irq_lines() {
    for (uint8_t& cards : cards_on_irq) cards = 0;
    for (int16_t i = 0; i < PORTS; ++i)
        if (ports[i].line && ports[i].irq_line >= 0 && ports[i].irq_line < 8)
            cards_on_irq[ports[i].irq_line] |= uint8_t(1u << i);
}

// An IRQ line carries the OR of the outputs of every card wired to it.
bool irq_level(int irq) {
    for (unsigned cards = cards_on_irq[irq]; cards != 0; cards &= cards - 1)
        if (ports[__builtin_ctz(cards)].uart.irq_output) return true;
    return false;
}

void sync_irq_line(Uart8250* u) {
    const int16_t irq = ports[u->card].irq_line;
    if (irq < 0 || irq > 7) return;
    pic_set_line(bus_pic(), irq, irq_level(irq));
    bus_pic_changed();
}

void refresh_inputs(ComPort& c) { uart_set_line_inputs(&c.uart, c.line->modem_inputs()); }

// Puts the next queued (or, from a line that is not paced, the next available) byte into RBR.
bool feed_one(ComPort& c) {
    if (!c.open || !uart_receiver_ready(&c.uart)) return false;
    uint8_t byte;
    if (c.queue_pos < c.queue_len) {
        byte = c.queue[c.queue_pos++];
    } else if (!c.paced && c.budget > 0 && c.line->receive(&byte, 1) == 1) {
        --c.budget;
    } else {
        return false;
    }
    uart_receive(&c.uart, byte);
    return true;
}

void on_receiver_free(Uart8250* u) { feed_one(*card_of(u)); }

void update_char_time(ComPort& c) {
    const uint16_t divisor = uart_divisor(&c.uart);
    const uint8_t framing = c.uart.lcr & 0x0F;
    if (divisor == c.timed_divisor && framing == c.timed_lcr) return;
    c.timed_divisor = divisor;
    c.timed_lcr = framing;
    c.char_time = uart_char_time_ns(divisor, framing);
}

// Asks a paced line for every byte due by `now`. The clock may make up at most one look's
// interval of lag, so a burst after a pause never runs faster than the line would have.
void look(ComPort& c, pc_time_ns now) {
    update_char_time(c);
    if (c.next_due < now - COMPORT_LOOK_INTERVAL_NS) c.next_due = now - COMPORT_LOOK_INTERVAL_NS;
    int64_t due = (now - c.next_due) / c.char_time + 1;
    if (due > int64_t(QUEUE_SIZE)) due = QUEUE_SIZE;
    const size_t got = c.line->receive(c.queue, size_t(due));
    c.queue_pos = 0;
    c.queue_len = got;
    c.next_due += pc_time_ns(got) * c.char_time;
    c.idle = got == 0;
    c.next_look = now + COMPORT_LOOK_INTERVAL_NS;
    if (got == 0 && c.line->lost()) refresh_inputs(c);   // carrier gone
}

void take_over(ComPort& c) {
    if (c.tried || !c.line) return;
    c.tried = true;
    std::string problem;
    if (!c.line->open(&problem)) {
        c.problem = problem.empty() ? "it cannot be opened" : problem;
        return;
    }
    c.open = true;
    c.paced = c.line->paced();
    c.uart.line = c.line.get();
    uint16_t divisor = 12;
    uint8_t lcr = 0x03;
    c.line->initial_settings(&divisor, &lcr);
    c.uart.dll = uint8_t(divisor & 0xFF);
    c.uart.dlm = uint8_t(divisor >> 8);
    c.uart.lcr = lcr;
    c.next_due = c.next_look = 0;
    c.idle = false;   // what waited in the kernel before the take-over is looked for at once
    c.queue_pos = c.queue_len = 0;
    c.next_service = INT64_MIN;   // the first window services the line
    // The modem status as found before the program starts: no change is flagged for it.
    c.uart.line_inputs = c.line->modem_inputs() & UART_MSR_INPUTS;
    if (!(c.uart.mcr & UART_MCR_LOOP)) c.uart.msr = c.uart.line_inputs;
    uart_update(&c.uart);
}

void close_line(ComPort& c) {
    if (c.open) c.line->close();
    c.open = false;
    c.uart.line = nullptr;
}

}  // namespace

void comport_power_on(void) {
    last_activity = 0;
    for (int16_t i = 0; i < PORTS; ++i) pc_attach_line(int16_t(i + 1), PC_COM_DEFAULT_IRQ[i], nullptr);
}

void pc_attach_line(int16_t port, int16_t irq_line, std::unique_ptr<Line> line) {
    if (!valid(port)) return;
    ComPort& c = ports[port - 1];
    close_line(c);
    c.line = std::move(line);
    c.irq_line = irq_line;
    c.tried = false;
    c.open = false;
    c.problem.clear();
    c.paced = false;
    c.timed_divisor = 0xFFFF;
    c.queue_pos = c.queue_len = 0;
    c.next_service = INT64_MAX;
    c.uart.line = nullptr;
    c.uart.card = int16_t(port - 1);
    c.uart.irq_changed = sync_irq_line;
    c.uart.receiver_free = on_receiver_free;
    c.uart.line_inputs = 0;   // a new cable: no modem inputs until the line reports them
    uart_power_on(&c.uart);
    wire_irq_lines();
    for (int irq = 0; irq < 8; ++irq) pic_set_line(bus_pic(), irq, irq_level(irq));   // the new wiring
    bus_pic_changed();
}

Line* pc_line(int16_t port) { return valid(port) ? ports[port - 1].line.get() : nullptr; }

int pc_line_take_over(int16_t port) {
    if (!valid(port) || !ports[port - 1].line) return 0;
    take_over(ports[port - 1]);
    return ports[port - 1].open ? 1 : 0;
}

int pc_line_taken(int16_t port) { return valid(port) && ports[port - 1].open ? 1 : 0; }

const char* pc_line_problem(int16_t port) {
    if (!valid(port) || ports[port - 1].problem.empty()) return nullptr;
    return ports[port - 1].problem.c_str();
}

int pc_line_lost(int16_t port) {
    if (!valid(port)) return 0;
    ComPort& c = ports[port - 1];
    if (!c.open || (c.uart.lsr & UART_LSR_DR) || c.queue_pos < c.queue_len) return 0;
    return c.line->lost() ? 1 : 0;
}

const char* pc_line_lost_reason(int16_t port) {
    if (!valid(port) || !ports[port - 1].line) return nullptr;
    return ports[port - 1].line->lost_reason();
}

int16_t pc_com_irq_line(int16_t port) { return valid(port) && ports[port - 1].line ? ports[port - 1].irq_line : 0; }

int16_t comport_decode(uint16_t address, int* offset) {
    // The four cards sit at 0x3F8, 0x2F8, 0x3E8 and 0x2E8: the same address but for bit 8 (COM1
    // and COM3 have it) and bit 4 (COM1 and COM2 have it), so two bits name the card.
    if ((address & 0xFEE8) != 0x02E8) return 0;
    const int16_t i = int16_t(((~address >> 8) & 1) | (((~address >> 4) & 1) << 1));
    if (!ports[i].line) return 0;
    *offset = address & 0x07;
    return int16_t(i + 1);
}

uint8_t comport_read(int16_t port, int offset) {
    ComPort& c = ports[port - 1];
    if (!c.tried) take_over(c);
    return uart_read(&c.uart, offset);
}

void comport_write(int16_t port, int offset, uint8_t value) {
    ComPort& c = ports[port - 1];
    if (!c.tried) take_over(c);
    uart_write(&c.uart, offset, value);
    if (!c.open) return;
    const pc_time_ns now = pc_now_ns();
    last_activity = now;
    // Writing THR may have left bytes queued on the line: let it say when to write them.
    c.next_service = c.line->next_service(now);
}

pc_time_ns comport_last_activity(void) { return last_activity; }

void comport_note_activity(pc_time_ns now) { last_activity = now; }

Uart8250* comport_uart(int16_t port) { return valid(port) ? &ports[port - 1].uart : nullptr; }

void comport_window_begin(void) {
    for (ComPort& c : ports) c.budget = QUEUE_SIZE;
}

bool comport_feed(pc_time_ns* now) {
    bool fed = false;
    for (ComPort& c : ports) {
        if (!c.open) continue;
        if (!uart_receiver_ready(&c.uart)) continue;
        if (c.queue_pos == c.queue_len && c.paced) {
            // An idle line is looked at only once the halt saw its descriptor become readable.
            if (c.idle) continue;
            if (*now < c.next_look) continue;
            look(c, *now);
        }
        if (feed_one(c)) fed = true;
    }
    // Housekeeping the lines asked for (modem status, queued output), at most when it is due.
    for (ComPort& c : ports) {
        if (!c.open || c.next_service == INT64_MAX) continue;
        if (*now < c.next_service) continue;
        c.line->service(*now);
        refresh_inputs(c);
        c.next_service = c.line->next_service(*now);
    }
    return fed;
}

bool comport_line_lost(void) {
    for (int16_t port = 1; port <= PORTS; ++port)
        if ((ports[port - 1].uart.mcr & UART_MCR_OUT2) && pc_line_lost(port)) return true;
    return false;
}

pc_time_ns comport_next_look(int16_t port) {
    if (!valid(port)) return INT64_MAX;
    const ComPort& c = ports[port - 1];
    if (!c.open) return INT64_MAX;
    pc_time_ns at = c.next_service;
    // A busy line is looked at on the interval; an idle one when its descriptor says so.
    if (c.paced && !c.idle && uart_receiver_ready(&c.uart) && c.next_look < at) at = c.next_look;
    return at;
}

bool comport_waits_for_input(int16_t port) {
    if (!valid(port)) return false;
    const ComPort& c = ports[port - 1];
    return c.open && c.paced && c.idle && c.queue_pos == c.queue_len && uart_receiver_ready(&c.uart);
}

void comport_input_ready(int16_t port) {
    if (!valid(port)) return;
    ports[port - 1].next_look = 0;
    ports[port - 1].idle = false;
}
