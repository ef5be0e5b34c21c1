// The cable to a network host: a COM port wired to a raw TCP byte stream
// (VARNOX_COMn=tcp:HOST:PORT) or to a telnet server (VARNOX_COMn=telnet:HOST[:PORT], port 23
// by default), as a modem emulator or a terminal server would give it. The program sees what
// a modem line would carry: telnet's protocol never reaches it, and every byte value it sends
// arrives intact. A telnet server that offers COM-PORT (RFC 2217) for a serial port of its own
// gives that port's speed and framing to the UART (those in range; see initial_settings),
// follows the program's DTR and RTS, and ends the line when the port's carrier drops. Urgent
// data is read in line, on both kinds: a telnet Synch loses no data byte, nor raw TCP any byte.
//
// Use (all on the main line, like every Line):
//     NetWiring w;
//     if (!netline_parse(value, &w, &problem)) ...   // pc/linux/netwiring.h
//     auto line = std::make_unique<NetLine>(w);
//     line->open(&problem)      // looks the name up, connects, listens to a telnet server's
//                               // first words (see open); false: no device
//     line->receive(buf, max)   // at most max decoded bytes; 0 when none now
//     line->lost()              // the host closed the connection or broke the protocol, and
//                               // every byte was given; lost_reason() says which
//     line->transmit(b)         // queued when the socket is full; service() writes the rest
//     line->wait(now)           // what to wait for: the socket readable, writable while bytes
//                               // wait to go out; or ready now, while decoded bytes wait in
//                               // the line; then receive(), and service() when writable
// receive() may return 0 while the socket stays readable: what it read was all telnet
// protocol (negotiation is answered at once). Call it again when the socket says so.
//
// Every queue is bounded. Decoded bytes beyond what receive() was asked for wait in the line
// (and the socket is not read meanwhile). Answers to the host's negotiation wait in a queue of
// NETLINE_ANSWER_LIMIT bytes; while it is full the socket is not read either, so a host that
// does not read what it asked for is held back by TCP, and the program's own bytes (at most
// NETLINE_SEND_LIMIT of them wait) go out first, between whole telnet sequences.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "pc/line.h"
#include "pc/linux/net/namelookup.h"
#include "pc/linux/net/netconnect.h"
#include "pc/linux/net/netwiring.h"

class TelnetClient;

constexpr int NETLINE_CONNECT_TIMEOUT_MS = 5000;   // for every address of a name together
constexpr size_t NETLINE_SEND_LIMIT = 4096;        // the program's bytes waiting: THRE reads clear
constexpr size_t NETLINE_ANSWER_LIMIT = 65536;     // negotiation answers waiting: the socket is not read
// The longest open() listens to a telnet server's first words (see open): protocol chatter
// without data cannot hold the line past it.
constexpr int NETLINE_LISTEN_LIMIT_MS = 1000;
// The speeds a COM-PORT server's report may set the UART to (those of ,baud=, each one a
// divisor of the UART's clock can make); any other is not applied.
constexpr long NETLINE_REMOTE_BAUD_LOWEST = 50;
constexpr long NETLINE_REMOTE_BAUD_HIGHEST = 115200;

// What ends the line's own waits early (connecting to the host, looking its name up): a
// descriptor that becomes readable when a stop signal comes in, and the call that notes the
// signals for the machine to act on (pc_check_abort). fd -1: nothing does.
struct NetStop {
    int fd = -1;
    void (*take)() = nullptr;
};

class NetLine : public Line {
public:
    explicit NetLine(const NetWiring& wiring, int connect_timeout_ms = NETLINE_CONNECT_TIMEOUT_MS,
                     NetStop stop = {});
    ~NetLine() override;
    NetLine(const NetLine&) = delete;
    NetLine& operator=(const NetLine&) = delete;

    // Connects, non-blocking, with TCP keep-alive and without Nagle's delay. True at once when
    // the connection is already up (the log-in terminal made it): open() may be called again.
    // First the name is looked up (name_lookup: no time limit of its own, the resolver's). Then
    // its addresses (at most NAME_LOOKUP_MOST, the first the resolver gives) are tried in
    // name_lookup_interleave's order (the family of the resolver's first address first, then
    // IPv6 and IPv4 by turns, RFC 8305's "happy eyeballs"): the next attempt starts
    // NETLINE_ATTEMPT_DELAY_MS after the one before while the earlier ones are still under way,
    // or at once when one fails; the first to connect is the line and the others are closed.
    // All of them have NETLINE_CONNECT_TIMEOUT_MS (connect_timeout_ms) together; an address
    // not yet tried when that is up is not tried. False when no connection can be made, with
    // "cannot connect to HOST port PORT: REASON" (refused, unknown host, no answer within the
    // time-out, ...); for a name with more than one address the reason says how many were tried
    // and is the last one's ("3 addresses tried, the last: Connection refused", "2 of 40
    // addresses tried, the last: no answer within 5 s"). A stop signal ends the name's look-up
    // and the connecting at once: false with the reason "stopped", the signal noted (stop.take).
    // A telnet server's first words are listened to (see initial_settings): until a data byte
    // comes, 50 ms after the last bytes once some came, 250 ms when none come, and while a
    // COM-PORT server has not yet reported all of its port's settings; never longer than
    // NETLINE_LISTEN_LIMIT_MS (1 s) in all, however much protocol the server sends. A stop
    // ends the listen at once: the line is then up and the signal noted (stop.take), for the
    // machine to act on before the program sends anything.
    bool open(std::string* problem) override;
    LineError open_error() const override { return error_; }
    // Writes what is still queued (a bounded wait) and gives the line back. The connection stays
    // up, to end with the process, unless the program dropped DTR. Idempotent.
    void close() override;

    size_t receive(uint8_t* buf, size_t max) override;
    bool lost() override { return lost_ && held_.empty(); }
    // Why the line was lost when it was not simply closed by the host: the host broke the
    // telnet protocol, or carrier dropped on a COM-PORT server's port. nullptr otherwise.
    const char* lost_reason() override { return reason_; }
    // The speed and framing a COM-PORT server reported for its port (open() listens for them a
    // little while); otherwise the wiring's baud, 8N1. A reported value out of its range (a
    // speed outside NETLINE_REMOTE_BAUD_LOWEST to _HIGHEST, data bits outside 5 to 8, a parity
    // or stop size COM-PORT has no number for) is not applied: the wiring's baud, 8, none or 1
    // stop bit stand for it. A ",baud=" the user gave wins over the reported speed. Each value not
    // applied is told once per connection, to on_note's teller.
    LineTerms initial_settings() override;
    // Where the line tells the user what they should know of it (a remote port's setting not
    // applied), as the rest of a sentence; none: nowhere.
    void on_note(std::function<void(const std::string&)> tell);

    void transmit(uint8_t byte) override;
    // All of them encoded, then one write of what the socket takes: one system call where
    // transmit() makes one per byte (the program's own bytes, at the line's character rate).
    void transmit_bytes(const uint8_t* bytes, size_t count) override;
    bool can_transmit() override;
    // DTR dropped after the program raised it is a hang-up: queued bytes go out (bounded wait)
    // and the connection is closed. The line then reads as without carrier; it is not lost.
    // DTR and RTS are passed on to a COM-PORT server's port as they change (not the power-on
    // state, DTR still down: the log-in's connection is left as it is).
    void modem_control(bool dtr, bool rts) override;
    // CTS and DSR always; DCD while connected.
    uint8_t modem_inputs() override;

    // Ready now while decoded bytes wait in the line. While connected (not before, after a
    // hang-up or once lost), the socket: readable for what comes, unless bytes are held or the
    // answer queue is full (the socket is not read until they are taken, or it takes more);
    // writable while the program's bytes or answers wait to go out. No deadline: service()
    // only writes.
    LineWait wait(pc_time_ns now) override;
    void service(pc_time_ns now) override;
    // The program's bytes or answers wait to go out.
    bool output_waiting() const { return !mine_.empty() || !answers_.empty(); }

    bool connected() const { return fd_ >= 0; }

protected:
    // Takes over `fd`, a connected stream socket, as open() does with the one it made (for
    // tests that give the line a socket pair).
    void adopt(int fd);
    size_t answers_waiting() const { return answers_.size(); }

private:
    // One read() of at most `want` bytes from the socket into `into`: the count, 0 when nothing
    // came (the line is lost when the host closed it).
    size_t read_raw(uint8_t* into, size_t want);
    // Reads and decodes (telnet) at most `want` bytes into held_; false when nothing was read.
    bool pull(size_t want);
    // After connecting to a telnet server: its first words, so that a COM-PORT server's port
    // settings are known to initial_settings() (a bounded wait; data goes to held_).
    void settle();
    // Waits up to timeout_ms for `fd` to have `events`: 1 ready, 0 timed out, -1 a stop signal.
    int wait_for(int fd, short events, int timeout_ms);
    void flush();                    // writes what the socket takes now
    void drain(int timeout_ms);      // flush() until empty, the time is up or a stop comes
    void disconnect();
    void drop_queues();              // what waits to go out (the program's bytes, answers) dropped
    bool answers_full() const;       // no room for what another read could make us answer
    void end_with(const char* reason);

    const NetWiring wiring_;
    const int connect_timeout_ms_;
    const NetStop stop_;
    int fd_ = -1;
    LineError error_ = LineError::NONE;   // why the last open() failed
    std::unique_ptr<TelnetClient> telnet_;
    // Bytes on their way to the socket, already encoded: the program's, and answers to the
    // host's negotiation; the first answer_owed_ answer bytes finish a sequence begun on the
    // wire and go before anything else.
    std::string mine_;
    std::string answers_;
    size_t answer_owed_ = 0;
    std::string held_;               // decoded bytes beyond what receive() was asked for
    const char* reason_ = nullptr;   // why the line was lost, when the host broke the protocol
    bool lost_ = false;
    bool broken_ = false;            // a write failed: the far end is going; reading tells when
    bool dtr_raised_ = false;        // the program has raised DTR (so a drop is a hang-up)
    std::function<void(const std::string&)> tell_;
    bool noted_ = false;             // initial_settings() has told what it did not apply
};
