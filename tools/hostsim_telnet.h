// The host simulator's telnet server side, on a port (hostsim --telnet): what real servers of
// such hosts offer on connect, the client's terminal type and window size asked for, 0xFF
// doubled and, once the client refuses binary, a bare CR sent as CR NUL. Commands
// and negotiation are mixed into the data now and then, as a busy server's are.
#pragma once
#include <cstddef>

#include <libtelnet.h>

#include <string>
#include <vector>

class TelnetServer {
public:
    // `events` receives "telnet: terminal TYPE" and "telnet: window COLSxROWS" as told.
    explicit TelnetServer(std::vector<std::string>* events);
    ~TelnetServer();
    TelnetServer(const TelnetServer&) = delete;
    TelnetServer& operator=(const TelnetServer&) = delete;

    // Bytes from the client in, its data bytes out.
    std::string decode(const char* raw, size_t n);
    // Data to the client, with a command slipped in every so often; the result is in out().
    void encode(const std::string& data);
    // What waits to go to the client: encoded data and the negotiation's answers.
    std::string& out() { return out_; }

private:
    static void on_event(telnet_t*, telnet_event_t* ev, void* self);
    void event(telnet_event_t* ev);

    telnet_t* telnet_ = nullptr;
    std::vector<std::string>* events_;
    std::string* data_ = nullptr;
    std::string out_;
    // Binary from our WILL BINARY on (a client reads binary from where the offer stands in the
    // stream), NVT again once libtelnet reports the client's DONT BINARY.
    bool client_binary_ = true;
    bool server_binary_ = false;   // the client sends binary
    bool after_cr_ = false;
    size_t since_command_ = 0;
    size_t commands_ = 0;
};
