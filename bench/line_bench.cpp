// Throughput of a COM port wired to a pty: the host writes as fast as the pty takes it, and the
// driver's ring should fill at the UART's line rate, neither faster nor slower.
#include <fcntl.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <string>
#include <thread>
#include <vector>

#include "pc/linux/lines/ttyline.h"
#include "pc/linux/wiring.h"
#include "pc/machine.h"
#include "pc/power.h"
#include "pc/uart8250.h"
#include "serial/com.h"

namespace {

// Pushes about a second's worth of bytes per iteration through a pty and polls com_getc until all
// have arrived, so the measured rate can be set beside line_rate.
void BM_PacedReceive(benchmark::State& state) {
    const speed_t speed = speed_t(state.range(0));
    const uint16_t divisor = uint16_t(state.range(1));
    const double line_rate = 1e9 / double(uart_char_time_ns(divisor, 0x03));   // 8N1
    // With divisor 12 (9600 baud) a character takes ten bits, about 1.04 ms, which makes count
    // about 960.
    const size_t count = size_t(line_rate);                                // about a second's worth

    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    grantpt(master);
    unlockpt(master);
    const std::string slave = ptsname(master);
    // Terminal settings belong to the pty, not to this descriptor, so the speed and 8N1 set here
    // also hold for other opens of the slave.
    const int observer = open(slave.c_str(), O_RDWR | O_NOCTTY);
    termios t{};
    tcgetattr(observer, &t);
    t.c_cflag = (t.c_cflag & ~tcflag_t(CSIZE | PARENB | CSTOPB)) | CS8;
    cfsetospeed(&t, speed);
    cfsetispeed(&t, speed);
    tcsetattr(observer, TCSANOW, &t);

    pc_reset();
    setenv("VARNOX_COM1", slave.c_str(), 1);
    for (const char* unused : {"VARNOX_COM2", "VARNOX_COM3", "VARNOX_COM4"}) setenv(unused, "/nonexistent/varnox", 1);
    pc_wire_com_ports();
    com_open(1, 4);

    std::vector<uint8_t> data(count);
    for (size_t i = 0; i < count; ++i) data[i] = uint8_t(i & 0x7F);
    size_t total = 0;
    for (auto _ : state) {
        // The master is opened blocking, so a write can stall until the slave side is read; a
        // separate thread lets the loop below keep draining.
        std::thread host([&] {
            size_t off = 0;
            while (off < count) {
                const ssize_t n = write(master, data.data() + off, count - off);
                if (n > 0) off += size_t(n);
            }
        });
        size_t got = 0;
        while (got < count) {
            if (com_getc() != -1) ++got;
        }
        // A std::thread must be joined before it is destroyed, or the program terminates.
        host.join();
        total += got;
    }
    state.counters["bytes_per_second"] = benchmark::Counter(double(total), benchmark::Counter::kIsRate);
    state.counters["line_rate"] = line_rate;

    com_close(4, 1);
    pc_unwire_com_ports();
    close(observer);
    close(master);
}

}  // namespace

// Each divisor is 115200 over its speed (115200 / 3 = 38400), so the pair must change together.
BENCHMARK(BM_PacedReceive)
    ->Args({B9600, 12})
    ->Args({B38400, 3})
    ->Args({B115200, 1})
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

BENCHMARK_MAIN();
