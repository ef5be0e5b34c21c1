// The telnet client codec: libtelnet parses and keeps the option states; this file decides
// what we agree to and turns NVT line ends into the bytes a serial line would carry.
#include "pc/linux/telnet.h"

#include <libtelnet.h>

namespace {

// What we agree to: `us` for our side (the server's DO), `him` for the server's (its WILL).
const telnet_telopt_t OPTIONS[] = {
    {TELNET_TELOPT_ECHO, TELNET_WONT, TELNET_DO},
    {TELNET_TELOPT_SGA, TELNET_WILL, TELNET_DO},
    {TELNET_TELOPT_BINARY, TELNET_WILL, TELNET_DO},
    {TELNET_TELOPT_TTYPE, TELNET_WILL, TELNET_DONT},
    {TELNET_TELOPT_NAWS, TELNET_WILL, TELNET_DONT},
    {-1, 0, 0},
};

constexpr char CR = '\r';

}  // namespace

TelnetClient::TelnetClient() : telnet_(telnet_init(OPTIONS, &TelnetClient::on_event, 0, this)) {
    if (telnet_ == nullptr) failed_ = true;
}

TelnetClient::~TelnetClient() {
    if (telnet_ != nullptr) telnet_free(telnet_);
}

void TelnetClient::on_event(telnet_t*, telnet_event_t* event, void* self) {
    static_cast<TelnetClient*>(self)->event(event);
}

void TelnetClient::decode(const uint8_t* raw, size_t count, std::string* data) {
    if (telnet_ == nullptr || count == 0) return;
    data_ = data;
    telnet_recv(telnet_, reinterpret_cast<const char*>(raw), count);
    data_ = nullptr;
}

void TelnetClient::encode(const uint8_t* bytes, size_t count) {
    if (telnet_ == nullptr) return;
    // Runs without a CR go to libtelnet whole (it doubles the 0xFFs); a CR in NVT mode is sent
    // as CR NUL at once, since the program sends a byte at a time and a following LF may never
    // come.
    size_t start = 0;
    for (size_t i = 0; i < count; ++i) {
        if (bytes[i] != CR || client_binary_) continue;
        telnet_send(telnet_, reinterpret_cast<const char*>(bytes + start), i + 1 - start);
        const char nul = 0;
        telnet_send(telnet_, &nul, 1);
        start = i + 1;
    }
    if (start < count) telnet_send(telnet_, reinterpret_cast<const char*>(bytes + start), count - start);
}

std::string TelnetClient::take_output() {
    std::string out;
    out.swap(out_);
    return out;
}

void TelnetClient::data(const char* bytes, size_t size) {
    if (data_ == nullptr) return;
    for (size_t i = 0; i < size; ++i) {
        const char c = bytes[i];
        if (after_cr_ && c == '\0') {   // see decode(): in BINARY too
            after_cr_ = false;
            continue;
        }
        after_cr_ = c == CR;
        data_->push_back(c);
    }
}

void TelnetClient::event(telnet_event_t* ev) {
    switch (ev->type) {
        case TELNET_EV_DATA:
            data(ev->data.buffer, ev->data.size);
            break;
        case TELNET_EV_SEND:
            out_.append(ev->data.buffer, ev->data.size);
            break;
        case TELNET_EV_WILL:
            if (ev->neg.telopt == TELNET_TELOPT_BINARY) server_binary_ = true;
            if (ev->neg.telopt == TELNET_TELOPT_ECHO) server_echo_ = true;
            break;
        case TELNET_EV_WONT:
            if (ev->neg.telopt == TELNET_TELOPT_BINARY) server_binary_ = false;
            if (ev->neg.telopt == TELNET_TELOPT_ECHO) server_echo_ = false;
            break;
        case TELNET_EV_DO:
            if (ev->neg.telopt == TELNET_TELOPT_BINARY) client_binary_ = true;
            if (ev->neg.telopt == TELNET_TELOPT_NAWS) {
                const char size[4] = {char(TELNET_COLUMNS >> 8), char(TELNET_COLUMNS & 0xFF), char(TELNET_ROWS >> 8),
                                      char(TELNET_ROWS & 0xFF)};
                telnet_subnegotiation(telnet_, TELNET_TELOPT_NAWS, size, sizeof size);
            }
            break;
        case TELNET_EV_DONT:
            if (ev->neg.telopt == TELNET_TELOPT_BINARY) client_binary_ = false;
            break;
        case TELNET_EV_TTYPE:
            if (ev->ttype.cmd == TELNET_TTYPE_SEND) telnet_ttype_is(telnet_, TELNET_TERMINAL_TYPE);
            break;
        case TELNET_EV_ERROR:
            failed_ = true;
            break;
        default:
            // Commands (GA, NOP, ...), other subnegotiations and warnings carry no data.
            break;
    }
}
