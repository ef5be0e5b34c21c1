// The network wirings of a COM port: "tcp:HOST:PORT" and "telnet:HOST[:PORT]" environment
// values, with their options, as the network line (pc/linux/netline.h) is made from them.
#pragma once
#include <cstdint>
#include <string>

constexpr uint16_t NETLINE_TELNET_PORT = 23;

// One network wiring as its environment value gives it.
struct NetWiring {
    bool telnet = false;   // telnet: the protocol is spoken; tcp: a raw byte stream
    std::string host;      // a name, an IPv4 address or an IPv6 address (without brackets)
    uint16_t port = 0;
    int irq_line = 0;      // 3 or 4 from ",irq=N"; 0 when not given (the port's default)
    long baud = 115200;    // ",baud=N": the rate the UART's divisor starts at
    bool baud_given = false;   // ",baud=N" was given (it then wins over a COM-PORT server's report)
    int login = -1;        // ",login" 1, ",nologin" 0, -1 when not given (a network line: on)
};

// Whether an environment value names a network line ("tcp:..." or "telnet:...").
bool netline_is_network(const std::string& value);
// Parses "tcp:HOST:PORT" or "telnet:HOST[:PORT]" followed by any of ",irq=3", ",irq=4",
// ",baud=N" (50 to 115200), ",login", ",nologin", each at most once (",login" and ",nologin"
// are one option). False, with a problem text that quotes the value (escaped and cut, see
// shown_text) and says the expected form, for a value that does not have it.
bool netline_parse(const std::string& value, NetWiring* wiring, std::string* problem);
// HOST:PORT as it may be shown in a message, IPv6 addresses in brackets.
std::string netline_shown(const NetWiring& wiring);
// The host alone as messages show it: an IPv6 address in brackets.
std::string netline_shown_host(const std::string& host);

