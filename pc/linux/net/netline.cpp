// The network cable: one TCP connection, read in the pull model of every line (one read() per
// receive(), never more than asked), with telnet decoded on the way in and encoded on the way
// out when the wiring says telnet.
#include "pc/linux/net/netline.h"

#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "pc/linux/common/deadline.h"
#include "pc/linux/net/namelookup.h"
#include "pc/linux/net/telnet.h"

namespace {


constexpr size_t RAW_READ_MAX = 4096;     // most bytes one receive() reads
// The program's bytes beyond this are dropped, as an 8250 drops a byte written to a full THR:
// a program that writes without looking at THRE cannot grow the queue.
constexpr size_t SEND_HARD_LIMIT = 2 * NETLINE_SEND_LIMIT;
static_assert(NETLINE_SEND_LIMIT + 2 * LINE_TRANSMIT_BURST <= SEND_HARD_LIMIT,
              "a burst, every byte of it doubled by telnet, fits beside a queue that can transmit");
constexpr int DRAIN_LIMIT_MS = 500;       // longest wait for queued bytes on close or hang-up
// How long open() listens to a telnet server's first words (see settle): for its first bytes and
// for a pause after them; a COM-PORT server's settings are waited for up to the whole
// NETLINE_LISTEN_LIMIT_MS, which nothing extends.
constexpr int SETTLE_FIRST_MS = 250;
constexpr int SETTLE_QUIET_MS = 50;
static_assert(SETTLE_FIRST_MS < NETLINE_LISTEN_LIMIT_MS, "the limit bounds every wait of the listen");
constexpr int KEEPALIVE_IDLE_S = 60;      // a silent connection is probed after a minute...
constexpr int KEEPALIVE_INTERVAL_S = 10;  // ...every ten seconds...
constexpr int KEEPALIVE_COUNT = 6;        // ...and given up after six unanswered probes



void set_option(int fd, int level, int name, int value) { setsockopt(fd, level, name, &value, sizeof value); }

}  // namespace


NetLine::NetLine(const NetWiring& wiring, int connect_timeout_ms, NetStop stop)
    : wiring_(wiring), connect_timeout_ms_(connect_timeout_ms), stop_(stop) {}

NetLine::~NetLine() { disconnect(); }

// The kind of failure a connect() error is.
static LineError netline_connect_error(int err) {
    switch (err) {
        case ECONNREFUSED: return LineError::REFUSED;
        case ETIMEDOUT: case ENETUNREACH: case EHOSTUNREACH: case ENETDOWN: case EHOSTDOWN: return LineError::UNREACHABLE;
        default: return LineError::OTHER;
    }
}

int NetLine::wait_for(int fd, short events, int timeout_ms) {
    pollfd p[2] = {{fd, events, 0}, {stop_.fd, POLLIN, 0}};
    int r;
    do {
        r = poll(p, 2, timeout_ms);
    } while (r < 0 && errno == EINTR);
    if (p[1].revents & POLLIN) return -1;
    return r != 0 ? 1 : 0;   // an error is for the caller's next call to tell
}

bool NetLine::open(std::string* problem) {
    if (fd_ >= 0) return true;
    const std::string shown_host = netline_shown_host(wiring_.host);
    auto refuse = [&](const std::string& why, LineError kind) {
        *problem = "cannot connect to " + shown_host + " port " + std::to_string(wiring_.port) + ": " + why;
        error_ = kind;
        return false;
    };
    auto stopped = [&]() {
        if (stop_.take) stop_.take();
        return refuse("stopped", LineError::OTHER);
    };
    const NameLookup found = name_lookup(wiring_.host, wiring_.port, stop_.fd);
    if (const int gai = found.error; gai != 0) {
        if (gai == EAI_CANCELED) return stopped();
        if (gai == EAI_NONAME || gai == EAI_NODATA || gai == EAI_FAIL) return refuse("unknown host", LineError::UNKNOWN_HOST);
        if (gai == EAI_AGAIN)
            return refuse("the name cannot be looked up now (no name server answers)", LineError::UNREACHABLE);
        return refuse(gai == EAI_SYSTEM ? std::strerror(found.system_error) : gai_strerror(gai), LineError::OTHER);
    }
    if (found.addresses.empty()) return refuse("no address to connect to", LineError::UNKNOWN_HOST);
    const std::vector<NameAddress> order = name_lookup_interleave(found.addresses);
    int err = 0;
    size_t tried = 0;
    const int fd = netconnect_first(order, connect_timeout_ms_, stop_.fd, &err, &tried);
    if (fd == NETCONNECT_STOPPED) return stopped();
    if (fd < 0) {
        std::string why = err == ETIMEDOUT ? "no answer within " + std::to_string((connect_timeout_ms_ + 999) / 1000) + " s"
                                           : std::strerror(err);
        if (order.size() > 1) {
            why = (tried < order.size() ? std::to_string(tried) + " of " : "") + std::to_string(order.size()) +
                  " addresses tried, the last: " + why;
        }
        return refuse(why, netline_connect_error(err));
    }
    error_ = LineError::NONE;
    adopt(fd);   // every socket option is set there, on the one that connected
    if (telnet_) settle();
    return true;
}

void NetLine::adopt(int fd) {
    disconnect();
    set_option(fd, SOL_SOCKET, SO_KEEPALIVE, 1);
    set_option(fd, IPPROTO_TCP, TCP_KEEPIDLE, KEEPALIVE_IDLE_S);
    set_option(fd, IPPROTO_TCP, TCP_KEEPINTVL, KEEPALIVE_INTERVAL_S);
    set_option(fd, IPPROTO_TCP, TCP_KEEPCNT, KEEPALIVE_COUNT);
    set_option(fd, IPPROTO_TCP, TCP_NODELAY, 1);   // the program sends a byte at a time
    set_option(fd, SOL_SOCKET, SO_OOBINLINE, 1);   // urgent data (a telnet Synch) stays in the stream
    fd_ = fd;
    lost_ = broken_ = false;
    reason_ = nullptr;
    held_.clear();
    noted_ = false;
    telnet_ = wiring_.telnet ? std::make_unique<TelnetClient>() : nullptr;
}

void NetLine::close() {
    if (fd_ >= 0) drain(DRAIN_LIMIT_MS);
}

void NetLine::disconnect() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    drop_queues();
}

bool NetLine::answers_full() const {
    return telnet_ && answers_.size() + TELNET_ANSWER_MOST + TELNET_ANSWER_GROWTH > NETLINE_ANSWER_LIMIT;
}

void NetLine::drop_queues() {
    mine_.clear();
    answers_.clear();
    answer_owed_ = 0;
}

void NetLine::end_with(const char* reason) {
    lost_ = true;
    reason_ = reason;
    drop_queues();
}

size_t NetLine::receive(uint8_t* buf, size_t max) {
    if (max == 0) return 0;
    // What an earlier read decoded beyond what was asked comes first; the socket is read only
    // once it is all taken.
    if (!telnet_) return read_raw(buf, std::min(max, RAW_READ_MAX));   // raw TCP: nothing is held
    if (held_.empty()) pull(std::min(max, RAW_READ_MAX));
    const size_t n = std::min(max, held_.size());
    std::memcpy(buf, held_.data(), n);
    held_.erase(0, n);
    return n;
}

size_t NetLine::read_raw(uint8_t* into, size_t want) {
    if (fd_ < 0 || lost_) return 0;
    ssize_t n;
    do {
        n = ::read(fd_, into, want);
    } while (n < 0 && errno == EINTR);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
    if (n <= 0) {   // closed by the host, or reset: nothing more will come
        end_with(nullptr);
        return 0;
    }
    return size_t(n);
}

bool NetLine::pull(size_t want) {
    if (fd_ < 0 || lost_) return false;
    flush();   // room for answers first
    // Each byte read may make us owe TELNET_ANSWER_GROWTH answer bytes, and one sequence
    // TELNET_ANSWER_MOST beyond that: read no more than the answer queue has room for, and
    // nothing while it is full (the halt then waits for the socket to take more, see wait).
    const size_t room =
        answers_full() ? 0 : (NETLINE_ANSWER_LIMIT - TELNET_ANSWER_MOST - answers_.size()) / TELNET_ANSWER_GROWTH;
    want = std::min(want, room);
    if (want == 0) return false;
    uint8_t raw[RAW_READ_MAX];
    const size_t n = read_raw(raw, std::min(want, sizeof raw));
    if (n == 0) return false;
    telnet_->decode(raw, n, &held_);
    telnet_->take_answers(&answers_);   // negotiation answers go out at once
    flush();
    // What was decoded and answered before a failure still counts; nothing after it does.
    if (telnet_->failed()) end_with(telnet_->failure());
    return true;
}

void NetLine::settle() {
    const pc_time_ns limit = deadline_after_ms(NETLINE_LISTEN_LIMIT_MS);
    const pc_time_ns first_end = deadline_after_ms(SETTLE_FIRST_MS);
    pc_time_ns quiet_end = first_end;   // SETTLE_QUIET_MS after the last bytes, once some came
    bool heard = false;
    while (fd_ >= 0 && !lost_ && held_.empty()) {
        const bool port_pending = telnet_->com_port() && !telnet_->remote_port().complete();
        const pc_time_ns end = port_pending ? limit : heard ? std::min(limit, quiet_end) : first_end;
        const int left = deadline_ms_left(end);
        if (left == 0) return;
        const int r = wait_for(fd_, POLLIN, left);
        if (r < 0) {   // a stop: noted, for the machine to act on before the program sends a byte
            if (stop_.take) stop_.take();
            return;
        }
        if (r == 0) continue;
        if (pull(RAW_READ_MAX)) {
            heard = true;
            quiet_end = deadline_after_ms(SETTLE_QUIET_MS);
        } else if (answers_full()) {
            return;   // a host that asks and does not read: the rest is for receive()
        }
    }
}

void NetLine::on_note(std::function<void(const std::string&)> tell) { tell_ = std::move(tell); }

LineTerms NetLine::initial_settings() {
    LineTerms terms;   // 8N1 unless the remote port says otherwise
    terms.baud = wiring_.baud;
    if (!telnet_) return terms;
    const TelnetRemotePort& port = telnet_->remote_port();
    std::vector<std::string> notes;
    if (port.baud >= 0) {
        const bool sane = port.baud >= NETLINE_REMOTE_BAUD_LOWEST && port.baud <= NETLINE_REMOTE_BAUD_HIGHEST;
        if (sane && !wiring_.baud_given) {
            terms.baud = port.baud;
        } else if (!sane || port.baud != wiring_.baud) {
            notes.push_back("the remote port reports " + std::to_string(port.baud) + " baud; the UART runs at " +
                            std::to_string(wiring_.baud) + (wiring_.baud_given ? " (,baud=)" : ""));
        }
    }
    if (port.data_bits >= 5 && port.data_bits <= 8) {
        terms.data_bits = uint8_t(port.data_bits);
    } else if (port.data_bits >= 0) {
        notes.push_back("the remote port reports " + std::to_string(port.data_bits) +
                        " data bits; the UART runs with 8");
    }
    static const char PARITY[] = {'N', 'N', 'O', 'E', 'M', 'S'};   // as COM-PORT numbers them
    if (port.parity >= 1 && port.parity <= 5) {
        terms.parity = PARITY[port.parity];
    } else if (port.parity >= 0) {
        notes.push_back("the remote port reports parity " + std::to_string(port.parity) +
                        ", which is none of 1 to 5; the UART runs without parity");
    }
    if (port.stop_bits >= 1 && port.stop_bits <= 3) {
        if (port.stop_bits > 1) terms.stop_bits = 2;   // two, or one and a half
    } else if (port.stop_bits >= 0) {
        notes.push_back("the remote port reports stop size " + std::to_string(port.stop_bits) +
                        ", which is none of 1 to 3; the UART runs with 1 stop bit");
    }
    if (!noted_ && tell_) {
        for (const std::string& note : notes) tell_(note);
    }
    noted_ = true;
    return terms;
}

void NetLine::transmit(uint8_t byte) { transmit_bytes(&byte, 1); }

void NetLine::transmit_bytes(const uint8_t* bytes, size_t count) {
    if (fd_ < 0 || lost_ || broken_) return;   // no carrier: the bytes go nowhere
    // Each byte is dropped as transmit() would drop it, once the queue is at its hard limit.
    for (size_t i = 0; i < count && mine_.size() < SEND_HARD_LIMIT; ++i) {
        if (telnet_) {
            telnet_->encode(&bytes[i], 1);
            telnet_->take_encoded(&mine_);
        } else {
            mine_.push_back(char(bytes[i]));
        }
    }
    flush();
}

bool NetLine::can_transmit() { return fd_ < 0 || lost_ || broken_ || mine_.size() < NETLINE_SEND_LIMIT; }

// The program's bytes go first, answers after them; a write that stops inside an answer's
// sequence is finished before the program's next byte, so neither is cut by the other.
void NetLine::flush() {
    while (fd_ >= 0) {
        std::string* queue;
        size_t length;
        if (answer_owed_ > 0) {
            queue = &answers_;
            length = answer_owed_;
        } else if (!mine_.empty()) {
            queue = &mine_;
            length = mine_.size();
        } else if (!answers_.empty()) {
            queue = &answers_;
            length = answers_.size();
        } else {
            return;
        }
        const ssize_t n = ::send(fd_, queue->data(), length, MSG_NOSIGNAL);
        if (n > 0) {
            const size_t sent = size_t(n);
            if (queue == &answers_) {
                if (answer_owed_ > 0) {
                    answer_owed_ -= sent;
                } else {
                    size_t end = 0;
                    while (end < sent) end = telnet_sequence_end(answers_, end);
                    answer_owed_ = end - sent;
                }
            }
            queue->erase(0, sent);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        broken_ = true;   // reset or gone: reading will find the end
        drop_queues();
        return;
    }
}

void NetLine::drain(int timeout_ms) {
    const pc_time_ns deadline = deadline_after_ms(timeout_ms);
    flush();
    while (output_waiting() && fd_ >= 0) {
        const int left = deadline_ms_left(deadline);
        if (left == 0) return;
        if (wait_for(fd_, POLLOUT, left) < 0) return;   // a stop signal: the run is ending now
        flush();
    }
}

void NetLine::modem_control(bool dtr, bool rts) {
    // The card starts with DTR down at power-on: only a drop after the program raised it
    // hangs up, so taking the port over never closes the connection the log-in made.
    if (!dtr && !dtr_raised_) return;
    if (telnet_ && fd_ >= 0 && !lost_ && !broken_) {   // a COM-PORT server's port follows
        telnet_->set_control(dtr, rts);
        telnet_->take_encoded(&mine_);
        flush();
    }
    if (dtr) {
        dtr_raised_ = true;
        return;
    }
    if (fd_ < 0) return;
    dtr_raised_ = false;
    drain(DRAIN_LIMIT_MS);
    disconnect();
}

uint8_t NetLine::modem_inputs() {
    const bool carrier = fd_ >= 0 && !lost();
    return LINE_CTS | LINE_DSR | (carrier ? LINE_DCD : 0);
}

LineWait NetLine::wait(pc_time_ns now) {
    (void)now;
    LineWait w;
    w.ready_now = !held_.empty();
    if (fd_ < 0 || lost_) return w;
    w.fd = fd_;
    // Held bytes come before the socket is read again, and so do the answers a full queue holds.
    if (!w.ready_now && !answers_full()) w.events |= LINE_READABLE;
    if (output_waiting()) w.events |= LINE_WRITABLE;
    if (w.events == 0) w.fd = -1;
    return w;
}

void NetLine::service(pc_time_ns now) {
    (void)now;
    flush();
}
