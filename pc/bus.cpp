// The I/O port bus. A card exists only where a line is plugged in; elsewhere reads float to
// 0xFF. Everything here runs on the main line, so there is no lock: a handler runs only at the
// interrupt window that ends an access, never in the middle of one.
#include "pc/bus.h"

#include "pc/comport.h"
#include "pc/cpu.h"
#include "pc/platform.h"

namespace {

Pic8259 pic;
bool pending = false;

bool observed = false;   // a trace or a read hook is set
std::vector<BusAccess>* trace = nullptr;
void (*read_hook)(uint16_t, void*) = nullptr;
void* read_hook_context = nullptr;

void observe(uint16_t port, uint8_t value, bool write) {
    if (trace) trace->push_back({port, value, write, cpu_interrupts_enabled(), cpu_in_handler()});
}

uint8_t read_device(uint16_t port) {
    if (port == PIC_COMMAND_PORT || port == PIC_DATA_PORT) return pic_read(&pic, port);
    int offset;
    if (int16_t card = comport_decode(port, &offset)) return comport_read(card, offset);
    return 0xFF;
}

void write_device(uint16_t port, uint8_t value) {
    if (port == PIC_COMMAND_PORT || port == PIC_DATA_PORT) {
        pic_write(&pic, port, value);
        bus_pic_changed();
        return;
    }
    int offset;
    if (int16_t card = comport_decode(port, &offset)) comport_write(card, offset, value);
}

}  // namespace

Pic8259* bus_pic(void) { return &pic; }

void bus_pic_changed(void) { pending = pic_pending_irq(&pic) >= 0; }

bool bus_interrupt_pending(void) { return pending; }

int bus_acknowledge(void) {
    int irq = pic_acknowledge(&pic);
    bus_pic_changed();
    return irq < 0 ? -1 : PIC_VECTOR_BASE + irq;
}

void bus_power_on(void) {
    pic_power_on(&pic);
    bus_pic_changed();
}

uint8_t pc_inportb(uint16_t port) {
    if (observed && read_hook) read_hook(port, read_hook_context);
    cpu_charge_bus_read();
    const uint8_t value = read_device(port);
    if (observed) observe(port, value, false);
    cpu_interrupt_window();
    return value;
}

void pc_outportb(uint16_t port, uint8_t value) {
    write_device(port, value);
    if (observed) observe(port, value, true);
    cpu_interrupt_window();
}

// One OUT of a word: both bytes go out before the next interrupt window.
void pc_outport(uint16_t port, uint16_t value) {
    const uint8_t low = uint8_t(value & 0xFF);
    const uint8_t high = uint8_t(value >> 8);
    write_device(port, low);
    write_device(uint16_t(port + 1), high);
    if (observed) {
        observe(port, low, true);
        observe(uint16_t(port + 1), high, true);
    }
    cpu_interrupt_window();
}

void pc_bus_trace(std::vector<BusAccess>* log) {
    trace = log;
    observed = trace != nullptr || read_hook != nullptr;
}

void pc_bus_on_read(void (*hook)(uint16_t port, void* context), void* context) {
    read_hook = hook;
    read_hook_context = context;
    observed = trace != nullptr || read_hook != nullptr;
}

Uart8250 pc_uart_state(int16_t port) {
    Uart8250* u = comport_uart(port);
    return u ? *u : Uart8250{};
}

Pic8259 pc_pic_state(void) { return pic; }
