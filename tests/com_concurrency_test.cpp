// Reception under load: a host thread feeds a long stream through the test line while the
// main line reads the ring, with push-backs and flushes mixed in. The handler runs on the main
// line at its interrupt windows; the ring's invariants are checked against the UART's count of
// RBR reads, which is how many bytes the handler has stored.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <random>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "pc/comport.h"
#include "pc/cpu.h"
#include "pc/linux/lines/ttyline.h"
#include "pc/platform.h"
#include "pc/testline.h"
#include "serial/com.h"
#include "tests/support/serialtest.h"

namespace {

#if defined(__SANITIZE_THREAD__)
#define VARNOX_UNDER_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define VARNOX_UNDER_TSAN 1
#endif
#endif
#ifdef VARNOX_UNDER_TSAN
constexpr uint64_t STREAM_BYTES = 1000000;    // ThreadSanitizer runs the same test on a tenth
#else
constexpr uint64_t STREAM_BYTES = 10000000;
#endif
// At most two chunks wait on the line, and the reader lets more arrive only while fewer than
// 2048 bytes are unread, so one window never brings more than the ring can hold.
constexpr size_t FEED_CHUNK = 2048;

// The stream never holds 0xFF, so -1 from com_getc always means an empty ring.
uint8_t stream_byte(uint64_t i) { return uint8_t((i ^ (i >> 8) ^ (i >> 17)) % 255); }

// The host: keeps a few chunks queued on the line until the whole stream is sent. On the test
// line it injects; on a pty it writes the master end, which the kernel paces for it.
class Feeder {
public:
    Feeder(TestLine* line, int master, uint64_t total)
        : line_(line), master_(master), total_(total), thread_([this] { run(); }) {}
    ~Feeder() {
        stop_ = true;
        thread_.join();
    }

private:
    void run() {
        std::vector<uint8_t> chunk(FEED_CHUNK);
        uint64_t sent = 0;
        while (sent < total_ && !stop_) {
            if (line_ && testline_pending(line_) >= 2 * FEED_CHUNK) {
                std::this_thread::sleep_for(std::chrono::microseconds(200));
                continue;
            }
            size_t n = size_t(std::min<uint64_t>(FEED_CHUNK, total_ - sent));
            for (size_t k = 0; k < n; ++k) chunk[k] = stream_byte(sent + k);
            if (line_) {
                testline_inject(line_, chunk.data(), n);
                sent += n;
                continue;
            }
            pollfd p{master_, POLLOUT, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            const ssize_t w = write(master_, chunk.data(), n);
            if (w > 0) sent += uint64_t(w);
        }
    }

    TestLine* line_;
    int master_;
    uint64_t total_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

class ComConcurrencyTest : public SerialTest {
protected:
    // Reads the whole stream of `total` bytes; `flushes` mixes flushes in with the push-backs.
    // With `master` >= 0 COM1 is wired to that pty's slave `slave` instead of the test line.
    void read_stream(bool flushes, uint64_t total = STREAM_BYTES, int master = -1, const std::string& slave = "");
};

// Between two windows the handler is not running: the count of RBR reads is exactly the number
// of bytes stored, and the unread ones are those from `next` on.
::testing::AssertionResult ring_consistent(uint64_t next) {
    uint16_t head = rx_head.load(), tail = rx_tail.load();
    if (head >= RX_BUFFER_SIZE || tail >= RX_BUFFER_SIZE)
        return ::testing::AssertionFailure() << "index out of range: head " << head << " tail " << tail;
    uint64_t stored = pc_uart_reads(1, 0);
    uint64_t unread = uint16_t((head - tail) & RX_INDEX_MASK);
    if (unread != stored - next)
        return ::testing::AssertionFailure() << unread << " unread, but " << stored << " stored and " << next << " taken";
    if (rx_overflow.load() != 0) return ::testing::AssertionFailure() << "the ring overflowed";
    return ::testing::AssertionSuccess();
}

// One interrupt window (which brings every byte waiting on the line), unless the ring is well
// filled already.
void let_more_arrive() {
    if (SerialTest::unread_count() < 2048) pc_idle();
}

void ComConcurrencyTest::read_stream(bool flushes, uint64_t total, int master, const std::string& slave) {
    TestLine* line = nullptr;
    if (master < 0) {
        line = open_com1();
    } else {
        pc_attach_line(1, 4, std::make_unique<TtyLine>(slave));
        pc_uart_reset_counts(1);   // a new cable: its bytes are counted from here
        com_open(1, 4);
        ASSERT_EQ(pc_line_taken(1), 1) << pc_line_problem(1);
    }
    Feeder feeder(line, master, total);
    std::mt19937 random(flushes ? 2 : 1);
    uint64_t next = 0;      // stream index of the byte com_getc must return next
    uint64_t taken = 0;     // bytes taken since the last push-back or flush
    uint64_t pushed_back = 0, flushed = 0;
    int empty_polls = 0;
    while (next < total) {
        int16_t c = com_getc();
        if (c == -1) {
            // Every 32 empty polls halt until a byte comes (at most a second): a stall this long
            // is a lost byte.
            ASSERT_LT(++empty_polls, 10000) << "stalled at byte " << next;
            continue;
        }
        empty_polls = 0;
        if (uint8_t(c) != stream_byte(next)) {
            FAIL() << "byte " << next << " is " << int(uint8_t(c)) << ", expected " << int(stream_byte(next));
        }
        ++next;
        ++taken;
        uint32_t dice = random() % 1024;
        if (dice < 8 && taken >= 6) {
            // Push back the last one to six bytes, last first, then let more arrive behind them.
            int k = 1 + int(random() % 6);
            for (int j = 1; j <= k; ++j) com_ungetc(stream_byte(next - j));
            next -= k;
            taken = 0;
            ++pushed_back;
            let_more_arrive();
        } else if (flushes && dice == 8) {
            // Whatever is unread goes; the next byte is the first the handler stores after this.
            uint64_t stored = pc_uart_reads(1, 0);
            com_flush();
            next = stored;
            taken = 0;
            ++flushed;
            ASSERT_EQ(rx_head.load(), 0);
            ASSERT_EQ(rx_tail.load(), 0);
            let_more_arrive();
        }
        if (dice % 64 == 0) {
            ASSERT_TRUE(ring_consistent(next));
        }
    }
    EXPECT_EQ(next, total);
    EXPECT_TRUE(ring_consistent(next));
    EXPECT_EQ(pc_uart_reads(1, 0), total);
    EXPECT_GT(pushed_back, 0u);
    if (flushes) {
        EXPECT_GT(flushed, 0u);
    }
}

TEST_F(ComConcurrencyTest, EveryByteOnceAndInOrderWithPushBacksFirst) { read_stream(false); }

TEST_F(ComConcurrencyTest, AfterAFlushOnlyTheBytesThatFollowItAreRead) { read_stream(true); }

// A pty at 115200 baud as COM1's device: the master end the host writes, the slave's name.
struct Pty115200 {
    int master = -1;
    std::string slave;
    Pty115200() {
        master = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
        if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return;
        slave = ptsname(master);
        const int fd = open(slave.c_str(), O_RDWR | O_NOCTTY);
        termios t{};
        if (fd < 0 || tcgetattr(fd, &t) != 0) slave.clear();
        cfsetospeed(&t, B115200);
        cfsetispeed(&t, B115200);
        if (fd >= 0 && tcsetattr(fd, TCSANOW, &t) != 0) slave.clear();
        if (fd >= 0) close(fd);
    }
    ~Pty115200() {
        com_close(4, 1);
        pc_attach_line(1, 4, nullptr);
        if (master >= 0) close(master);
    }
};

// The same over the production line, paced as a real line is: each stream apart, so that the
// two run side by side.
TEST_F(ComConcurrencyTest, OverAPtyEveryByteOnceAndInOrderWithPushBacks) {
    Pty115200 pty;
    ASSERT_FALSE(pty.slave.empty()) << "no pty at 115200 baud";
    pc_set_bus_read_cost(1);
    read_stream(false, 60000, pty.master, pty.slave);
}

TEST_F(ComConcurrencyTest, OverAPtyAfterAFlushOnlyTheBytesThatFollowItAreRead) {
    Pty115200 pty;
    ASSERT_FALSE(pty.slave.empty()) << "no pty at 115200 baud";
    pc_set_bus_read_cost(1);
    read_stream(true, 60000, pty.master, pty.slave);
}

}  // namespace
