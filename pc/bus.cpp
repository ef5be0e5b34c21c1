// The I/O port bus. A card exists only where a line is plugged in; elsewhere reads float to
// 0xFF. Everything here runs on the main line, so there is no lock: a handler runs only at the
// interrupt window that ends an access, never in the middle of one.
#include "pc/bus.h"

#include "pc/comport.h"
#include "pc/cpu.h"
#include "pc/platform.h"

namespace {

Bus* the_bus = nullptr;   // the current machine's, set at its power-on

Bus& bus() { return *the_bus; }

void observe(uint16_t port, uint8_t value, bool write) {
    if (bus().trace) bus().trace->push_back({port, value, write, cpu_interrupts_enabled(), cpu_in_handler()});
}

uint8_t read_device(uint16_t port) {
    if (port == PIC_COMMAND_PORT || port == PIC_DATA_PORT) return pic_read(&bus().pic, port);
    int offset;
    if (int16_t card = comport_decode(port, &offset)) return comport_read(card, offset);
    return 0xFF;
}

void write_device(uint16_t port, uint8_t value) {
    if (port == PIC_COMMAND_PORT || port == PIC_DATA_PORT) {
        pic_write(&bus().pic, port, value);
        bus_pic_changed();
        return;
    }
    int offset;
    if (int16_t card = comport_decode(port, &offset)) comport_write(card, offset, value);
}

}  // namespace

void bus_power_on(Bus* b) { the_bus = b; }

Pic8259* bus_pic(void) { return &bus().pic; }

void bus_pic_changed(void) { bus().pending = pic_pending_irq(&bus().pic) >= 0; }

bool bus_interrupt_pending(void) { return bus().pending; }

int bus_acknowledge(void) {
    int irq = pic_acknowledge(&bus().pic);
    bus_pic_changed();
    return irq < 0 ? -1 : PIC_VECTOR_BASE + irq;
}

uint8_t pc_inportb(uint16_t port) {
    Bus& b = bus();
    if (b.observed) {
        if (b.read_hook) b.read_hook(port, b.read_hook_context);
        if (b.read_counts) b.read_counts[port % BUS_PORTS]++;
    }
    cpu_charge_bus_read();
    const uint8_t value = read_device(port);
    if (b.observed) observe(port, value, false);
    cpu_interrupt_window();
    return value;
}

void pc_outportb(uint16_t port, uint8_t value) {
    write_device(port, value);
    if (bus().observed) observe(port, value, true);
    cpu_interrupt_window();
}

// One OUT of a word: both bytes go out before the next interrupt window.
void pc_outport(uint16_t port, uint16_t value) {
    const uint8_t low = uint8_t(value & 0xFF);
    const uint8_t high = uint8_t(value >> 8);
    write_device(port, low);
    write_device(uint16_t(port + 1), high);
    if (bus().observed) {
        observe(port, low, true);
        observe(uint16_t(port + 1), high, true);
    }
    cpu_interrupt_window();
}

void pc_bus_trace(std::vector<BusAccess>* log) {
    Bus& b = bus();
    b.trace = log;
    b.observed = b.trace || b.read_hook || b.read_counts;
}

void pc_bus_on_read(void (*hook)(uint16_t port, void* context), void* context) {
    Bus& b = bus();
    b.read_hook = hook;
    b.read_hook_context = context;
    b.observed = b.trace || b.read_hook || b.read_counts;
}

void pc_bus_count_reads(uint64_t* counts) {
    Bus& b = bus();
    b.read_counts = counts;
    b.observed = b.trace || b.read_hook || b.read_counts;
}

Uart8250 pc_uart_state(int16_t port) {
    Uart8250* u = comport_uart(port);
    return u ? *u : Uart8250{};
}

Pic8259 pc_pic_state(void) { return bus().pic; }
