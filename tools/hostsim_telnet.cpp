// The host simulator's telnet server side (see hostsim_telnet.h).
#include "tools/hostsim_telnet.h"

#include <utility>

TelnetServer::TelnetServer(std::vector<std::string>* events) : events_(events) {
    // Each row gives an option, what this side agrees to do itself, then what it lets the client
    // do: ECHO is ours alone, TTYPE and NAWS the client's alone. The -1 row ends the table.
    static const telnet_telopt_t options[] = {
        {TELNET_TELOPT_ECHO, TELNET_WILL, TELNET_DONT},  {TELNET_TELOPT_SGA, TELNET_WILL, TELNET_DO},
        {TELNET_TELOPT_BINARY, TELNET_WILL, TELNET_DO},  {TELNET_TELOPT_TTYPE, TELNET_WONT, TELNET_DO},
        {TELNET_TELOPT_NAWS, TELNET_WONT, TELNET_DO},    {-1, 0, 0},
    };
    telnet_ = telnet_init(options, &TelnetServer::on_event, 0, this);
    // The offers go out through TELNET_EV_SEND into out_, so they wait in out() ahead of the first
    // encoded data.
    for (auto [cmd, opt] : {std::pair{TELNET_WILL, TELNET_TELOPT_ECHO}, {TELNET_WILL, TELNET_TELOPT_SGA},
                            {TELNET_DO, TELNET_TELOPT_TTYPE}, {TELNET_DO, TELNET_TELOPT_NAWS},
                            {TELNET_WILL, TELNET_TELOPT_BINARY}, {TELNET_DO, TELNET_TELOPT_BINARY}}) {
        telnet_negotiate(telnet_, static_cast<unsigned char>(cmd), static_cast<unsigned char>(opt));
    }
}

TelnetServer::~TelnetServer() { telnet_free(telnet_); }

// data_ points at the local string only while telnet_recv runs, as the DATA events it raises
// append there. Answers to negotiation land in out_ in the same call.
std::string TelnetServer::decode(const char* raw, size_t n) {
    std::string data;
    data_ = &data;
    telnet_recv(telnet_, raw, n);
    data_ = nullptr;
    return data;
}

void TelnetServer::encode(const std::string& data) {
    constexpr size_t COMMAND_EVERY = 29;   // data bytes between two commands
    static const std::string interruptions[] = {
        "\xFF\xF1",                  // NOP
        "\xFF\xF9",                  // GA
        "\xFF\xFB\x05",              // WILL STATUS, which the client refuses
        "\xFF\xFA\x05\x01\xFF\xF0",  // a STATUS subnegotiation
    };
    for (size_t i = 0; i < data.size(); ++i) {
        // The count runs on across calls. From zero, the 29th byte finds it at 29, so a command
        // goes in before data[28], and the next before data[57].
        if (++since_command_ == COMMAND_EVERY) {
            since_command_ = 0;
            const std::string& c = interruptions[commands_++ % 4];
            out_ += c;
        }
        const char b = data[i];
        if (b == '\xFF') {
            out_ += "\xFF\xFF";
        } else if (b == '\r' && !client_binary_ && (i + 1 == data.size() || data[i + 1] != '\n')) {
            // The length is needed, or the string would stop at the NUL.
            out_ += std::string("\r\0", 2);
        } else {
            out_ += b;
        }
    }
}

void TelnetServer::on_event(telnet_t*, telnet_event_t* ev, void* self) { static_cast<TelnetServer*>(self)->event(ev); }

void TelnetServer::event(telnet_event_t* ev) {
    switch (ev->type) {
        case TELNET_EV_DATA:
            for (size_t i = 0; i < ev->data.size && data_ != nullptr; ++i) {
                const char b = ev->data.buffer[i];
                // after_cr_ outlives a call, so a CR ending one read still swallows a NUL opening
                // the next. Only one NUL is dropped: CR NUL NUL gives CR NUL.
                if (after_cr_ && b == '\0' && !server_binary_) {
                    after_cr_ = false;
                    continue;
                }
                after_cr_ = b == '\r';
                data_->push_back(b);
            }
            break;
        case TELNET_EV_SEND: out_.append(ev->data.buffer, ev->data.size); break;
        case TELNET_EV_WILL:
            // The client only agrees here to tell its type; this request brings the TTYPE event
            // below.
            if (ev->neg.telopt == TELNET_TELOPT_TTYPE) telnet_ttype_send(telnet_);
            if (ev->neg.telopt == TELNET_TELOPT_BINARY) server_binary_ = true;
            break;
        case TELNET_EV_DO:
            if (ev->neg.telopt == TELNET_TELOPT_BINARY) client_binary_ = true;
            break;
        case TELNET_EV_DONT:
            if (ev->neg.telopt == TELNET_TELOPT_BINARY) client_binary_ = false;
            break;
        case TELNET_EV_TTYPE:
            if (ev->ttype.cmd == TELNET_TTYPE_IS) events_->push_back(std::string("telnet: terminal ") + ev->ttype.name);
            break;
        case TELNET_EV_SUBNEGOTIATION:
            if (ev->sub.telopt == TELNET_TELOPT_NAWS && ev->sub.size == 4) {
                // Width and height are two bytes each, high byte first: 1, 44, 0, 50 gives 300x50.
                // Read as plain char, bytes above 127 could turn negative.
                const auto* b = reinterpret_cast<const unsigned char*>(ev->sub.buffer);
                events_->push_back("telnet: window " + std::to_string(b[0] * 256 + b[1]) + "x" +
                                   std::to_string(b[2] * 256 + b[3]));
            }
            break;
        default: break;
    }
}
