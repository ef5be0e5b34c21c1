// The machine as a board of devices: the COM cards and the silent-host notice as the CPU and the
// halt see them. A card on a paced line over a pipe (a real descriptor for the halt) shows when
// the line is looked at and when its housekeeping runs; the notice fires at its set length.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pc/board.h"
#include "pc/comport.h"
#include "pc/cpu.h"
#include "pc/platform.h"
#include "pc/power.h"
#include "pc/testline.h"
#include "pc/uart8250.h"

namespace {

// A paced line whose bytes come from a pipe. Like a transcript, it holds received bytes for
// its housekeeping: while some are held it asks for service() a millisecond on. Like a
// command's terminal, once a look finds the pipe closed it asks for service() a millisecond on.
class PipeLine final : public Line {
public:
    int read_end = -1, write_end = -1;
    size_t held = 0;            // received, not yet serviced
    int services = 0;           // service() calls that found something held
    pc_time_ns closed_due = INT64_MAX;   // service() wanted by then: the pipe was found closed
    int closing_services = 0;            // service() calls since
    std::vector<uint8_t> sent;

    PipeLine() {
        int fds[2];
        if (pipe2(fds, O_NONBLOCK | O_CLOEXEC) == 0) {
            read_end = fds[0];
            write_end = fds[1];
        }
    }
    ~PipeLine() override {
        ::close(read_end);
        ::close(write_end);
    }
    bool open(std::string*) override { return read_end >= 0; }
    void close() override {}
    size_t receive(uint8_t* buf, size_t max) override {
        const ssize_t n = read(read_end, buf, max);
        if (n == 0 && closed_due == INT64_MAX) closed_due = pc_now_ns() + 1000000;
        if (n <= 0) return 0;
        held += size_t(n);
        return size_t(n);
    }
    bool lost() override { return false; }
    LineTerms initial_settings() override { return LineTerms{115200, 8, 'N', 1}; }
    void transmit(uint8_t byte) override { sent.push_back(byte); }
    bool can_transmit() override { return true; }
    uint8_t modem_inputs() override { return LINE_CTS | LINE_DSR | LINE_DCD; }
    LineWait wait(pc_time_ns now) override {
        LineWait w;
        w.fd = read_end;
        w.events = LINE_READABLE;
        w.deadline = std::min(held ? now + 1000000 : INT64_MAX, closed_due);
        return w;
    }
    void service(pc_time_ns) override {
        if (held) ++services;
        if (closed_due != INT64_MAX) ++closing_services;
        held = 0;
    }
    void host_sends(const char* text) { ASSERT_EQ(write(write_end, text, strlen(text)), ssize_t(strlen(text))); }
};

// A paced line with no descriptor that holds bytes of its own, as a network line holds what it
// decoded beyond what it was asked for: while it holds some, it is ready now.
class HeldLine final : public Line {
public:
    std::string held;

    bool open(std::string*) override { return true; }
    void close() override {}
    size_t receive(uint8_t* buf, size_t max) override {
        const size_t n = std::min(max, held.size());
        std::memcpy(buf, held.data(), n);
        held.erase(0, n);
        return n;
    }
    bool lost() override { return false; }
    LineTerms initial_settings() override { return LineTerms{115200, 8, 'N', 1}; }
    void transmit(uint8_t) override {}
    bool can_transmit() override { return true; }
    uint8_t modem_inputs() override { return LINE_CTS | LINE_DSR | LINE_DCD; }
    LineWait wait(pc_time_ns) override {
        LineWait w;
        w.ready_now = !held.empty();
        return w;
    }
};

class BoardTest : public ::testing::Test {
protected:
    void SetUp() override { pc_reset(); }
    void TearDown() override {
        pc_set_silence_handler(nullptr);
        pc_set_silence_length(PC_SILENCE_DEFAULT_NS);
        pc_reset();
    }

    // COM1 on a pipe line, taken over, its receiver free (RBR read empty by a handler-less poll).
    PipeLine* wire_pipe_line() {
        auto owned = std::make_unique<PipeLine>();
        PipeLine* line = owned.get();
        pc_attach_line(1, 4, std::move(owned));
        EXPECT_EQ(pc_line_take_over(1), 1);
        return line;
    }

    // COM1's card as the board lists it, and its wait as the halt asks for it.
    static const Device& card_device() {
        for (int i = 0; i < slots_count(&pc_machine().slots); ++i)
            if (slots_device(&pc_machine().slots, i).self == &pc_machine().cards.ports[0]) return slots_device(&pc_machine().slots, i);
        static const Device none{};
        ADD_FAILURE() << "COM1's card is not on the board";
        return none;
    }
    static DeviceWait card_wait() {
        const Device& d = card_device();
        return d.wait ? d.wait(d.self) : DeviceWait{};
    }

    // Idle polls (each 32 a halt) until `done` or about five seconds have passed. Every byte
    // that came is read from RBR first, as a handler would take it.
    template <typename Done>
    static bool idle_until(Done done) {
        const pc_time_ns give_up = pc_now_ns() + 5000000000;
        for (;;) {
            while (pc_inportb(PC_COM_BASE[0] + UART_LSR) & UART_LSR_DR) (void)pc_inportb(PC_COM_BASE[0] + UART_RBR);
            if (done()) return true;
            if (pc_now_ns() > give_up) return false;
            pc_idle();
        }
    }
};

TEST_F(BoardTest, ACardIsOnTheBoardExactlyWhileALineIsPluggedIn) {
    const int before = slots_count(&pc_machine().slots);
    wire_pipe_line();
    EXPECT_EQ(slots_count(&pc_machine().slots), before + 1);
    pc_attach_line(1, 4, std::make_unique<PipeLine>());   // a new cable: the same card
    EXPECT_EQ(slots_count(&pc_machine().slots), before + 1);
    pc_attach_line(1, 4, nullptr);
    EXPECT_EQ(slots_count(&pc_machine().slots), before);
}

// A partial line the host sent and then waits with ("Command? "): the bytes read at a look are
// serviced by the line within its own deadline, with no register written meanwhile.
TEST_F(BoardTest, BytesTakenAtALookGetTheLinesHousekeepingWithoutAWrite) {
    PipeLine* line = wire_pipe_line();
    ASSERT_TRUE(idle_until([&] { return card_wait().events & DEVICE_READABLE; }));   // idle, waiting
    line->host_sends("Command? ");
    ASSERT_TRUE(idle_until([&] { return line->services > 0; })) << "held " << line->held;
    EXPECT_EQ(line->held, 0u);
}

// While bytes keep coming the card looks by the clock (on its interval and half-way), not by the
// descriptor; a silent line, or one the program has sent something on, is watched as well, so an
// answer is taken the moment it arrives.
TEST_F(BoardTest, ASilentLineOrASentByteIsWatchedForTheAnswer) {
    PipeLine* line = wire_pipe_line();
    ASSERT_TRUE(idle_until([&] { return card_wait().events & DEVICE_READABLE; })) << "a silent line is watched";
    EXPECT_EQ(card_wait().fd, line->read_end);

    // More than one look's worth: each look takes what is due and leaves the rest, so the line
    // is busy, looked at by the clock only. Then the program sends a command.
    line->host_sends(std::string(400, 'x').c_str());
    const ComPort& card = pc_machine().cards.ports[0];
    ASSERT_TRUE(idle_until([&] {
        return card.queue_len > 0 && card.queue_pos == card.queue_len && !(card.uart.lsr & UART_LSR_DR) &&
               !(card_wait().events & DEVICE_READABLE);
    }));
    EXPECT_LT(card_wait().deadline, INT64_MAX) << "a busy line is looked at by the clock";
    pc_outportb(PC_COM_BASE[0] + UART_THR, 'C');
    EXPECT_EQ(line->sent, std::vector<uint8_t>{'C'});
    const DeviceWait w = card_wait();
    EXPECT_TRUE(w.events & DEVICE_READABLE) << "a byte was sent: its answer is watched for";
    EXPECT_EQ(w.fd, line->read_end);
    // The halt sees the answer's descriptor readable: the next window looks, whatever the clock.
    card_device().ready(card_device().self, DEVICE_READABLE, pc_now_ns());
    EXPECT_TRUE(look_due(&card.look, INT64_MIN)) << "the answer is looked for at once";
}

// A look that reads nothing may still give the line housekeeping to do (a command that closed
// its terminal has a grace before it is lost): the card hears of it at the next halt and
// services the line by then, with no register written.
TEST_F(BoardTest, HousekeepingALookWithoutBytesBringsIsDoneByItsDeadline) {
    PipeLine* line = wire_pipe_line();
    ASSERT_TRUE(idle_until([&] { return card_wait().events & DEVICE_READABLE; }));   // idle, waiting
    ::close(line->write_end);   // the far end goes: the pipe reads as hung up, then at its end
    line->write_end = -1;
    ASSERT_TRUE(idle_until([&] { return line->closing_services > 0; })) << "found closed: " << (line->closed_due != INT64_MAX);
}

// A line that holds bytes it has read is ready now, though no descriptor of it becomes readable:
// the card asks the halt not to sleep, the halt tells the card at once, and the bytes reach RBR.
TEST_F(BoardTest, ALineReadyNowIsLookedAtWithoutASleep) {
    auto owned = std::make_unique<HeldLine>();
    HeldLine* line = owned.get();
    pc_attach_line(1, 4, std::move(owned));
    ASSERT_EQ(pc_line_take_over(1), 1);
    const ComPort& card = pc_machine().cards.ports[0];
    ASSERT_TRUE(idle_until([&] { return card.look.idle; }));   // looked at, nothing there: it waits
    EXPECT_FALSE(card_wait().ready_now);
    line->held = "Command? ";
    const DeviceWait w = card_wait();
    EXPECT_TRUE(w.ready_now);
    EXPECT_EQ(w.fd, -1);

    // The halt, given a minute: it must not sleep. Were it to, the watchdog would wake it.
    std::mutex mutex;
    std::condition_variable returned;
    bool back = false, woken = false;
    std::thread watchdog([&] {
        std::unique_lock<std::mutex> lock(mutex);
        if (!returned.wait_for(lock, std::chrono::seconds(10), [&] { return back; })) {
            woken = true;
            pc_wake();
        }
    });
    cpu_halt()->halt(&pc_machine().slots, pc_now_ns() + 60'000'000'000);
    {
        std::lock_guard<std::mutex> lock(mutex);
        back = true;
    }
    returned.notify_all();
    watchdog.join();
    EXPECT_FALSE(woken) << "the halt slept while the line had bytes ready";
    EXPECT_FALSE(card.look.idle) << "the card was not told the line is ready";

    std::string got;
    const pc_time_ns give_up = pc_now_ns() + 5000000000;
    while (got.size() < 9 && pc_now_ns() < give_up) {
        pc_take_interrupts();
        while (pc_inportb(PC_COM_BASE[0] + UART_LSR) & UART_LSR_DR) got += char(pc_inportb(PC_COM_BASE[0] + UART_RBR));
        if (got.size() < 9) pc_idle();
    }
    EXPECT_EQ(got, "Command? ");
    EXPECT_TRUE(line->held.empty());
}

TEST_F(BoardTest, TheIdleHaltGrowsWhileTheLineIsSilentAndShrinksOnTraffic) {
    wire_pipe_line();
    Cpu* cpu = &pc_machine().cpu;
    pc_outportb(PC_COM_BASE[0] + UART_SCR, 1);   // traffic: a register written
    // The longest halt of each idle halt in turn, in milliseconds, while the line stays silent.
    const pc_time_ns expected_ms[] = {25, 50, 100, 200, 400, 800, 1000, 1000, 1000};
    for (size_t i = 0; i < std::size(expected_ms); ++i)
        EXPECT_EQ(cpu_idle_halt(cpu), expected_ms[i] * 1000000) << "halt " << i;
    pc_outportb(PC_COM_BASE[0] + UART_SCR, 2);
    EXPECT_EQ(cpu_idle_halt(cpu), 25000000) << "traffic: the shortest again";
    EXPECT_EQ(cpu_idle_halt(cpu), 50000000);
}

std::vector<int> told;
void note_silence(int silent) { told.push_back(silent); }

// The notice's length is set by the program; the halt ends at its deadline, so idle polls see
// it told once, and told again when the line comes alive.
TEST_F(BoardTest, TheSilentHostNoticeComesOnceAfterItsLengthAndGoesWithTraffic) {
    told.clear();
    pc_set_silence_length(100000000);   // 0.1 s
    pc_set_silence_handler(note_silence);
    TestLine* line = pc_wire_test_line(1, 4);
    pc_idle();
    EXPECT_TRUE(told.empty()) << "no traffic yet: nothing is silent";
    pc_outportb(PC_COM_BASE[0] + UART_SCR, 1);
    const pc_time_ns from = pc_now_ns();
    ASSERT_TRUE(idle_until([] { return !told.empty(); }));
    EXPECT_GE(pc_now_ns() - from, 100000000);
    EXPECT_EQ(told, std::vector<int>{1});
    for (int i = 0; i < 2 * IDLE_POLLS_BEFORE_HALT; ++i) pc_idle();
    EXPECT_EQ(told, std::vector<int>{1}) << "told once per silence";
    testline_inject_str(line, "x");
    ASSERT_TRUE(idle_until([] { return told.size() == 2; }));
    EXPECT_EQ(told, (std::vector<int>{1, 0}));
}

}  // namespace
