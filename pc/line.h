// The cable side of a virtual COM port: what the 8250's serial line is plugged into (a tty, a
// network host, a command's pty, the in-memory test line). A line has two faces.
//   The line itself: it moves bytes both ways and carries the modem lines (open and close,
//   receive, transmit, DTR/RTS out, CTS/DSR/RI/DCD in, speed and framing). Every line is a pull
//   source: the port card asks it for received bytes when they fall due at the UART's character
//   rate, so the machine treats every kind of line the same way, on its one thread.
//   Its waits: what the line waits for before it has more to do, as one record (a descriptor
//   and the events wanted on it, a deadline for its housekeeping, or "ready now"), and the
//   housekeeping itself. The card asks this one question before the halt, and whoever polls a
//   line outside the machine (the log-in) asks the same; no line makes up a descriptor to say
//   what it means.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include "pc/clock.h"

// Modem status inputs, in the bit positions of the 8250's MSR.
constexpr uint8_t LINE_CTS = 0x10;
constexpr uint8_t LINE_DSR = 0x20;
constexpr uint8_t LINE_RI = 0x40;
constexpr uint8_t LINE_DCD = 0x80;

// A line's speed and framing as the line speaks of them: what a tty's termios, a COM-PORT server
// and the transcript name. The UART holds them as its divisor latch and LCR; pc/uart8250.h
// converts between the two.
struct LineTerms {
    long baud = 9600;
    uint8_t data_bits = 8;    // 5 to 8
    char parity = 'N';        // 'N' none, 'O' odd, 'E' even, 'M' mark, 'S' space
    uint8_t stop_bits = 1;    // 1 or 2 (with 5 data bits, 2 means one and a half)
    bool operator==(const LineTerms&) const = default;
};

// What kept a line from opening, beside the sentence that says it: what the advice for it
// depends on.
enum class LineError {
    NONE,           // it opened
    MISSING,        // no such device
    NOT_A_TTY,      // something is there, but no tty
    PERMISSION,     // this user may not open it
    BUSY,           // another program holds it (a lock file, a flock, exclusive mode)
    REFUSED,        // the host refused the connection
    UNKNOWN_HOST,   // the host's name names no address
    UNREACHABLE,    // no answer, no route, no name server
    OTHER,          // anything else the system said
};

// The most bytes one transmit_bytes() call gives a line that said it can transmit.
constexpr size_t LINE_TRANSMIT_BURST = 1024;

// Events a line waits for on its descriptor.
constexpr short LINE_READABLE = 0x1;   // bytes may arrive (or the far end hangs up): receive() has work
constexpr short LINE_WRITABLE = 0x2;   // room for what the line holds to go out: service() has work

// What a line waits for now. fd -1 (or events 0): no descriptor; deadline INT64_MAX: no
// housekeeping due by itself. ready_now: receive() has bytes without waiting (the line holds
// them itself), so a wait for the line to become readable must not sleep at all; the
// descriptor, if any, is then only what the line waits on besides.
struct LineWait {
    int fd = -1;
    short events = 0;
    pc_time_ns deadline = INT64_MAX;
    bool ready_now = false;
};

class Line {
public:
    virtual ~Line() = default;

    // ---- The line itself: bytes and modem lines ----
    // Takes the line over for the program, the first time the program touches the port's card:
    // opens and locks the device or makes the connection. False, with a reason that may be shown
    // to the user in *problem, when it cannot be; the card then has no cable.
    virtual bool open(std::string* problem) = 0;
    // The kind of the last open()'s failure; NONE after a success. A line that tells no kind
    // says OTHER.
    virtual LineError open_error() const { return LineError::OTHER; }
    // Gives the line back: the line stays up unless the program dropped DTR. Idempotent.
    virtual void close() = 0;

    // Up to `max` received bytes that can be had now without waiting, in order; 0 when none.
    // Never blocks, and takes no more than asked: the rest waits where it is (the kernel).
    virtual size_t receive(uint8_t* buf, size_t max) = 0;
    // The far end is gone for good and receive() has given every byte it ever will.
    virtual bool lost() = 0;
    // Why the line was lost, when it knows more than that the far end hung up: a short phrase
    // for the user ("the telnet host broke the protocol: ..."). nullptr when it does not.
    virtual const char* lost_reason() { return nullptr; }
    // True for a line whose bytes arrive at the UART's character rate (a tty, a network host);
    // false for one that hands over everything at once (the test line).
    virtual bool paced() const { return true; }
    // The speed and framing the UART starts from, as found on the line (after open()).
    virtual LineTerms initial_settings() { return LineTerms{}; }   // 9600 baud 8N1

    // The program wrote THR (outside loop-back): the byte goes onto the line, or is queued
    // while the line cannot take it at once.
    virtual void transmit(uint8_t byte) = 0;
    // `count` bytes at once, as transmit() of each in turn would send them, for a copy that has
    // many (the log-in command's output): a line that can write them in one go overrides it.
    // Whenever can_transmit() is true a line takes LINE_TRANSMIT_BURST bytes this way without
    // dropping any; a caller that must lose none passes no more than that between the looks.
    virtual void transmit_bytes(const uint8_t* bytes, size_t count) {
        for (size_t i = 0; i < count; ++i) transmit(bytes[i]);
    }
    // False while the line cannot take another byte; LSR's THRE reads clear meanwhile.
    virtual bool can_transmit() = 0;
    // MCR's DTR and RTS outputs changed (DTR dropping is a hang-up).
    virtual void modem_control(bool dtr, bool rts) {
        (void)dtr;
        (void)rts;
    }
    // The program changed the speed or framing: told at each write of the divisor latch or LCR
    // that changes them, in the terms they now give.
    virtual void line_settings(const LineTerms& terms) { (void)terms; }
    // The modem status inputs now: LINE_CTS, LINE_DSR, LINE_RI, LINE_DCD.
    virtual uint8_t modem_inputs() = 0;

    // ---- The line's waits ----
    // What the line waits for now (see LineWait), asked by the card before every halt and by
    // whoever else polls the line: the descriptor it waits on, readable while receive() may find
    // bytes there, writable while it holds transmitted bytes it waits to write (service() writes
    // them); when, at the latest, service() wants to run again, e.g. to read a serial device's
    // modem status or to write out received bytes it holds ("now" while output waits: at every
    // chance); or that received bytes can be had at once. Any call of the line may change the
    // answer, so it is asked anew each time. A deadline counted from `now` is counted from the
    // first asking: the card keeps the earliest deadline it was given until service() has run
    // or the program writes a register.
    virtual LineWait wait(pc_time_ns now) {
        (void)now;
        return LineWait{};
    }
    // Housekeeping on the main line: writes what waits to go out, looks at the modem status.
    virtual void service(pc_time_ns now) { (void)now; }
};
