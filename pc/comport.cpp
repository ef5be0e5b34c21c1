// The COM port cards. Received bytes reach RBR only on the main line, at interrupt windows: the
// card asks its line for the bytes that have fallen due by now (one character time each at the
// UART's divisor and framing) and puts them into RBR one after the other as the handler frees it,
// so one look at the line delivers everything that arrived since the last. A byte that finds RBR
// busy waits (in the card's queue, the line or the kernel): the machine never drops one.

// When a card looks at its line: see pc/schedule.h.
#include "pc/comport.h"

#include "pc/clock.h"
#include "pc/machine.h"

namespace {

bool valid(int16_t port) { return port >= 1 && port <= PC_COM_PORTS; }

ComPort* card_of(Uart8250* u) { return static_cast<ComPort*>(u->card); }

void refresh_inputs(ComPort& c) { uart_set_line_inputs(&c.uart, c.line->modem_inputs()); }

// From a line that is not paced, the next available byte into a free RBR.
[[gnu::noinline]] bool feed_from_line(ComPort& c) {
    uint8_t byte;
    if (c.paced || c.budget == 0 || c.line->receive(&byte, 1) != 1) return false;
    --c.budget;
    uart_receive(&c.uart, byte);
    return true;
}

// Puts the next queued (or, from a line that is not paced, the next available) byte into RBR.
// A queued byte is the common case, so that part is inline.
[[gnu::always_inline]] inline bool feed_one(ComPort& c) {
    if (!c.open || !uart_receiver_ready(&c.uart)) return false;
    if (c.queue_pos == c.queue_len) return feed_from_line(c);
    uart_receive(&c.uart, c.queue[c.queue_pos++]);
    return true;
}

void on_receiver_free(Uart8250* u) { feed_one(*card_of(u)); }

void update_char_time(ComPort& c) {
    const uint16_t divisor = uart_divisor(&c.uart);
    const uint8_t framing = c.uart.lcr & 0x0F;
    if (divisor == c.timed_divisor && framing == c.timed_lcr) return;
    c.timed_divisor = divisor;
    c.timed_lcr = framing;
    c.look.char_time = uart_char_time_ns(divisor, framing);
}

// The line's housekeeping is due by `deadline` at the latest: the earliest the card was told
// since it last called service() (or the program last wrote a register) stands.
void service_by(ComPort& c, pc_time_ns deadline) {
    if (deadline < c.next_service) c.next_service = deadline;
}

// Asks a paced line for every byte due by `now`.
void look(ComPort& c, pc_time_ns now) {
    update_char_time(c);
    const size_t due = look_ask(&c.look, now, COMPORT_QUEUE_SIZE);
    const size_t got = c.line->receive(c.queue, due);
    c.queue_pos = 0;
    c.queue_len = got;
    look_taken(&c.look, now, due, got);
    if (got == 0) {
        if (c.line->lost()) refresh_inputs(c);   // carrier gone
        return;
    }
    // Bytes read may be held by the line for later (a transcript's partial line): its next
    // housekeeping may be due sooner now.
    service_by(c, c.line->wait(now).deadline);
}

// The program's first access to the card opens its line: once a run, off the byte path.
[[gnu::noinline, gnu::cold]] void take_over(ComPort& c) {
    if (c.tried || !c.line) return;
    c.tried = true;
    std::string problem;
    const bool opened = c.line->open(&problem);
    // A stop signal that came while connecting or listening to the host's first words ends the
    // run here, before the program has touched the line.
    stop_check(c.cards->stop);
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
    look_start(&c.look);   // what waited in the kernel before the take-over is looked for at once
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

// The card waits for its line to become readable (or finds it ready now) while its queue and
// RBR are empty and the kernel holds nothing it knows of; for it to become writable while the
// line holds output; and for the line's housekeeping deadline.
DeviceWait card_wait(void* self) {
    ComPort& c = *static_cast<ComPort*>(self);
    DeviceWait w;
    if (!c.open) return w;
    const LineWait line = c.line->wait(pc_now_ns());
    service_by(c, line.deadline);
    w.deadline = c.next_service;
    const bool taking = c.paced && c.queue_pos == c.queue_len && uart_receiver_ready(&c.uart);
    if (taking && look_deadline(&c.look) < w.deadline) w.deadline = look_deadline(&c.look);
    const bool watching = taking && look_watches_descriptor(&c.look);
    w.ready_now = watching && line.ready_now;
    if (line.fd < 0) return w;
    if (watching && !line.ready_now && (line.events & LINE_READABLE)) w.events |= DEVICE_READABLE;
    if (line.events & LINE_WRITABLE) w.events |= DEVICE_WRITABLE;
    if (w.events) w.fd = line.fd;   // a hung-up descriptor asked for nothing would end every halt
    return w;
}

void card_ready(void* self, short events, pc_time_ns now) {
    ComPort& c = *static_cast<ComPort*>(self);
    if (!c.open) return;
    if (events & DEVICE_READABLE) look_readable(&c.look);
    if (events & DEVICE_WRITABLE) {
        c.line->service(now);
        c.next_service = c.line->wait(now).deadline;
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
        if (c.queue_pos == c.queue_len && c.paced && look_due(&c.look, now)) look(c, now);
        fed = feed_one(c);
        if (fed) slots_note_traffic(c.cards->slots, now);
    }
    if (now >= c.next_service) {
        c.line->service(now);
        refresh_inputs(c);
        c.next_service = c.line->wait(now).deadline;
    }
    return fed;
}

// A taken-over port (OUT2 on) whose line is lost, every byte read: the program waits in vain.
int card_stop_reason(void* self) {
    const ComPort& c = *static_cast<const ComPort*>(self);
    return (c.uart.mcr & UART_MCR_OUT2) && comport_lost(&c) ? PC_ABORT_LINE_LOST : 0;
}

// ---- The card on the bus ---------------------------------------------------------------------

uint8_t card_read(void* self, int offset) {
    ComPort& c = *static_cast<ComPort*>(self);
    if (!c.tried) take_over(c);
    // A handler's read of RBR while the next byte waits in the queue: the byte is taken and the
    // next one enters in one step, as the read and feed_one below would do in two.
    if (offset == UART_RBR && c.open && c.queue_pos < c.queue_len && uart_read_frees(&c.uart))
        return uart_read_passing(&c.uart, c.queue[c.queue_pos++]);
    bool freed = false;
    const uint8_t value = uart_read_freeing(&c.uart, offset, &freed);
    if (freed) feed_one(c);   // RBR was read empty: the next byte enters it at once
    return value;
}

void card_write(void* self, int offset, uint8_t value) {
    ComPort& c = *static_cast<ComPort*>(self);
    if (!c.tried) take_over(c);
    uart_write(&c.uart, offset, value);
    if (!c.open) return;
    const pc_time_ns now = pc_now_ns();
    slots_note_traffic(c.cards->slots, now);
    // Writing THR may have left bytes queued on the line: let it say when to write them.
    c.next_service = c.line->wait(now).deadline;
    // A byte sent may be answered at once: the answer is taken as soon as it arrives.
    if (offset == UART_THR && !(c.uart.lcr & UART_LCR_DLAB)) look_sent(&c.look);
}

}  // namespace

void comport_power_on(ComCards* cards, Bus* bus, Pic8259* pic, DeviceSlots* slots, StopState* stop) {
    cards->bus = bus;
    cards->pic = pic;
    cards->slots = slots;
    cards->stop = stop;
    for (int16_t i = 0; i < PC_COM_PORTS; ++i) {
        cards->ports[i].cards = cards;
        comport_attach(cards, int16_t(i + 1), PC_COM_DEFAULT_IRQ[i], nullptr);
    }
}

void comport_attach(ComCards* cards, int16_t port, int16_t irq_line, std::unique_ptr<Line> line) {
    if (!valid(port)) return;
    ComPort& c = cards->ports[port - 1];
    close_line(c);
    slots_unplug(cards->slots, &c);
    bus_unmap(cards->bus, &c);
    irq_pin_drive(c.uart.irq, false);   // off the old wiring
    c.uart.irq = IrqPin{};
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
    c.uart.card = &c;
    c.uart.receiver_free = on_receiver_free;
    c.uart.line_inputs = 0;   // a new cable: no modem inputs until the line reports them
    uart_power_on(&c.uart);
    if (!c.line) return;
    slots_plug(cards->slots, {&c, card_wait, card_ready, card_window_begin, card_window, card_stop_reason});
    bus_map(cards->bus, PC_COM_BASE[port - 1], UART_REGISTERS, {&c, 0, card_read, card_write});
    // The card's INTR on its pin: the IRQ line carries the OR of every card wired to it.
    c.uart.irq = irq_pin(cards->pic, irq_line, uint8_t(1u << (port - 1)));
    irq_pin_drive(c.uart.irq, c.uart.irq_output);   // the new wiring
}

ComPort* comport_card(ComCards* cards, int16_t port) { return valid(port) ? &cards->ports[port - 1] : nullptr; }

bool comport_take_over(ComPort* c) {
    if (!c->line) return false;
    take_over(*c);
    return c->open;
}

const char* comport_problem(const ComPort* c) { return c->problem.empty() ? nullptr : c->problem.c_str(); }

bool comport_lost(const ComPort* c) {
    if (!c->open || (c->uart.lsr & UART_LSR_DR) || c->queue_pos < c->queue_len) return false;
    return c->line->lost();
}

bool comport_line_lost(const ComCards* cards) {
    for (const ComPort& c : cards->ports)
        if (card_stop_reason(const_cast<ComPort*>(&c)) != 0) return true;
    return false;
}
