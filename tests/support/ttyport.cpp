// Real ttys in tests: the pty pair and the wired-ports fixture.
#include "tests/support/ttyport.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>

#include "pc/linux/wiring.h"
#include "pc/ports.h"
#include "pc/power.h"

// Gives a test both ends of a pty and points the COM port wiring at its slave. The test plays the
// host on the master, while observer_ stays open on the slave to read or change its termios
// settings. Wiring goes through the environment: com_wirings_set updates the variables before it
// rewires, and both wire and wire_pty end up there.
Pty::Pty() {
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
    EXPECT_GE(master_, 0);
    EXPECT_EQ(grantpt(master_), 0);
    EXPECT_EQ(unlockpt(master_), 0);
    slave_path_ = ptsname(master_);
    // While this descriptor is open, a port closing the slave is not the last close, which Linux
    // would report on the master as a hang-up.
    observer_ = open(slave_path_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    EXPECT_GE(observer_, 0);
}

Pty::~Pty() {
    close_master();
    if (observer_ >= 0) close(observer_);
}

void Pty::close_master() {
    if (master_ >= 0) close(master_);
    // Lets a test hang up early: the destructor's second call then does nothing.
    master_ = -1;
}

void Pty::send(const std::vector<uint8_t>& bytes) {
    ASSERT_EQ(write(master_, bytes.data(), bytes.size()), ssize_t(bytes.size()));
}

std::vector<uint8_t> Pty::receive(size_t count) {
    std::vector<uint8_t> got;
    while (got.size() < count) {
        pollfd p{master_, POLLIN, 0};
        if (poll(&p, 1, 5000) <= 0) break;
        uint8_t buf[4096];
        // Asks only for what is missing, so later bytes stay queued: for 5000, a full 4096 is
        // followed by a request for 904.
        const ssize_t n = read(master_, buf, std::min(sizeof buf, count - got.size()));
        if (n <= 0) break;
        got.insert(got.end(), buf, buf + n);
    }
    return got;
}

bool Pty::master_has_data() {
    pollfd p{master_, POLLIN, 0};
    return poll(&p, 1, 0) > 0;
}

termios Pty::settings() const {
    termios t{};
    EXPECT_EQ(tcgetattr(observer_, &t), 0);
    return t;
}

void Pty::set(const termios& t) { ASSERT_EQ(tcsetattr(observer_, TCSANOW, &t), 0); }

void TtyPortTest::SetUp() { pc_reset(); }

void com_wirings_set(const std::vector<const char*>& values) {
    for (int port = 1; port <= PC_COM_PORTS; ++port) {
        const std::string name = "VARNOX_COM" + std::to_string(port);
        // Ports past the end of the list count as nullptr, which also clears an inherited
        // variable.
        const char* value = size_t(port - 1) < values.size() ? values[size_t(port - 1)] : nullptr;
        if (value != nullptr) {
            setenv(name.c_str(), value, 1);
        } else {
            unsetenv(name.c_str());
        }
    }
    pc_unwire_com_ports();
    pc_wire_com_ports();
}

void com_wirings_clear() {
    pc_unwire_com_ports();
    for (int port = 1; port <= PC_COM_PORTS; ++port) unsetenv(("VARNOX_COM" + std::to_string(port)).c_str());
}

void TtyPortTest::TearDown() { com_wirings_clear(); }

void TtyPortTest::wire(const std::vector<std::string>& values) {
    std::vector<const char*> given;
    for (const std::string& v : values) given.push_back(v.c_str());
    com_wirings_set(given);
}

void TtyPortTest::wire_pty(const termios* settings) {
    // The old wiring goes first, so the settings are in place before the port opens the tty.
    pc_unwire_com_ports();
    if (settings) pty_.set(*settings);
    wire({pty_.slave(), "/nonexistent/varnox-com2", "/nonexistent/varnox-com3", "/nonexistent/varnox-com4"});
}
