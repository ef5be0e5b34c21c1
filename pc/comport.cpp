// The COM port cards. Received bytes reach RBR only on the main line, at interrupt windows: the
// card asks its line for the bytes that have fallen due by now (one character time each at the
// UART's divisor and framing) and puts them into RBR one after the other as the handler frees it,
// so one look at the line delivers everything that arrived since the last. A byte that finds RBR
// busy waits (in the card's queue, the line or the kernel): the machine never drops one.
//
// When a card looks at its line: while bytes keep coming, every COMPORT_LOOK_INTERVAL_NS; as
// soon as the descriptor is readable once a look on the interval has drained the kernel or the
// program has sent something (the answer to a round trip is taken the moment it arrives), but
// at most once between two looks on the interval; and only when readable once a look has found
// nothing.
#include "pc/comport.h"

#include "pc/bus.h"
#include "pc/clock.h"
#include "pc/machine.h"
#include "pc/pic8259.h"
#include "pc/slots.h"

namespace {

ComCards* the_cards = nullptr;   // the current machine's, set at its power-on

ComCards& cards() { return *the_cards; }

bool valid(int16_t port) { return port >= 1 && port <= PC_COM_PORTS; }

ComPort& card(int16_t port) { return cards().ports[port - 1]; }

ComPort* card_of(Uart8250* u) { return &cards().ports[u->card]; }

void wire_irq_lines() {
    ComCards& all = cards();
    for (uint8_t& on : all.cards_on_irq) on = 0;
    for (int16_t i = 0; i < PC_COM_PORTS; ++i)
        if (all.ports[i].line && all.ports[i].irq_line >= 0 && all.ports[i].irq_line < 8)
            all.cards_on_irq[all.ports[i].irq_line] |= uint8_t(1u << i);
}

// An IRQ line carries the OR of the outputs of every card wired to it.
bool irq_level(int irq) {
    ComCards& all = cards();
    for (unsigned on = all.cards_on_irq[irq]; on != 0; on &= on - 1)
        if (all.ports[__builtin_ctz(on)].uart.irq_output) return true;
    return false;
}

void sync_irq_line(Uart8250* u) {
    const int16_t irq = card_of(u)->irq_line;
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
    if (due > int64_t(COMPORT_QUEUE_SIZE)) due = COMPORT_QUEUE_SIZE;
    const size_t got = c.line->receive(c.queue, size_t(due));
    c.queue_pos = 0;
    c.queue_len = got;
    c.next_due += pc_time_ns(got) * c.char_time;
    c.idle = got == 0;
    c.drained = got < size_t(due) && !c.woken;
    c.woken = false;
    c.next_look = now + COMPORT_LOOK_INTERVAL_NS;
    if (got == 0) {
        if (c.line->lost()) refresh_inputs(c);   // carrier gone
        return;
    }
    // Bytes read may be held by the line for later (a transcript's partial line): its next
    // housekeeping may be due sooner now.
    const pc_time_ns service = c.line->next_service(now);
    if (service < c.next_service) c.next_service = service;
}

void take_over(ComPort& c) {
    if (c.tried || !c.line) return;
    c.tried = true;
    std::string problem;
    const bool opened = c.line->open(&problem);
    // A stop signal that came while connecting or listening to the host's first words ends the
    // run here, before the program has touched the line.
    pc_check_abort();
    if (!opened) {
        c.problem = problem.empty() ? "it cannot be opened" : problem;
        c.error = c.line->open_error() == LineError::NONE ? LineError::OTHER : c.line->open_error();
        return;
    }
    c.open = true;
    c.paced = c.line->paced();
    c.uart.line = c.line.get();
    const LineTerms found = c.line->initial_settings();
    const uint16_t divisor = uart_terms_divisor(found);
    c.uart.dll = uint8_t(divisor & 0xFF);
    c.uart.dlm = uint8_t(divisor >> 8);
    c.uart.lcr = uart_terms_lcr(found);
    c.next_due = c.next_look = 0;
    c.idle = false;   // what waited in the kernel before the take-over is looked for at once
    c.drained = c.woken = false;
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

// ---- The card as a device of the board ------------------------------------------------------

// The card waits for its line to become readable while its queue and RBR are empty and the
// kernel holds nothing it knows of; for it to become writable while the line holds output.
DeviceWait card_wait(void* self) {
    const ComPort& c = *static_cast<const ComPort*>(self);
    DeviceWait w;
    if (!c.open) return w;
    w.deadline = c.next_service;
    const bool taking = c.paced && c.queue_pos == c.queue_len && uart_receiver_ready(&c.uart);
    if (taking && !c.idle && c.next_look < w.deadline) w.deadline = c.next_look;
    const int fd = c.line->wait_descriptor();
    if (fd < 0) return w;
    if (taking && (c.idle || c.drained)) w.events |= DEVICE_READABLE;
    if (c.line->output_waiting()) w.events |= DEVICE_WRITABLE;
    if (w.events) w.fd = fd;   // a hung-up descriptor asked for nothing would end every halt
    return w;
}

void card_ready(void* self, short events, pc_time_ns now) {
    ComPort& c = *static_cast<ComPort*>(self);
    if (!c.open) return;
    if (events & DEVICE_READABLE) {
        c.woken = !c.idle;   // an idle line's look is its first after the silence, not an early one
        c.next_look = 0;
        c.idle = false;
        c.drained = false;
    }
    if (events & DEVICE_WRITABLE) {
        c.line->service(now);
        c.next_service = c.line->next_service(now);
    }
}

void card_window_begin(void* self) {
    // A line that is not paced may give at most one queue's worth of bytes in a window (a test's
    // host that keeps injecting must not hold the window open for ever).
    static_cast<ComPort*>(self)->budget = COMPORT_QUEUE_SIZE;
}

// Puts the next due byte into a free RBR, and does the housekeeping the line asked for when
// it is due (modem status, queued output).
bool card_window(void* self, pc_time_ns now) {
    ComPort& c = *static_cast<ComPort*>(self);
    if (!c.open) return false;
    bool fed = false;
    if (uart_receiver_ready(&c.uart)) {
        // An idle line is looked at only once the halt saw its descriptor become readable.
        if (c.queue_pos == c.queue_len && c.paced && !c.idle && now >= c.next_look) look(c, now);
        fed = feed_one(c);
        if (fed) slots_note_traffic(now);
    }
    if (now >= c.next_service) {
        c.line->service(now);
        refresh_inputs(c);
        c.next_service = c.line->next_service(now);
    }
    return fed;
}

// A taken-over port (OUT2 on) whose line is lost, every byte read: the program waits in vain.
int card_stop_reason(void* self) {
    ComPort& c = *static_cast<ComPort*>(self);
    const int16_t port = int16_t(&c - cards().ports + 1);
    return (c.uart.mcr & UART_MCR_OUT2) && pc_line_lost(port) ? PC_ABORT_LINE_LOST : 0;
}

}  // namespace

void comport_power_on(ComCards* c) {
    the_cards = c;
    for (int16_t i = 0; i < PC_COM_PORTS; ++i) pc_attach_line(int16_t(i + 1), PC_COM_DEFAULT_IRQ[i], nullptr);
}

void pc_attach_line(int16_t port, int16_t irq_line, std::unique_ptr<Line> line) {
    if (!valid(port)) return;
    ComPort& c = card(port);
    close_line(c);
    slots_unplug(&c);
    c.line = std::move(line);
    c.irq_line = irq_line;
    c.tried = false;
    c.open = false;
    c.problem.clear();
    c.error = LineError::NONE;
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
    if (c.line) slots_plug({&c, card_wait, card_ready, card_window_begin, card_window, card_stop_reason});
    wire_irq_lines();
    for (int irq = 0; irq < 8; ++irq) pic_set_line(bus_pic(), irq, irq_level(irq));   // the new wiring
    bus_pic_changed();
}

Line* pc_line(int16_t port) { return valid(port) ? card(port).line.get() : nullptr; }

int pc_line_take_over(int16_t port) {
    if (!valid(port) || !card(port).line) return 0;
    take_over(card(port));
    return card(port).open ? 1 : 0;
}

int pc_line_taken(int16_t port) { return valid(port) && card(port).open ? 1 : 0; }

LineError pc_line_error(int16_t port) { return valid(port) ? card(port).error : LineError::NONE; }

const char* pc_line_problem(int16_t port) {
    if (!valid(port) || card(port).problem.empty()) return nullptr;
    return card(port).problem.c_str();
}

int pc_line_lost(int16_t port) {
    if (!valid(port)) return 0;
    ComPort& c = card(port);
    if (!c.open || (c.uart.lsr & UART_LSR_DR) || c.queue_pos < c.queue_len) return 0;
    return c.line->lost() ? 1 : 0;
}

const char* pc_line_lost_reason(int16_t port) {
    if (!valid(port) || !card(port).line) return nullptr;
    return card(port).line->lost_reason();
}

int16_t pc_com_irq_line(int16_t port) { return valid(port) && card(port).line ? card(port).irq_line : 0; }

int16_t comport_decode(uint16_t address, int* offset) {
    // The four cards sit at 0x3F8, 0x2F8, 0x3E8 and 0x2E8: the same address but for bit 8 (COM1
    // and COM3 have it) and bit 4 (COM1 and COM2 have it), so two bits name the card.
    if ((address & 0xFEE8) != 0x02E8) return 0;
    const int16_t i = int16_t(((~address >> 8) & 1) | (((~address >> 4) & 1) << 1));
    if (!cards().ports[i].line) return 0;
    *offset = address & 0x07;
    return int16_t(i + 1);
}

uint8_t comport_read(int16_t port, int offset) {
    ComPort& c = card(port);
    if (!c.tried) take_over(c);
    return uart_read(&c.uart, offset);
}

void comport_write(int16_t port, int offset, uint8_t value) {
    ComPort& c = card(port);
    if (!c.tried) take_over(c);
    uart_write(&c.uart, offset, value);
    if (!c.open) return;
    const pc_time_ns now = pc_now_ns();
    slots_note_traffic(now);
    // Writing THR may have left bytes queued on the line: let it say when to write them.
    c.next_service = c.line->next_service(now);
    // A byte sent may be answered at once: the answer is taken as soon as it arrives.
    if (offset == UART_THR && !(c.uart.lcr & UART_LCR_DLAB)) c.drained = true;
}

Uart8250* comport_uart(int16_t port) { return valid(port) ? &card(port).uart : nullptr; }

bool comport_line_lost(void) {
    for (ComPort& c : cards().ports)
        if (card_stop_reason(&c) != 0) return true;
    return false;
}
