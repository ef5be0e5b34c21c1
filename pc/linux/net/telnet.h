// The client side of the telnet protocol, over libtelnet: what a telnet host sends is turned
// into the plain data bytes a modem line would have carried, and what the program sends is
// turned into telnet data. The codec does no input or output of its own: the caller reads the
// socket, hands the bytes to decode(), and writes what take_answers() and take_encoded() give.
//
// Use:
//     TelnetClient telnet;
//     ... n = read(socket, raw, max);
//     std::string data; telnet.decode(raw, n, &data);    // data.size() <= n
//     if (telnet.failed()) ... the line ends: telnet.failure() says why
//     telnet.encode(bytes, count);                       // the program's bytes
//     std::string mine = telnet.take_encoded();          // the program's bytes, encoded
//     std::string answers = telnet.take_answers();       // answers to the server's negotiation
//
// Negotiation is answered as a plain terminal client does, never proposing anything itself:
// the server's ECHO, SUPPRESS-GO-AHEAD and BINARY are accepted; we agree to SUPPRESS-GO-AHEAD,
// BINARY, TERMINAL-TYPE (answered "ANSI") and NAWS (80 x 25) on our side; everything else is
// refused. libtelnet keeps the option states (RFC 1143), so negotiation never loops.
//
// A server that offers COM-PORT (RFC 2217: DO COM-PORT, as a terminal server or ser2net does
// for a serial port of its own) is agreed with: we ask it for the remote port's speed and
// framing (left as they are: the answers are only read, and kept as sent for the line to
// range-check) and to report carrier changes, and we
// pass DTR and RTS on as the program sets them (set_control). Carrier dropping on the remote
// port after it was up ends the line as a failure does.
//
// A Synch (IAC DM, which a server sends as TCP urgent data to flush what a terminal has not yet
// shown) needs nothing of the codec but that the socket keeps urgent data in line (the network
// line sets that): its DM is then a command like any other and is dropped, and every data byte
// before and after it is kept. The codec discards no data for it: what the server wanted
// flushed has already reached the program as it came, and a harvest must lose no byte.
//
// A hostile server cannot push the codec out of bounds: a filter in front of libtelnet collects
// each subnegotiation up to TELNET_SUBNEGOTIATION_MAX bytes and hands only complete ones on (an
// overlong one is dropped up to its IAC SE; no subnegotiation byte is ever data), and a server
// that starts compression (SB COMPRESS2, which we never agree to) or sends what libtelnet cannot
// go on from fails the codec: from that byte on nothing more is data and nothing is answered.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

struct telnet_t;
union telnet_event_t;

// The terminal we claim to be.
constexpr const char* TELNET_TERMINAL_TYPE = "ANSI";
constexpr int TELNET_COLUMNS = 80;
constexpr int TELNET_ROWS = 25;

// The longest subnegotiation kept, escapes included (ours are a few bytes: NAWS, TTYPE).
constexpr size_t TELNET_SUBNEGOTIATION_MAX = 512;
// The most answer bytes one received byte of a whole sequence makes us owe (DO NAWS: 3 bytes
// in, 12 out)...
constexpr size_t TELNET_ANSWER_GROWTH = 4;
// ...and the most one sequence can draw at once, beyond that rate, when its first bytes came in
// an earlier read or it opens COM-PORT (WILL, the carrier mask, four queries of the port's
// settings and DTR and RTS: 55 bytes), which is done once per connection.
constexpr size_t TELNET_ANSWER_MOST = 56;

// Why the codec failed, as the rest of a sentence (the line's lost_reason()).
constexpr const char* TELNET_FAILED_COMPRESSION =
    "the telnet host broke the protocol: it started compression that was never agreed";
constexpr const char* TELNET_FAILED_DECODING = "the telnet host broke the protocol: its stream cannot be decoded";
constexpr const char* TELNET_CARRIER_LOST = "carrier was lost on the remote port";

// The remote port's settings as a COM-PORT server reports them, each as it was sent (a hostile
// server may say anything: the line range-checks them before the UART gets them); -1 where it
// has not (yet) reported one.
struct TelnetRemotePort {
    long baud = -1;        // its four bytes, 0 to 4294967295
    int data_bits = -1;    // 5 to 8 when sane
    int parity = -1;       // RFC 2217's values: 1 none, 2 odd, 3 even, 4 mark, 5 space
    int stop_bits = -1;    // 1 one, 2 two, 3 one and a half
    bool complete() const { return baud >= 0 && data_bits >= 0 && parity >= 0 && stop_bits >= 0; }
};

class TelnetClient {
public:
    TelnetClient();
    ~TelnetClient();
    TelnetClient(const TelnetClient&) = delete;
    TelnetClient& operator=(const TelnetClient&) = delete;

    // Takes `count` bytes as received from the server and appends the data bytes among them to
    // *data (never more than `count`): IAC sequences and subnegotiations removed, IAC IAC as one
    // 0xFF, and CR NUL as CR (CR LF stays CR LF) unless the server sends in BINARY at that point
    // of its stream, where a NUL after CR is data (RFC 856). Answers to the server's negotiation
    // go to the answers. Sequences split across calls are carried over. Once failed(), nothing.
    void decode(const uint8_t* raw, size_t count, std::string* data);
    // Encodes the program's bytes: every 0xFF doubled, and, unless we send in BINARY, a CR
    // followed by NUL (so that the server reads a bare CR, whatever follows).
    void encode(const uint8_t* bytes, size_t count);
    // What waits to be written to the server, each in order; each call empties its queue. Both
    // hold whole telnet sequences only, so one may go out before the other.
    std::string take_answers();
    std::string take_encoded();
    // The same, appended to *into; the codec's own buffers keep their room (no allocation per
    // read on a busy line).
    void take_answers(std::string* into);
    void take_encoded(std::string* into);
    bool has_output() const { return !answers_.empty() || !encoded_.empty(); }

    // The options in force: the server sends binary / we send binary / the server echoes.
    bool server_binary() const { return server_binary_; }
    bool client_binary() const { return client_binary_; }
    bool server_echo() const { return server_echo_; }
    // COM-PORT is agreed; what the server has reported of its port.
    bool com_port() const { return com_port_; }
    const TelnetRemotePort& remote_port() const { return remote_; }
    // The program's DTR and RTS: sent (with the program's bytes, see take_encoded) as they change,
    // once COM-PORT is agreed, and at the agreement when the program had set them before.
    void set_control(bool dtr, bool rts);
    // The server broke the protocol in a way the codec does not go on from (never for data);
    // failure() says how (one of the TELNET_FAILED_ texts), nullptr while it has not.
    bool failed() const { return failure_ != nullptr; }
    const char* failure() const { return failure_; }

private:
    static void on_event(telnet_t* telnet, telnet_event_t* event, void* self);
    void event(telnet_event_t* event);
    void data(const char* bytes, size_t size);
    void fail(const char* why);
    void pass(const uint8_t* bytes, size_t size);   // on to libtelnet
    void filter(uint8_t byte);
    void com_port_subnegotiation(const unsigned char* bytes, size_t size);
    void send_control();

    telnet_t* telnet_;
    std::string answers_;
    std::string encoded_;
    std::string* data_ = nullptr;   // where decode() is putting data bytes
    bool decoding_ = false;         // libtelnet's output now is an answer
    bool after_cr_ = false;         // the last data byte was a CR
    bool server_binary_ = false;
    bool client_binary_ = false;
    bool server_echo_ = false;
    bool com_port_ = false;
    bool com_port_opened_ = false;   // its settings asked for: once, however often it is agreed
    TelnetRemotePort remote_;
    bool carrier_seen_ = false;
    int dtr_ = -1, rts_ = -1;                // as the program set them; -1 before it has
    int sent_dtr_ = -1, sent_rts_ = -1;      // as last sent to the server
    const char* failure_ = nullptr;
    // The filter: where in the server's stream the last byte left it, and the subnegotiation
    // being collected (from its IAC SB on), or dropped once it grew too long.
    enum class At { data, iac, option, sb_option, sb, sb_iac } at_ = At::data;
    std::string sb_;
    bool sb_dropped_ = false;
    std::string run_;               // bytes of the current decode() on their way to libtelnet
};

// For a writer that must not cut a telnet sequence in two: the end of the sequence (or data
// byte) that begins at `from` in `wire`, a stream of whole sequences; wire.size() at most.
size_t telnet_sequence_end(const std::string& wire, size_t from);
