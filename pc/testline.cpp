// The test line: an unpaced in-memory cable. Injected bytes wait in a queue and enter RBR one
// at a time, each as soon as the program has read the one before, so every byte raises its own
// interrupt. What the program transmits is collected, and a test's callback may answer it.
#include "pc/testline.h"

#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include "pc/bus.h"
#include "pc/comport.h"
#include "pc/cpu.h"
#include "pc/line.h"
#include "pc/uart8250.h"

class TestLine final : public Line {
public:
    explicit TestLine(int16_t port) : port(port) {}

    const int16_t port;
    std::mutex lock;   // injecting threads against the main line
    std::deque<uint8_t> queue;
    std::vector<uint8_t> sent;
    bool thre = true;
    bool hung_up = false;
    uint8_t inputs = LINE_CTS | LINE_DSR | LINE_DCD;
    void (*on_transmit)(uint8_t, void*) = nullptr;
    void* on_transmit_context = nullptr;

    bool open(std::string*) override { return true; }
    void close() override {}
    bool paced() const override { return false; }

    // Hands over bytes in the order they were injected, up to `max`; 0 means that the queue is
    // empty, not that the line is lost.
    size_t receive(uint8_t* buf, size_t max) override {
        std::lock_guard<std::mutex> held(lock);
        size_t n = 0;
        while (n < max && !queue.empty()) {
            buf[n++] = queue.front();
            queue.pop_front();
        }
        return n;
    }

    // A hang-up counts only once the queue is drained, so bytes injected before it still reach the
    // program.
    bool lost() override {
        std::lock_guard<std::mutex> held(lock);
        return hung_up && queue.empty();
    }

    void transmit(uint8_t byte) override {
        void (*callback)(uint8_t, void*);
        void* context;
        {
            std::lock_guard<std::mutex> held(lock);
            sent.push_back(byte);
            callback = on_transmit;
            context = on_transmit_context;
        }
        // Called with the lock released: a callback that answers through testline_inject takes the
        // same mutex, which is not recursive, and would deadlock if it were still held here.
        if (callback) callback(byte, context);
    }

    bool can_transmit() override {
        std::lock_guard<std::mutex> held(lock);
        return thre;
    }

    uint8_t modem_inputs() override { return inputs; }
};

// The port takes ownership of the line; the caller gets a borrowed pointer, fetched before the
// move empties `owned`. A port outside 1 to 4 gives nullptr and wires nothing. The line is
// attached before the port is taken over, and the read counts start again from zero.
TestLine* pc_wire_test_line(int16_t port, int16_t irq_line) {
    if (port < 1 || port > PC_COM_PORTS) return nullptr;
    auto owned = std::make_unique<TestLine>(port);
    TestLine* line = owned.get();
    pc_attach_line(port, irq_line, std::move(owned));
    pc_line_take_over(port);
    pc_uart_count_reads();
    return line;
}

void testline_inject(TestLine* line, const void* bytes, size_t count) {
    const uint8_t* p = static_cast<const uint8_t*>(bytes);
    {
        std::lock_guard<std::mutex> held(line->lock);
        line->queue.insert(line->queue.end(), p, p + count);
    }
    // Woken after the bytes are queued and the lock is released, so a machine that wakes at once
    // finds them and does not wait for the mutex.
    pc_wake();
}

void testline_inject_str(TestLine* line, const char* text) { testline_inject(line, text, std::strlen(text)); }

size_t testline_pending(TestLine* line) {
    std::lock_guard<std::mutex> held(line->lock);
    return line->queue.size();
}

// Returns a copy made under the lock, so the caller can go through it while the program transmits
// more.
std::vector<uint8_t> testline_sent(TestLine* line) {
    std::lock_guard<std::mutex> held(line->lock);
    return line->sent;
}

void testline_clear_sent(TestLine* line) {
    std::lock_guard<std::mutex> held(line->lock);
    line->sent.clear();
}

// Changes the CTS bit alone, leaving DSR and DCD as they were, and passes the new inputs straight
// to the port's UART when it has one.
void testline_set_cts(TestLine* line, bool on) {
    line->inputs = on ? uint8_t(line->inputs | LINE_CTS) : uint8_t(line->inputs & ~LINE_CTS);
    if (Uart8250* u = comport_uart(line->port)) uart_set_line_inputs(u, line->inputs);
}

void testline_set_thre(TestLine* line, bool empty) {
    std::lock_guard<std::mutex> held(line->lock);
    line->thre = empty;
}

// A null callback turns answering off. The pair is set under one lock, so transmit never joins a
// new callback to an old context.
void testline_on_transmit(TestLine* line, void (*callback)(uint8_t byte, void* context), void* context) {
    std::lock_guard<std::mutex> held(line->lock);
    line->on_transmit = callback;
    line->on_transmit_context = context;
}

void testline_hang_up(TestLine* line) {
    {
        std::lock_guard<std::mutex> held(line->lock);
        line->hung_up = true;
    }
    pc_wake();
}

namespace {

// Reads of every I/O address, counted by the bus of the machine the last test line was wired to.
uint64_t read_counts[BUS_PORTS];

}  // namespace

// The array is shared by every port, so wiring another test line also clears the counts of those
// wired before.
void pc_uart_count_reads(void) {
    for (uint64_t& n : read_counts) n = 0;
    pc_bus_count_reads(read_counts);
}

// A port or offset out of range gives 0, the same as a register never read.
uint64_t pc_uart_reads(int16_t port, int offset) {
    if (offset < 0 || offset >= UART_REGISTERS || port < 1 || port > PC_COM_PORTS) return 0;
    return read_counts[(PC_COM_BASE[port - 1] + offset) % BUS_PORTS];
}

void pc_uart_reset_counts(int16_t port) {
    if (port < 1 || port > PC_COM_PORTS) return;
    for (int offset = 0; offset < UART_REGISTERS; ++offset)
        read_counts[(PC_COM_BASE[port - 1] + offset) % BUS_PORTS] = 0;
}

// Sets the registers directly in the UART's record, with no port write: divisor 0x0180 becomes dll
// 0x80 and dlm 0x01. Does nothing for a port without a UART.
void pc_uart_set_found(int16_t port, uint16_t divisor, uint8_t lcr) {
    Uart8250* u = comport_uart(port);
    if (!u) return;
    u->dll = uint8_t(divisor & 0xFF);
    u->dlm = uint8_t(divisor >> 8);
    u->lcr = lcr;
}
