// The I/O port bus. Each access takes the hardware lock, goes to the device that decodes the
// address (a card exists only where a line is attached; elsewhere reads float to 0xFF), and
// ends at an interrupt window of the virtual CPU.
#include "pc/bus.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include "pc/cpu.h"
#include "serial/platform.h"

namespace {

struct Bus {
    std::mutex lock;
    std::condition_variable interrupt_raised;
    Uart8250 uarts[4] = {};
    Pic8259 pic = {};
    std::atomic<bool> pending{false};

    std::atomic<bool> observed{false};   // a trace or a read hook is set
    std::mutex observer_lock;
    std::vector<BusAccess>* trace = nullptr;
    void (*read_hook)(uint16_t, void*) = nullptr;
    void* read_hook_context = nullptr;

    Bus() {
        pic_power_on(&pic);
        for (int i = 0; i < 4; ++i) {
            uarts[i].irq_line = PC_COM_DEFAULT_IRQ[i];
            uart_power_on(&uarts[i]);
            uarts[i].irq_changed = bus_sync_irqs;
        }
    }
};

// Never destroyed: line threads and the interrupt thread may still use it while the
// process exits.
Bus& bus() {
    static Bus* b = new Bus;
    return *b;
}

void bus_update_pending() {
    Bus& b = bus();
    bool now = pic_pending_irq(&b.pic) >= 0;
    bool was = b.pending.exchange(now);
    if (now && !was) b.interrupt_raised.notify_all();
}

// The card that decodes `port`, with the register offset.
Uart8250* bus_decode_uart(uint16_t port, int* offset) {
    Bus& b = bus();
    for (int i = 0; i < 4; ++i) {
        if (b.uarts[i].line && port >= PC_COM_BASE[i] && port < PC_COM_BASE[i] + UART_REGISTERS) {
            *offset = port - PC_COM_BASE[i];
            return &b.uarts[i];
        }
    }
    return nullptr;
}

uint8_t bus_read_locked(uint16_t port, UartMemoryLine** touched) {
    Bus& b = bus();
    if (port == PIC_COMMAND_PORT || port == PIC_DATA_PORT) return pic_read(&b.pic, port);
    int offset;
    if (Uart8250* u = bus_decode_uart(port, &offset)) {
        *touched = u->memory_line;
        return uart_read(u, offset);
    }
    return 0xFF;
}

void bus_write_locked(uint16_t port, uint8_t value, UartMemoryLine** touched) {
    Bus& b = bus();
    if (port == PIC_COMMAND_PORT || port == PIC_DATA_PORT) {
        pic_write(&b.pic, port, value);
        bus_update_pending();
        return;
    }
    int offset;
    if (Uart8250* u = bus_decode_uart(port, &offset)) {
        *touched = u->memory_line;
        uart_write(u, offset, value);
    }
}

void bus_observe(uint16_t port, uint8_t value, bool write) {
    Bus& b = bus();
    std::lock_guard<std::mutex> guard(b.observer_lock);
    if (b.trace) b.trace->push_back({port, value, write, cpu_interrupts_enabled(), cpu_in_handler()});
}

void bus_run_read_hook(uint16_t port) {
    Bus& b = bus();
    void (*hook)(uint16_t, void*);
    void* context;
    {
        std::lock_guard<std::mutex> guard(b.observer_lock);
        hook = b.read_hook;
        context = b.read_hook_context;
    }
    if (hook) hook(port, context);
}

void bus_refresh_observed() {
    Bus& b = bus();
    b.observed.store(b.trace != nullptr || b.read_hook != nullptr);
}

}  // namespace

std::unique_lock<std::mutex> bus_lock(void) { return std::unique_lock<std::mutex>(bus().lock); }

Uart8250* bus_uart(int16_t port) {
    if (port < 1 || port > 4) return nullptr;
    return &bus().uarts[port - 1];
}

Pic8259* bus_pic(void) { return &bus().pic; }

void bus_sync_irqs(void) {
    Bus& b = bus();
    uint8_t levels = 0;
    for (const Uart8250& u : b.uarts) {
        if (u.line && u.irq_output && u.irq_line >= 0 && u.irq_line < 8) levels |= uint8_t(1u << u.irq_line);
    }
    for (int irq = 0; irq < 8; ++irq) pic_set_line(&b.pic, irq, (levels >> irq) & 1);
    bus_update_pending();
}

bool bus_interrupt_pending(void) { return bus().pending.load(std::memory_order_acquire); }

int bus_acknowledge(void) {
    auto held = bus_lock();
    int irq = pic_acknowledge(&bus().pic);
    bus_update_pending();
    return irq < 0 ? -1 : PIC_VECTOR_BASE + irq;
}

void bus_wait_interrupt(int max_us) {
    Bus& b = bus();
    auto held = bus_lock();
    b.interrupt_raised.wait_for(held, std::chrono::microseconds(max_us),
                                [&b] { return b.pending.load(std::memory_order_relaxed); });
}

uint8_t pc_inportb(uint16_t port) {
    Bus& b = bus();
    bool observed = b.observed.load(std::memory_order_relaxed);
    if (observed) bus_run_read_hook(port);
    cpu_charge_bus_read();
    UartMemoryLine* touched = nullptr;
    uint8_t value;
    {
        auto held = bus_lock();
        value = bus_read_locked(port, &touched);
    }
    if (observed) bus_observe(port, value, false);
    if (touched) touched->after_access();
    cpu_interrupt_window();
    return value;
}

void pc_outportb(uint16_t port, uint8_t value) {
    Bus& b = bus();
    UartMemoryLine* touched = nullptr;
    {
        auto held = bus_lock();
        bus_write_locked(port, value, &touched);
    }
    if (b.observed.load(std::memory_order_relaxed)) bus_observe(port, value, true);
    if (touched) touched->after_access();
    cpu_interrupt_window();
}

// One OUT of a word: both bytes go out before the next interrupt window.
void pc_outport(uint16_t port, uint16_t value) {
    Bus& b = bus();
    UartMemoryLine* touched = nullptr;
    uint8_t low = uint8_t(value & 0xFF);
    uint8_t high = uint8_t(value >> 8);
    {
        auto held = bus_lock();
        bus_write_locked(port, low, &touched);
        bus_write_locked(uint16_t(port + 1), high, &touched);
    }
    if (b.observed.load(std::memory_order_relaxed)) {
        bus_observe(port, low, true);
        bus_observe(uint16_t(port + 1), high, true);
    }
    if (touched) touched->after_access();
    cpu_interrupt_window();
}

void pc_bus_trace(std::vector<BusAccess>* log) {
    Bus& b = bus();
    std::lock_guard<std::mutex> guard(b.observer_lock);
    b.trace = log;
    bus_refresh_observed();
}

void pc_bus_on_read(void (*hook)(uint16_t port, void* context), void* context) {
    Bus& b = bus();
    std::lock_guard<std::mutex> guard(b.observer_lock);
    b.read_hook = hook;
    b.read_hook_context = context;
    bus_refresh_observed();
}

Uart8250 pc_uart_state(int16_t port) {
    auto held = bus_lock();
    Uart8250* u = bus_uart(port);
    return u ? *u : Uart8250{};
}

Pic8259 pc_pic_state(void) {
    auto held = bus_lock();
    return bus().pic;
}
