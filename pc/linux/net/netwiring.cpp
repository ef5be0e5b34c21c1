// The network wirings: "tcp:HOST:PORT" and "telnet:HOST[:PORT]" values with their options,
// read as strictly as the tty form (each option at most once) and quoted safely in a message.
#include "pc/linux/net/netwiring.h"

#include <algorithm>
#include <vector>

#include "pc/linux/common/optionlist.h"
#include "pc/linux/common/shown.h"

namespace {

// Turns a network wiring's text value into a NetWiring, and a host and port back into text for
// messages. netline_parse picks the protocol by prefix, cuts the value at the first comma and
// hands the two parts to the address and option helpers. Both fill one local NetWiring and return
// a reason, empty for success, so the first failure skips the later steps. The caller's struct is
// written only once everything has passed.
constexpr const char* FORM = "expected tcp:HOST:PORT or telnet:HOST[:PORT], then any of ,irq=3|4 ,baud=N ,login ,nologin";

}  // namespace

// rfind from position 0 can match only at the start, so this is a case-sensitive prefix test; the
// rest of the value is not looked at.
bool netline_is_network(const std::string& value) {
    return value.rfind("tcp:", 0) == 0 || value.rfind("telnet:", 0) == 0;
}

namespace {

// HOST, HOST:PORT, [ADDRESS] or [ADDRESS]:PORT into `w`: "" when it is one, else why not.
std::string parse_address(const std::string& address, NetWiring* w) {
    std::string port_text;
    bool has_port = false;
    if (!address.empty() && address[0] == '[') {
        const size_t close = address.find(']');
        if (close == std::string::npos) return "an IPv6 address needs its closing ']'";
        w->host = address.substr(1, close - 1);
        if (close + 1 < address.size()) {
            if (address[close + 1] != ':') return FORM;
            port_text = address.substr(close + 2);
            // Kept apart from port_text so that "[::1]:" goes to the number check instead of
            // counting as no port given.
            has_port = true;
        }
    } else {
        const size_t colon = address.find(':');
        w->host = address.substr(0, colon);
        if (colon != std::string::npos) {
            port_text = address.substr(colon + 1);
            has_port = true;
            // A bare "::1" splits at its first colon into an empty host and ":1"; testing here
            // gives the bracket advice before the empty-host check below can answer.
            if (port_text.find(':') != std::string::npos) return "an IPv6 address goes in brackets, [ADDRESS]";
        }
    }
    if (w->host.empty()) return "no host; " + std::string(FORM);
    // Bytes from 0x80 up fail whether char is signed or not: they are negative or above 0x7F.
    const bool printable = std::all_of(w->host.begin(), w->host.end(), [](char c) { return c > 0x20 && c < 0x7F; });
    constexpr size_t HOST_NAME_MAX_LENGTH = 253;   // the longest name DNS has
    if (!printable || w->host.size() > HOST_NAME_MAX_LENGTH || w->host.find_first_of("[]/") != std::string::npos)
        return shown_quoted(w->host) + " is not a host name";
    // Without a port, telnet keeps the default netline_parse stored beforehand.
    if (has_port) {
        long port = 0;
        if (!option_number(port_text, 1, 65535, &port)) return "the port must be a number from 1 to 65535";
        w->port = uint16_t(port);
    } else if (!w->telnet) {
        return "a tcp line needs its port, tcp:HOST:PORT";
    }
    return "";
}

// The options after the address into `w`, each at most once: "" when they are right, else why not.
std::string parse_options(const std::vector<std::string>& options, NetWiring* w) {
    LineOptions o;
    const std::string why = line_options_parse(options, &o, FORM);
    // Copied even when parsing failed; netline_parse then discards the whole struct.
    w->irq_line = o.irq_line;
    w->baud = o.baud;
    w->baud_given = o.baud_given;
    w->login = o.login;
    return why;
}

}  // namespace

bool netline_parse(const std::string& value, NetWiring* wiring, std::string* problem) {
    NetWiring w;
    size_t at = 0;
    std::string why;
    if (value.rfind("tcp:", 0) == 0) {
        at = 4;
    } else if (value.rfind("telnet:", 0) == 0) {
        w.telnet = true;
        w.port = NETLINE_TELNET_PORT;
        at = 7;
    } else {
        why = FORM;
    }
    // For "telnet:[::1]:2323,baud=9600", at is 7 and comma 17, so the address is the 10 characters
    // "[::1]:2323".
    const size_t comma = value.find(',', at);
    if (why.empty()) why = parse_address(value.substr(at, comma == std::string::npos ? std::string::npos : comma - at), &w);
    if (why.empty()) why = parse_options(option_list(value, comma), &w);
    if (!why.empty()) {
        *problem = shown_quoted(value);
        *problem += " is malformed: ";
        *problem += why;
        return false;
    }
    *wiring = w;
    return true;
}

std::string netline_shown_host(const std::string& host) {
    // parse_address lets a colon into a host only from brackets, which it strips, so a colon here
    // marks an IPv6 address.
    if (host.find(':') == std::string::npos) return host;
    std::string shown = "[";
    shown.append(host).append("]");
    return shown;
}

std::string netline_shown(const NetWiring& w) { return netline_shown_host(w.host) + ":" + std::to_string(w.port); }
