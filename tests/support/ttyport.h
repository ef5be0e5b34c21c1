// Real ttys in tests: a pty pair whose master end the test holds as the host's end of the line,
// and a fixture with COM ports wired to ttys through the wiring variables.
#pragma once
#include <termios.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

// A pty pair: the test holds the master (the host's end) and an observer fd on the slave, so
// the slave's settings can be read while the port has it.
class Pty {
public:
    Pty();
    ~Pty();
    Pty(const Pty&) = delete;
    Pty& operator=(const Pty&) = delete;
    const std::string& slave() const { return slave_path_; }
    int observer() const { return observer_; }
    void close_master();
    void send(const std::vector<uint8_t>& bytes);
    // Reads exactly `count` bytes from the master end (or fewer after 5 s without progress).
    std::vector<uint8_t> receive(size_t count);
    bool master_has_data();
    termios settings() const;
    void set(const termios& t);

private:
    int master_ = -1;
    int observer_ = -1;
    std::string slave_path_;
};

// Sets VARNOX_COM1 to VARNOX_COM4 to `values` (VARNOX_COM1 first; nullptr leaves one unset)
// and wires the ports anew.
void com_wirings_set(const std::vector<const char*>& values);
// Gives the ports' wiring back and unsets VARNOX_COM1 to VARNOX_COM4.
void com_wirings_clear();

// A machine fresh from reset with COM ports wired by VARNOX_COM1 to VARNOX_COM4, which are
// unset again afterwards.
class TtyPortTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    // Wires the four ports to `values` (VARNOX_COM1 first).
    void wire(const std::vector<std::string>& values);
    // COM1 on the pty, found with `settings` when given; the other ports are kept away from
    // any real serial ports of the machine running the tests.
    void wire_pty(const termios* settings = nullptr);

    Pty pty_;
};
