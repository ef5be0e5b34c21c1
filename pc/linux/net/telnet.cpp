// The telnet client codec: a filter of our own keeps libtelnet to well-formed, bounded input;
// libtelnet parses and keeps the option states; this file decides what we agree to and turns
// NVT line ends into the bytes a serial line would carry.
#include "pc/linux/net/telnet.h"

#include <cstring>

#include <libtelnet.h>

namespace {

constexpr unsigned char TELOPT_COM_PORT = 44;   // RFC 2217; libtelnet has no name for it

// What we agree to: `us` for our side (the server's DO), `him` for the server's (its WILL).
const telnet_telopt_t OPTIONS[] = {
    {TELNET_TELOPT_ECHO, TELNET_WONT, TELNET_DO},
    {TELNET_TELOPT_SGA, TELNET_WILL, TELNET_DO},
    {TELNET_TELOPT_BINARY, TELNET_WILL, TELNET_DO},
    {TELNET_TELOPT_TTYPE, TELNET_WILL, TELNET_DONT},
    {TELNET_TELOPT_NAWS, TELNET_WILL, TELNET_DONT},
    {TELOPT_COM_PORT, TELNET_WILL, TELNET_DONT},
    {-1, 0, 0},
};

// RFC 2217's client commands (a server answers with each plus 100).
constexpr unsigned char COM_SET_BAUDRATE = 1, COM_SET_DATASIZE = 2, COM_SET_PARITY = 3, COM_SET_STOPSIZE = 4,
                        COM_SET_CONTROL = 5, COM_NOTIFY_MODEMSTATE = 7, COM_SET_MODEMSTATE_MASK = 11;
constexpr unsigned char COM_SERVER = 100;
constexpr unsigned char COM_DTR_ON = 8, COM_DTR_OFF = 9, COM_RTS_ON = 11, COM_RTS_OFF = 12;
constexpr unsigned char COM_MODEM_DCD = 0x80;

constexpr char CR = '\r';
constexpr uint8_t IAC = TELNET_IAC;

bool is_negotiation(uint8_t command) { return command >= TELNET_WILL && command <= TELNET_DONT; }

}  // namespace

TelnetClient::TelnetClient() : telnet_(telnet_init(OPTIONS, &TelnetClient::on_event, 0, this)) {
    if (telnet_ == nullptr) failure_ = TELNET_FAILED_DECODING;
}

TelnetClient::~TelnetClient() {
    if (telnet_ != nullptr) telnet_free(telnet_);
}

void TelnetClient::on_event(telnet_t*, telnet_event_t* event, void* self) {
    static_cast<TelnetClient*>(self)->event(event);
}

void TelnetClient::decode(const uint8_t* raw, size_t count, std::string* data) {
    if (failed() || count == 0) return;
    data_ = data;
    decoding_ = true;
    run_.clear();
    for (size_t i = 0; i < count && !failed();) {
        if (at_ == At::data) {   // a run of data up to the next IAC, in one go
            const void* iac = std::memchr(raw + i, IAC, count - i);
            const size_t end = iac != nullptr ? size_t(static_cast<const uint8_t*>(iac) - raw) : count;
            run_.append(reinterpret_cast<const char*>(raw) + i, end - i);
            i = end;
            if (i == count) break;
        }
        filter(raw[i++]);
    }
    if (!failed()) pass(reinterpret_cast<const uint8_t*>(run_.data()), run_.size());
    run_.clear();
    decoding_ = false;
    data_ = nullptr;
}

// The server's stream, one byte at a time. Data, commands and negotiation go on as they come
// (libtelnet carries a sequence split between reads); an IAC is held until the next byte says
// whether a subnegotiation begins, and a subnegotiation goes on only whole, from IAC SB to
// IAC SE, and only when it fits.
void TelnetClient::filter(uint8_t byte) {
    switch (at_) {
        case At::data:
            if (byte == IAC) {
                at_ = At::iac;
            } else {
                run_.push_back(char(byte));
            }
            return;
        case At::iac:
            if (byte == TELNET_SB) {
                at_ = At::sb_option;
                return;
            }
            run_.push_back(char(IAC));
            run_.push_back(char(byte));
            at_ = is_negotiation(byte) ? At::option : At::data;
            return;
        case At::option:
            run_.push_back(char(byte));
            at_ = At::data;
            return;
        case At::sb_option:
            if (byte == TELNET_TELOPT_COMPRESS2) {
                // Compression we never agreed to: what follows cannot be read as telnet. What
                // came before it is still the server's word.
                pass(reinterpret_cast<const uint8_t*>(run_.data()), run_.size());
                run_.clear();
                fail(TELNET_FAILED_COMPRESSION);
                return;
            }
            sb_.assign({char(IAC), char(TELNET_SB), char(byte)});
            sb_dropped_ = false;
            at_ = At::sb;
            return;
        case At::sb:
            if (byte == IAC) {
                at_ = At::sb_iac;
            } else if (sb_.size() < TELNET_SUBNEGOTIATION_MAX) {
                sb_.push_back(char(byte));
            } else {
                sb_dropped_ = true;
            }
            return;
        case At::sb_iac:
            if (byte == TELNET_SE) {
                if (!sb_dropped_) {
                    run_ += sb_;
                    run_.push_back(char(IAC));
                    run_.push_back(char(TELNET_SE));
                }
                sb_.clear();
                at_ = At::data;
            } else if (byte == IAC) {
                if (sb_.size() + 2 <= TELNET_SUBNEGOTIATION_MAX) {
                    sb_.push_back(char(IAC));
                    sb_.push_back(char(IAC));
                } else {
                    sb_dropped_ = true;
                }
                at_ = At::sb;
            } else {
                // IAC and a command inside a subnegotiation: it was never ended. It is dropped
                // and the command is taken as one outside.
                sb_.clear();
                at_ = At::iac;
                filter(byte);
            }
            return;
    }
}

void TelnetClient::pass(const uint8_t* bytes, size_t size) {
    if (telnet_ == nullptr || size == 0) return;
    telnet_recv(telnet_, reinterpret_cast<const char*>(bytes), size);
}

void TelnetClient::fail(const char* why) {
    if (failure_ == nullptr) failure_ = why;
}

void TelnetClient::encode(const uint8_t* bytes, size_t count) {
    if (telnet_ == nullptr || failed()) return;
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

std::string TelnetClient::take_answers() {
    std::string out;
    out.swap(answers_);
    return out;
}

std::string TelnetClient::take_encoded() {
    std::string out;
    out.swap(encoded_);
    return out;
}

void TelnetClient::take_answers(std::string* into) {
    into->append(answers_);
    answers_.clear();
}

void TelnetClient::take_encoded(std::string* into) {
    into->append(encoded_);
    encoded_.clear();
}

void TelnetClient::data(const char* bytes, size_t size) {
    if (data_ == nullptr || failed()) return;
    for (size_t i = 0; i < size; ++i) {
        const char c = bytes[i];
        if (after_cr_ && c == '\0' && !server_binary_) {   // NVT's CR NUL: a bare CR
            after_cr_ = false;
            continue;
        }
        after_cr_ = c == CR;
        data_->push_back(c);
    }
}

void TelnetClient::event(telnet_event_t* ev) {
    if (failed()) return;   // the stream is broken from here on: nothing is data, nothing answered
    switch (ev->type) {
        case TELNET_EV_DATA:
            data(ev->data.buffer, ev->data.size);
            break;
        case TELNET_EV_SEND:
            (decoding_ ? answers_ : encoded_).append(ev->data.buffer, ev->data.size);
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
            if (ev->neg.telopt == TELOPT_COM_PORT && !com_port_) {
                com_port_ = true;
                // Carrier changes reported, the port's settings asked for (a value of 0 asks):
                // once a connection, so that a server turning the option off and on again cannot
                // make us ask again and again.
                if (!com_port_opened_) {
                    com_port_opened_ = true;
                    const char mask[2] = {char(COM_SET_MODEMSTATE_MASK), char(COM_MODEM_DCD)};
                    telnet_subnegotiation(telnet_, TELOPT_COM_PORT, mask, sizeof mask);
                    const char baud[5] = {char(COM_SET_BAUDRATE), 0, 0, 0, 0};
                    telnet_subnegotiation(telnet_, TELOPT_COM_PORT, baud, sizeof baud);
                    for (unsigned char ask : {COM_SET_DATASIZE, COM_SET_PARITY, COM_SET_STOPSIZE}) {
                        const char query[2] = {char(ask), 0};
                        telnet_subnegotiation(telnet_, TELOPT_COM_PORT, query, sizeof query);
                    }
                }
                send_control();
            }
            if (ev->neg.telopt == TELNET_TELOPT_NAWS) {
                const char size[4] = {char(TELNET_COLUMNS >> 8), char(TELNET_COLUMNS & 0xFF), char(TELNET_ROWS >> 8),
                                      char(TELNET_ROWS & 0xFF)};
                telnet_subnegotiation(telnet_, TELNET_TELOPT_NAWS, size, sizeof size);
            }
            break;
        case TELNET_EV_DONT:
            if (ev->neg.telopt == TELNET_TELOPT_BINARY) client_binary_ = false;
            if (ev->neg.telopt == TELOPT_COM_PORT) com_port_ = false;
            break;
        case TELNET_EV_SUBNEGOTIATION:
            if (ev->sub.telopt == TELOPT_COM_PORT && com_port_)
                com_port_subnegotiation(reinterpret_cast<const unsigned char*>(ev->sub.buffer), ev->sub.size);
            break;
        case TELNET_EV_TTYPE:
            if (ev->ttype.cmd == TELNET_TTYPE_SEND) telnet_ttype_is(telnet_, TELNET_TERMINAL_TYPE);
            break;
        case TELNET_EV_COMPRESS:
            fail(TELNET_FAILED_COMPRESSION);   // the filter never lets it start; if it did, the same
            break;
        case TELNET_EV_ERROR:
            fail(TELNET_FAILED_DECODING);
            break;
        default:
            // Commands (GA, NOP, ...), other subnegotiations and warnings carry no data.
            break;
    }
}

void TelnetClient::com_port_subnegotiation(const unsigned char* bytes, size_t size) {
    if (size < 2) return;
    const unsigned char command = bytes[0];
    const unsigned char value = bytes[1];
    switch (command) {
        case COM_SERVER + COM_SET_BAUDRATE:
            if (size >= 5) remote_.baud = long(bytes[1]) << 24 | long(bytes[2]) << 16 | long(bytes[3]) << 8 | long(bytes[4]);
            break;
        case COM_SERVER + COM_SET_DATASIZE:
            remote_.data_bits = value;
            break;
        case COM_SERVER + COM_SET_PARITY:
            remote_.parity = value;
            break;
        case COM_SERVER + COM_SET_STOPSIZE:
            remote_.stop_bits = value;
            break;
        case COM_SERVER + COM_NOTIFY_MODEMSTATE:
            if (value & COM_MODEM_DCD) {
                carrier_seen_ = true;
            } else if (carrier_seen_) {
                fail(TELNET_CARRIER_LOST);   // up, then down: the remote modem hung up
            }
            break;
        default:
            break;   // line state, flow control, the answers to SET-CONTROL
    }
}

void TelnetClient::set_control(bool dtr, bool rts) {
    dtr_ = dtr ? 1 : 0;
    rts_ = rts ? 1 : 0;
    if (com_port_ && !failed()) send_control();
}

void TelnetClient::send_control() {
    if (dtr_ >= 0 && dtr_ != sent_dtr_) {
        const char control[2] = {char(COM_SET_CONTROL), char(dtr_ ? COM_DTR_ON : COM_DTR_OFF)};
        telnet_subnegotiation(telnet_, TELOPT_COM_PORT, control, sizeof control);
        sent_dtr_ = dtr_;
    }
    if (rts_ >= 0 && rts_ != sent_rts_) {
        const char control[2] = {char(COM_SET_CONTROL), char(rts_ ? COM_RTS_ON : COM_RTS_OFF)};
        telnet_subnegotiation(telnet_, TELOPT_COM_PORT, control, sizeof control);
        sent_rts_ = rts_;
    }
}

size_t telnet_sequence_end(const std::string& wire, size_t from) {
    const size_t size = wire.size();
    if (from >= size) return size;
    if (uint8_t(wire[from]) != IAC) return from + 1;
    if (from + 1 >= size) return size;
    const uint8_t command = uint8_t(wire[from + 1]);
    if (is_negotiation(command)) return from + 3 < size ? from + 3 : size;
    if (command != TELNET_SB) return from + 2;
    for (size_t i = from + 3; i + 1 < size; ++i) {   // IAC SB OPTION ... IAC SE
        if (uint8_t(wire[i]) != IAC) continue;
        if (uint8_t(wire[i + 1]) == TELNET_SE) return i + 2;
        ++i;   // IAC IAC
    }
    return size;
}
