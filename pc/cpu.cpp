// One CPU, two threads. The CPU is a token passed under a mutex: the main line gives it to
// the interrupt thread at an interrupt window when the 8259 has an interrupt for it, and
// waits until it comes back. So a handler never runs beside the main line, exactly as on a
// PC, and every hand-over is a synchronisation point for the data the two share.
#include "pc/cpu.h"

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include "pc/bios.h"
#include "pc/bus.h"
#include "pc/machine.h"
#include "serial/platform.h"

namespace {

// Interrupts taken in one hand-over before the CPU goes back to the main line.
constexpr int INTERRUPT_BATCH = 256;
// The longest halt of pc_idle without an interrupt.
constexpr int IDLE_WAIT_US = 1000;
// Virtual time of one ISA bus read, and how much of it is owed before the main line sleeps it off.
constexpr uint32_t BUS_READ_US = 1;
constexpr uint32_t BUS_SLEEP_US = 1000;

struct Cpu {
    std::mutex lock;
    std::condition_variable to_handler;
    std::condition_variable to_main;
    bool handler_turn = false;
    bool thread_started = false;
};

// Never destroyed: the interrupt thread waits on it until the process ends.
Cpu& cpu() {
    static Cpu* c = new Cpu;
    return *c;
}

std::atomic<bool> interrupt_flag{true};
std::atomic<bool> bus_read_cost{true};
std::atomic<uint32_t> owed_us{0};
thread_local bool on_interrupt_thread = false;

// Runs pending interrupts while the main line waits. A vector of 0 has no handler: the
// interrupt stays in service at the 8259, unacknowledged, and nothing is called.
void run_interrupts() {
    for (int n = 0; n < INTERRUPT_BATCH; ++n) {
        int vector = bus_acknowledge();
        if (vector < 0) break;
        pc_handler handler = pc_getvect(int16_t(vector));
        if (!handler) continue;
        interrupt_flag.store(false, std::memory_order_relaxed);
        handler();
    }
    interrupt_flag.store(true, std::memory_order_relaxed);   // IRET: the main line had it on
}

void interrupt_thread() {
    on_interrupt_thread = true;
    Cpu& c = cpu();
    std::unique_lock<std::mutex> held(c.lock);
    for (;;) {
        c.to_handler.wait(held, [&c] { return c.handler_turn; });
        held.unlock();
        run_interrupts();
        held.lock();
        c.handler_turn = false;
        c.to_main.notify_all();
    }
}

void hand_over() {
    Cpu& c = cpu();
    std::unique_lock<std::mutex> held(c.lock);
    if (!c.thread_started) {
        // Stop signals belong to the main line, which notices them where it waits: the
        // interrupt thread starts with them blocked.
        sigset_t all, previous;
        sigfillset(&all);
        pthread_sigmask(SIG_BLOCK, &all, &previous);
        std::thread(interrupt_thread).detach();
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);
        c.thread_started = true;
    }
    c.handler_turn = true;
    c.to_handler.notify_one();
    c.to_main.wait(held, [&c] { return !c.handler_turn; });
}

}  // namespace

void cpu_interrupt_window(void) {
    if (on_interrupt_thread || !interrupt_flag.load(std::memory_order_relaxed)) return;
    if (bus_interrupt_pending()) hand_over();
}

void cpu_charge_bus_read(void) {
    if (on_interrupt_thread || !bus_read_cost.load(std::memory_order_relaxed)) return;
    if (owed_us.fetch_add(BUS_READ_US, std::memory_order_relaxed) + BUS_READ_US < BUS_SLEEP_US) return;
    owed_us.store(0, std::memory_order_relaxed);
    std::this_thread::sleep_for(std::chrono::microseconds(BUS_SLEEP_US));
    pc_check_abort();
}

void cpu_power_on(void) {
    interrupt_flag.store(true);
    owed_us.store(0);
}

bool cpu_interrupts_enabled(void) { return interrupt_flag.load(std::memory_order_relaxed); }

bool cpu_in_handler(void) { return on_interrupt_thread; }

void pc_take_interrupts(void) {
    if (on_interrupt_thread) return;
    while (interrupt_flag.load(std::memory_order_relaxed) && bus_interrupt_pending()) hand_over();
}

void pc_set_bus_read_cost(int on) { bus_read_cost.store(on != 0); }

void pc_disable(void) { interrupt_flag.store(false, std::memory_order_relaxed); }

// STI. A handler's own STI before its return only sets the flag: the interrupt thread
// already holds the CPU.
void pc_enable(void) {
    interrupt_flag.store(true, std::memory_order_relaxed);
    cpu_interrupt_window();
}

// HLT: the CPU sleeps until an interrupt comes, or about a millisecond.
void pc_idle(void) {
    if (on_interrupt_thread) return;
    pc_check_abort();
    if (pc_serial_line_lost()) pc_abort(PC_ABORT_LINE_LOST);
    if (!interrupt_flag.load(std::memory_order_relaxed)) {
        std::this_thread::sleep_for(std::chrono::microseconds(IDLE_WAIT_US));
        return;
    }
    if (!bus_interrupt_pending()) bus_wait_interrupt(IDLE_WAIT_US);
    if (bus_interrupt_pending()) hand_over();
}
