// The machine record, its power-on in the order the hardware comes up, and the operations the
// program is given (pc/platform.h, pc/video.h, pc/keyboard.h, pc/comport.h, pc/timer.h,
// pc/machine.h), each on the current machine: the only place a part is reached without being
// handed its record.
#include "pc/board.h"

#include "pc/keyboard.h"
#include "pc/machine.h"
#include "pc/platform.h"
#include "pc/ports.h"
#include "pc/timer.h"
#include "pc/video.h"

namespace {

// The one current machine of the process: none until the first power-on, a fresh one at every
// power-on.
std::unique_ptr<Machine> machine;

// What the program and the display set once for the process, kept over power-ons (the machine
// is built anew for every run and every test): the silent-host notice and the video watcher.
void (*silence_handler)(int) = nullptr;
pc_time_ns silence_length = PC_SILENCE_DEFAULT_NS;
void (*video_watcher)(void) = nullptr;

Machine& current() { return *machine; }

// ---- The 8259 on the bus ---------------------------------------------------------------------

uint8_t pic_port_read(void* self, int offset) {
    return pic_read(static_cast<Pic8259*>(self), uint16_t(PIC_COMMAND_PORT + offset));
}
void pic_port_write(void* self, int offset, uint8_t value) {
    pic_write(static_cast<Pic8259*>(self), uint16_t(PIC_COMMAND_PORT + offset), value);
}

// ---- What a test watches of the port operations ----------------------------------------------

void watch_update(BusWatch& w) { w.on = w.trace || w.read_hook || w.read_counts; }

void watch_read(Machine& m, uint16_t port) {
    if (m.watch.read_hook) m.watch.read_hook(port, m.watch.read_hook_context);
    if (m.watch.read_counts) m.watch.read_counts[port % BUS_PORTS]++;
}

void watch_access(Machine& m, uint16_t port, uint8_t value, bool write) {
    if (m.watch.trace)
        m.watch.trace->push_back({port, value, write, cpu_interrupts_enabled(&m.cpu), cpu_in_handler(&m.cpu)});
}

}  // namespace

void machine_power_on(Machine* m) {
    // The slots and the bus come first: the COM cards and the timer plug into the slots and the
    // bus and set the 8259's lines as they come up.
    m->slots = DeviceSlots{};
    bus_power_on(&m->bus);
    m->watch = BusWatch{};
    pic_power_on(&m->pic);
    bus_map(&m->bus, PIC_COMMAND_PORT, 2, {&m->pic, 0, pic_port_read, pic_port_write});
    m->bios = Bios{};
    stop_power_on(&m->stop);
    cpu_power_on(&m->cpu, &m->pic, &m->bios, &m->slots, &m->stop);
    video_set_watcher(&m->shared.video, video_watcher);
    comport_power_on(&m->cards, &m->bus, &m->pic, &m->slots, &m->stop);
    timer_power_on(&m->silence, &m->slots, silence_handler, silence_length);
    // Video memory, the cursor and the key buffer power on blank and empty in their records.
}

namespace {

// A read of the main line, or one a test watches: it costs bus time and ends at a window.
[[gnu::noinline]] uint8_t inport_watched(Machine* m, uint16_t port) {
    if (m->watch.on) watch_read(*m, port);
    cpu_charge_bus_read(&m->cpu);
    const uint8_t value = bus_read(&m->bus, port);
    if (m->watch.on) watch_access(*m, port, value, false);
    cpu_interrupt_window(&m->cpu);
    return value;
}

[[gnu::noinline]] void outport_watched(Machine* m, uint16_t port, uint8_t value) {
    bus_write(&m->bus, port, value);
    if (m->watch.on) watch_access(*m, port, value, true);
    cpu_interrupt_window(&m->cpu);
}

}  // namespace

// A handler's accesses, the most of all, take the short road: a handler's reads cost no bus
// time (they are the interrupt's) and no window ends them (the CPU takes none in a handler).
uint8_t machine_inportb(Machine* m, uint16_t port) {
    if (m->cpu.in_handler && !m->watch.on) return bus_read(&m->bus, port);
    return inport_watched(m, port);
}

void machine_outportb(Machine* m, uint16_t port, uint8_t value) {
    // A write changes neither whether a handler runs nor what is watched: asked first, so that
    // a handler's write goes straight to the card's own handler.
    if (m->cpu.in_handler && !m->watch.on) return bus_write(&m->bus, port, value);
    outport_watched(m, port, value);
}

// One OUT of a word: both bytes go out before the next interrupt window.
void machine_outport(Machine* m, uint16_t port, uint16_t value) {
    const uint8_t low = uint8_t(value & 0xFF);
    const uint8_t high = uint8_t(value >> 8);
    bus_write(&m->bus, port, low);
    bus_write(&m->bus, uint16_t(port + 1), high);
    if (m->watch.on) {
        watch_access(*m, port, low, true);
        watch_access(*m, uint16_t(port + 1), high, true);
    }
    cpu_interrupt_window(&m->cpu);
}

Machine& pc_machine(void) { return current(); }

bool board_powered(void) { return machine != nullptr; }

void board_power_on(void) {
    // The old machine goes (closing its lines) only once the new one is up.
    std::unique_ptr<Machine> old = std::move(machine);
    machine = std::make_unique<Machine>();
    machine_power_on(machine.get());
    old.reset();
}

// ---- Ports, the interrupt flag, vectors and the BIOS data area (pc/platform.h) ---------------

uint8_t pc_inportb(uint16_t port) { return machine_inportb(&current(), port); }
void pc_outportb(uint16_t port, uint8_t value) { machine_outportb(&current(), port, value); }
void pc_outport(uint16_t port, uint16_t value) { machine_outport(&current(), port, value); }
void pc_disable(void) { cpu_disable(&current().cpu); }
void pc_enable(void) { cpu_enable(&current().cpu); }
void pc_idle(void) { cpu_idle(&current().cpu); }
pc_handler pc_getvect(int16_t vector) { return bios_getvect(&current().bios, vector); }
void pc_setvect(int16_t vector, pc_handler handler) { bios_setvect(&current().bios, vector, handler); }

// The BIOS found a UART at a COM port exactly when a line is plugged into that port's card.
uint16_t pc_bios_word(uint16_t offset) {
    if (offset > 6 || (offset & 1)) return 0;
    const int16_t port = int16_t(offset / 2 + 1);
    return pc_line(port) ? PC_COM_BASE[port - 1] : 0;
}

void pc_take_interrupts(void) { cpu_take_interrupts(&current().cpu); }
void pc_set_bus_read_cost(int on) { current().cpu.bus_read_cost = on != 0; }

// ---- Stops (pc/machine.h) --------------------------------------------------------------------

void pc_abort(int reason) { stop_abort(&current().stop, reason); }
void pc_check_abort(void) { stop_check(&current().stop); }

// ---- COM port cards (pc/comport.h) -----------------------------------------------------------

void pc_attach_line(int16_t port, int16_t irq_line, std::unique_ptr<Line> line) {
    comport_attach(&current().cards, port, irq_line, std::move(line));
}

Line* pc_line(int16_t port) {
    const ComPort* c = comport_card(&current().cards, port);
    return c ? c->line.get() : nullptr;
}

int pc_line_take_over(int16_t port) {
    ComPort* c = comport_card(&current().cards, port);
    return c && comport_take_over(c) ? 1 : 0;
}

int pc_line_taken(int16_t port) {
    const ComPort* c = comport_card(&current().cards, port);
    return c && c->open ? 1 : 0;
}

const char* pc_line_problem(int16_t port) {
    const ComPort* c = comport_card(&current().cards, port);
    return c ? comport_problem(c) : nullptr;
}

LineError pc_line_error(int16_t port) {
    const ComPort* c = comport_card(&current().cards, port);
    return c ? c->error : LineError::NONE;
}

int pc_line_lost(int16_t port) {
    const ComPort* c = comport_card(&current().cards, port);
    return c && comport_lost(c) ? 1 : 0;
}

const char* pc_line_lost_reason(int16_t port) {
    const ComPort* c = comport_card(&current().cards, port);
    return c && c->line ? c->line->lost_reason() : nullptr;
}

int16_t pc_com_irq_line(int16_t port) {
    const ComPort* c = comport_card(&current().cards, port);
    return c && c->line ? c->irq_line : 0;
}

Uart8250* comport_uart(int16_t port) {
    ComPort* c = comport_card(&current().cards, port);
    return c ? &c->uart : nullptr;
}

// ---- The silent-host notice (pc/timer.h) -----------------------------------------------------

void pc_set_silence_handler(void (*handler)(int silent)) {
    silence_handler = handler;
    if (machine) timer_set_handler(&current().silence, handler);
}

void pc_set_silence_length(pc_time_ns length) {
    silence_length = length < 1000000 ? 1000000 : length;
    if (machine) timer_set_length(&current().silence, silence_length);
}

pc_time_ns pc_silence_length(void) { return silence_length; }

// ---- Video memory (pc/video.h) ---------------------------------------------------------------

uint16_t pc_video_read(int index) { return video_read(&current().shared.video, index); }
void pc_video_write(int index, uint16_t cell) { video_write(&current().shared.video, index, cell); }
void pc_video_write_cells(int index, const uint16_t* cells, int count) {
    video_write_cells(&current().shared.video, index, cells, count);
}
void pc_video_fill(uint16_t cell) { video_fill(&current().shared.video, cell); }
uint32_t pc_video_generation(void) { return video_generation(&current().shared.video); }
void pc_video_arm_watch(void) { video_arm_watch(&current().shared.video); }
void pc_cursor_set(int column, int row) { video_cursor_set(&current().shared.video, column, row); }
void pc_cursor_get(int* column, int* row) { video_cursor_get(&current().shared.video, column, row); }
uint16_t pc_bios_read_char_attr(void) { return video_read_char_attr(&current().shared.video); }
void pc_beep(void) { video_beep(&current().shared.video); }
uint32_t pc_beep_count(void) { return video_beep_count(&current().shared.video); }

void pc_video_set_watcher(void (*wake)(void)) {
    video_watcher = wake;
    if (machine) video_set_watcher(&current().shared.video, wake);
}

void pc_bios_write_char_attr(uint8_t ch, uint8_t attribute, uint16_t count) {
    video_write_char_attr(&current().shared.video, ch, attribute, count);
}

void pc_bios_scroll_up(uint8_t lines, uint8_t attribute, int left, int top, int right, int bottom) {
    video_scroll_up(&current().shared.video, lines, attribute, left, top, right, bottom);
}

// ---- The key buffer (pc/keyboard.h) ----------------------------------------------------------

void pc_key_push(uint8_t code) {
    keys_push(&current().shared.keys, code);
    pc_wake();
}

void pc_key_push_str(const char* text) {
    if (text == nullptr) return;
    keys_push_str(&current().shared.keys, text);
    pc_wake();
}

size_t pc_key_pending(void) { return keys_pending(&current().shared.keys); }
void pc_key_clear(void) { keys_clear(&current().shared.keys); }

// A read with the buffer empty halts the CPU until a key comes, so an abort (a signal, a lost
// line) is noticed while it waits. The abort handler may leave by a jump that runs no
// destructors: the buffer's lock is never held here across a halt or a stop.
uint8_t pc_key_read(void) {
    Machine& m = current();
    for (;;) {
        uint8_t code;
        if (keys_pop(&m.shared.keys, &code)) return code;
        if (!keys_present(&m.shared.keys) && keys_pending(&m.shared.keys) == 0)
            stop_abort(&m.stop, PC_ABORT_NO_KEYBOARD);
        // A key pushed or the keyboard going away wakes the halt.
        cpu_halt_until(&m.cpu, pc_now_ns() + cpu_idle_halt(&m.cpu));
    }
}

void pc_keyboard_set_present(int present) {
    keys_set_present(&current().shared.keys, present != 0);
    // A reader waiting for a key must learn at once that none can come any more.
    pc_wake();
}

int pc_keyboard_present(void) { return keys_present(&current().shared.keys) ? 1 : 0; }

// ---- For tests (pc/bus.h) --------------------------------------------------------------------

void pc_bus_trace(std::vector<BusAccess>* log) {
    BusWatch& w = current().watch;
    w.trace = log;
    watch_update(w);
}

void pc_bus_on_read(void (*hook)(uint16_t port, void* context), void* context) {
    BusWatch& w = current().watch;
    w.read_hook = hook;
    w.read_hook_context = context;
    watch_update(w);
}

void pc_bus_count_reads(uint64_t* counts) {
    BusWatch& w = current().watch;
    w.read_counts = counts;
    watch_update(w);
}

Uart8250 pc_uart_state(int16_t port) {
    Uart8250* u = comport_uart(port);
    return u ? *u : Uart8250{};
}

Pic8259 pc_pic_state(void) { return current().pic; }
