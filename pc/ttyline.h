// The cable to a real tty: a serial device with a modem on it, or a pty whose other end is the
// host or a bridge to it. Taken over without disturbing the line, paced like a real line on the
// receiving side, and given back with the line still up unless the program dropped DTR.
#pragma once
#include <termios.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pc/uart_line.h"

// How long one character takes on the line with the divisor latch at `divisor` (divisor clock
// 115200; 0 divides by 65536, as the 8250 does) and the framing of `lcr`: a start bit, 5 to 8
// data bits, the parity bit when parity is enabled, and 1 or 2 stop bits (1.5 for 5 data bits).
double tty_char_time_seconds(uint16_t divisor, uint8_t lcr);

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

class TtyLine : public UartLine {
public:
    // Takes over the tty at `path` for COM `port`: opened without becoming our controlling
    // terminal and without waiting for carrier, locked against other programs and put in
    // exclusive mode, put in raw mode with speed and framing as found and hang-up-on-close off. nullptr, with the reason in *problem, when it cannot be.
    static std::unique_ptr<TtyLine> create(int16_t port, const std::string& path, std::string* problem);
    ~TtyLine() override;
    TtyLine(const TtyLine&) = delete;
    TtyLine& operator=(const TtyLine&) = delete;

    // Once attached to its UART: hands the UART the line's settings and modem status and
    // starts receiving.
    void start();
    // Stops receiving, sends what is still queued (bounded wait) and closes the device with
    // every setting put back as found and exclusive mode off, except that while the program
    // holds DTR up the line is kept (hang-up-on-close cleared). Idempotent; the destructor
    // does it too.
    void close();
    // The far end went away (end of file, hang-up or I/O error).
    bool lost() const;

    void transmit(uint8_t byte) override;
    bool can_transmit() override;
    void modem_control(bool dtr, bool rts) override;
    void line_settings(uint16_t divisor, uint8_t lcr) override;
    void receive_ready() override;

private:
    TtyLine(int16_t port, int fd, const termios& original, const termios& current, bool has_modem,
            int wake_fd, int stop_fd);
    void run();
    void flush_locked();                    // writes what the device takes now; m_ held
    void poll_modem_status(bool always);
    void report_loss();
    std::chrono::nanoseconds char_time_locked() const;
    static void signal_fd(int fd);

    const int16_t port_;
    const termios original_;          // as found, put back on close
    const bool has_modem_;            // the device has modem lines (a pty has none)
    const int wake_fd_;               // eventfd: RBR was read, settings changed, bytes queued
    const int stop_fd_;               // eventfd: the reader must stop

    mutable std::mutex m_;            // everything below; never held while calling the UART
    int fd_;                          // -1 once closed
    termios current_;                 // as last applied
    uint16_t divisor_;
    uint8_t lcr_;
    std::vector<uint8_t> out_;        // THR bytes the device has not taken yet
    bool lost_ = false;
    bool write_failed_ = false;
    bool started_ = false;
    bool dtr_raised_ = false;         // the program has raised DTR (so a later drop is its own)
    bool rts_raised_ = false;
    bool dtr_on_ = false;             // DTR as the program last wrote it
    int modem_bits_ = -1;             // last TIOCMGET result reported to the UART

    std::thread reader_;
};
