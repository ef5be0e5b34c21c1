// The cable to a real tty: a serial device with a modem on it, or a pty whose other end is the
// host or a bridge to it. Opened only when the program takes the port over, without disturbing
// the line; read on the main line when bytes are due; given back with the line still up unless
// the program dropped DTR.
#pragma once
#include <termios.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "pc/line.h"

// The divisor latch and LCR an 8250 would hold for a tty's speed and framing. Speeds above
// 115200 give divisor 1, the fastest an 8250 goes; a hung-up (B0) or unknown speed gives 1 too.
uint16_t tty_divisor_from_termios(const termios& t);
uint8_t tty_lcr_from_termios(const termios& t);
// The other way: the standard speed nearest to 115200 / divisor, and LCR bits 0 to 5 as
// CSIZE, CSTOPB, PARENB, PARODD and CMSPAR. The rest of `t` is left alone.
void tty_apply_divisor(termios* t, uint16_t divisor);
void tty_apply_lcr(termios* t, uint8_t lcr);
// A device path as it may be shown in a message: control bytes written as \xNN.
std::string tty_shown_name(const std::string& path);

class TtyLine final : public Line {
public:
    explicit TtyLine(std::string path);
    ~TtyLine() override;
    TtyLine(const TtyLine&) = delete;
    TtyLine& operator=(const TtyLine&) = delete;

    // Opens the tty without becoming our controlling terminal and without waiting for carrier,
    // locks it against other programs (flock, and the tty's exclusive mode so that no other
    // open of the device succeeds), puts it in raw mode with speed and framing as found and
    // clears hang-up-on-close at once, so that even a killed run leaves the line up.
    bool open(std::string* problem) override;
    // Sends what is still queued (bounded wait) and closes the device with every setting put
    // back as found, except that while the program holds DTR up hang-up-on-close stays off.
    void close() override;

    size_t receive(uint8_t* buf, size_t max) override;
    bool lost() override { return lost_; }
    void initial_settings(uint16_t* divisor, uint8_t* lcr) override;
    void transmit(uint8_t byte) override;
    bool can_transmit() override;
    void modem_control(bool dtr, bool rts) override;
    void line_settings(uint16_t divisor, uint8_t lcr) override;
    uint8_t modem_inputs() override;
    int wait_descriptor() override { return fd_; }
    bool output_waiting() override { return !out_.empty(); }
    pc_time_ns next_service(pc_time_ns now) override;
    void service(pc_time_ns now) override;

private:
    void flush_out();
    void read_modem_status();
    void lose();

    const std::string path_;
    int fd_ = -1;
    termios original_{};              // as found, put back on close
    termios current_{};               // as last applied
    bool has_modem_ = false;          // the device has modem lines (a pty has none)
    uint16_t divisor_ = 12;
    uint8_t lcr_ = 0x03;
    std::vector<uint8_t> out_;        // THR bytes the device has not taken yet
    bool lost_ = false;
    bool dtr_raised_ = false;         // the program has raised DTR (so a later drop is its own)
    bool rts_raised_ = false;
    bool dtr_on_ = false;             // DTR as the program last wrote it
    int modem_bits_ = 0;              // last TIOCMGET result
    pc_time_ns next_modem_poll_ = 0;
};
