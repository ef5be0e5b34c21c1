// The test line: an unpaced in-memory cable. Injected bytes wait in a queue and enter RBR one
// at a time, each as soon as the program has read the one before, so every byte raises its own
// interrupt. What the program transmits is collected, and a test's callback may answer it.
#include "pc/testline.h"

#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include "pc/bios.h"
#include "pc/bus.h"
#include "pc/uart8250.h"

class TestLine final : public UartLine, public UartMemoryLine {
public:
    explicit TestLine(int16_t port) : port(port) {}

    const int16_t port;
    std::mutex lock;   // taken inside the hardware lock, never the other way round
    std::deque<uint8_t> queue;
    std::vector<uint8_t> sent;
    std::vector<uint8_t> unannounced;   // sent, callback not yet run
    bool thre = true;
    void (*on_transmit)(uint8_t, void*) = nullptr;
    void* on_transmit_context = nullptr;

    void transmit(uint8_t byte) override {
        std::lock_guard<std::mutex> held(lock);
        sent.push_back(byte);
        if (on_transmit) unannounced.push_back(byte);
    }

    bool can_transmit() override {
        std::lock_guard<std::mutex> held(lock);
        return thre;
    }

    bool take_received(uint8_t* byte) override {
        std::lock_guard<std::mutex> held(lock);
        if (queue.empty()) return false;
        *byte = queue.front();
        queue.pop_front();
        return true;
    }

    bool has_received() override {
        std::lock_guard<std::mutex> held(lock);
        return !queue.empty();
    }

    // The THR write is over and the hardware lock released: the callback may drive the line.
    void after_access() override {
        std::vector<uint8_t> bytes;
        void (*callback)(uint8_t, void*);
        void* context;
        {
            std::lock_guard<std::mutex> held(lock);
            bytes.swap(unannounced);
            callback = on_transmit;
            context = on_transmit_context;
        }
        if (!callback) return;
        for (uint8_t b : bytes) callback(b, context);
    }
};

TestLine* pc_wire_test_line(int16_t port, int16_t irq_line) {
    if (port < 1 || port > 4) return nullptr;
    auto owned = std::make_unique<TestLine>(port);
    TestLine* line = owned.get();
    pc_attach_line(port, irq_line, std::move(owned));
    // A modem that is on and connected, at 9600 8N1, as found before the program starts.
    uart_line_initial(port, 12, 0x03);
    auto held = bus_lock();
    Uart8250* u = bus_uart(port);
    u->line_inputs = UART_MSR_CTS | UART_MSR_DSR | UART_MSR_DCD;
    u->msr = u->line_inputs;
    uart_update(u);
    return line;
}

void testline_inject(TestLine* line, const void* bytes, size_t count) {
    const uint8_t* p = static_cast<const uint8_t*>(bytes);
    {
        std::lock_guard<std::mutex> held(line->lock);
        line->queue.insert(line->queue.end(), p, p + count);
    }
    pc_line_offer(line->port);
}

void testline_inject_str(TestLine* line, const char* text) { testline_inject(line, text, std::strlen(text)); }

size_t testline_pending(TestLine* line) {
    std::lock_guard<std::mutex> held(line->lock);
    return line->queue.size();
}

std::vector<uint8_t> testline_sent(TestLine* line) {
    std::lock_guard<std::mutex> held(line->lock);
    return line->sent;
}

void testline_clear_sent(TestLine* line) {
    std::lock_guard<std::mutex> held(line->lock);
    line->sent.clear();
}

void testline_set_cts(TestLine* line, bool on) {
    auto held = bus_lock();
    Uart8250* u = bus_uart(line->port);
    uint8_t inputs = on ? uint8_t(u->line_inputs | UART_MSR_CTS) : uint8_t(u->line_inputs & ~UART_MSR_CTS);
    uart_set_line_inputs(u, inputs);
}

void testline_set_thre(TestLine* line, bool empty) {
    std::lock_guard<std::mutex> held(line->lock);
    line->thre = empty;
}

void testline_on_transmit(TestLine* line, void (*callback)(uint8_t byte, void* context), void* context) {
    std::lock_guard<std::mutex> held(line->lock);
    line->on_transmit = callback;
    line->on_transmit_context = context;
}

void testline_hang_up(TestLine* line) { uart_line_lost(line->port); }

uint64_t pc_uart_reads(int16_t port, int offset) {
    if (offset < 0 || offset >= UART_REGISTERS) return 0;
    auto held = bus_lock();
    Uart8250* u = bus_uart(port);
    return u ? u->reads[offset] : 0;
}

void pc_uart_reset_counts(int16_t port) {
    auto held = bus_lock();
    if (Uart8250* u = bus_uart(port))
        for (uint64_t& n : u->reads) n = 0;
}
