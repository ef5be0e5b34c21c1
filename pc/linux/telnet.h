// The client side of the telnet protocol, over libtelnet: what a telnet host sends is turned
// into the plain data bytes a modem line would have carried, and what the program sends is
// turned into telnet data. The codec does no input or output of its own: the caller reads the
// socket, hands the bytes to decode(), and writes whatever take_output() gives, in order.
//
// Use:
//     TelnetClient telnet;
//     ... n = read(socket, raw, max);
//     std::string data; telnet.decode(raw, n, &data);    // data.size() <= n, always
//     telnet.encode(bytes, count);                       // the program's bytes
//     std::string wire = telnet.take_output();           // answers and encoded data: write it
//
// Negotiation is answered as a plain terminal client does, never proposing anything itself:
// the server's ECHO, SUPPRESS-GO-AHEAD and BINARY are accepted; we agree to SUPPRESS-GO-AHEAD,
// BINARY, TERMINAL-TYPE (answered "ANSI") and NAWS (80 x 25) on our side; everything else is
// refused. libtelnet keeps the option states (RFC 1143), so negotiation never loops.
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

class TelnetClient {
public:
    TelnetClient();
    ~TelnetClient();
    TelnetClient(const TelnetClient&) = delete;
    TelnetClient& operator=(const TelnetClient&) = delete;

    // Takes `count` bytes as received from the server and appends the data bytes among them to
    // *data: IAC sequences and subnegotiations removed, IAC IAC as one 0xFF, and CR NUL as CR
    // (CR LF stays CR LF), in BINARY too: a server switches to BINARY once our agreement reaches
    // it, so what it sent before in NVT form cannot be told apart from what follows, and a NUL
    // after a CR carries nothing for a text host. Answers to the server's
    // negotiation go to the output. Sequences split across calls are carried over.
    void decode(const uint8_t* raw, size_t count, std::string* data);
    // Encodes the program's bytes into the output: every 0xFF doubled, and, unless we send in
    // BINARY, a CR followed by NUL (so that the server reads a bare CR, whatever follows).
    void encode(const uint8_t* bytes, size_t count);
    // What waits to be written to the server, in order; empties it.
    std::string take_output();
    bool has_output() const { return !out_.empty(); }

    // The options in force: the server sends binary / we send binary / the server echoes.
    bool server_binary() const { return server_binary_; }
    bool client_binary() const { return client_binary_; }
    bool server_echo() const { return server_echo_; }
    // The server broke the protocol in a way libtelnet cannot go on from (never for data).
    bool failed() const { return failed_; }

private:
    static void on_event(telnet_t* telnet, telnet_event_t* event, void* self);
    void event(telnet_event_t* event);
    void data(const char* bytes, size_t size);

    telnet_t* telnet_;
    std::string out_;
    std::string* data_ = nullptr;   // where decode() is putting data bytes
    bool after_cr_ = false;         // the last data byte was a CR: a NUL after it is dropped
    bool server_binary_ = false;
    bool client_binary_ = false;
    bool server_echo_ = false;
    bool failed_ = false;
};
