// Fuzz target: a network host's byte stream through NetLine over a socket pair, written in
// chunks of random sizes and taken with receive() at random sizes, the answers on the far end
// read now and then. receive() never gives more than asked (each buffer is exactly that size,
// so a write past it is an ASan error), the answer queue stays within its bound, the line
// ends once the stream is used up, and the speed and framing a COM-PORT report in the stream
// gives the UART are in range.
//
// The first byte picks the form of the rest:
//   0: the bytes as they are, to a telnet line;
//   1: the bytes read as steps that build a well-formed telnet stream (data, negotiation,
//      commands, subnegotiations of up to 20 KB, and perhaps a compression start), whose data
//      must come through exactly: no subnegotiation byte is ever data, nothing after a
//      compression start is, and the line then says why it was lost;
//   2: the bytes as they are, to a raw TCP line: they come through exactly.
// The second byte seeds the chunk and receive sizes.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "pc/linux/net/netline.h"
#include "pc/linux/net/telnet.h"

namespace {

constexpr uint8_t IAC = 0xFF, SB = 0xFA, SE = 0xF0, COMPRESS2 = 86, COM_PORT = 44;

struct FuzzLine : NetLine {
    using NetLine::NetLine;
    using NetLine::adopt;
    using NetLine::answers_waiting;
};

struct Random {
    uint32_t state;
    uint32_t next() {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        return state;
    }
    size_t upto(size_t n) { return 1 + next() % n; }   // 1 to n
};

void check(bool ok) {
    if (!ok) __builtin_trap();
}

// Reads the steps; the stream and the data it must deliver, and whether it starts compression.
struct Built {
    std::string stream, data;
    bool compressed = false;
};

Built build_stream(const uint8_t* in, size_t size, Random& random) {
    Built b;
    size_t at = 0;
    auto next = [&]() -> uint8_t { return at < size ? in[at++] : 0; };
    while (at < size) {
        const uint8_t step = next();
        switch (step % 8) {
            case 0: case 1: case 2: case 3: {   // data: every value but NUL (CR NUL is not plain data)
                const size_t n = step / 8 + 1;
                for (size_t i = 0; i < n && at < size; ++i) {
                    uint8_t c = next();
                    if (c == 0) c = 1;
                    b.data.push_back(char(c));
                    b.stream.push_back(char(c));
                    if (c == IAC) b.stream.push_back(char(IAC));
                }
                break;
            }
            case 4:   // WILL, WONT, DO or DONT, any option
                b.stream += {char(IAC), char(0xFB + step / 8 % 4), char(next())};
                break;
            case 5: {   // a two-byte command: SE, NOP ... GA, not SB
                const uint8_t command = uint8_t(SE + step / 8 % 10);
                b.stream += {char(IAC), char(command == SB ? 0xF1 : command)};
                break;
            }
            case 6: {   // a subnegotiation, often longer than is kept; not COM-PORT's, whose
                        // carrier report may end the data (the raw forms have those)
                uint8_t option = next();
                if (option == COMPRESS2 || option == COM_PORT) option = 0x18;
                // Past the filter's bound, now and then past libtelnet's own 16 KB too.
                const size_t length = (size_t(next()) << 8 | next()) % (step / 8 % 2 ? 20000 : 1024);
                b.stream += {char(IAC), char(SB), char(option)};
                for (size_t i = 0; i < length; ++i) {
                    const uint8_t c = uint8_t(random.next());
                    b.stream.push_back(char(c));
                    if (c == IAC) b.stream.push_back(char(IAC));
                }
                b.stream += {char(IAC), char(SE)};
                break;
            }
            default:   // a compression start, then whatever: the rest of the input, raw
                if (step / 8 % 4 != 0) break;
                b.stream += {char(IAC), char(SB), char(COMPRESS2), char(IAC), char(SE)};
                b.stream.append(reinterpret_cast<const char*>(in + at), size - at);
                b.compressed = true;
                return b;
        }
    }
    return b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* in, size_t size) {
    if (size < 2) return 0;
    const int form = in[0] % 3;
    Random random{0x9E3779B9u ^ (uint32_t(in[1]) << 8) ^ uint32_t(size)};
    Built built;
    if (form == 1) {
        built = build_stream(in + 2, size - 2, random);
    } else {
        built.stream.assign(reinterpret_cast<const char*>(in + 2), size - 2);
        built.data = built.stream;
    }

    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair) != 0) std::abort();
    NetWiring wiring;
    wiring.telnet = form != 2;
    wiring.host = "fuzz";
    wiring.port = 1;
    FuzzLine line(wiring);
    line.adopt(pair[0]);
    const int host = pair[1];

    std::string got;
    size_t written = 0;
    bool ended = false;
    int idle = 0;
    while (!line.lost()) {
        bool moved = false;
        if (written < built.stream.size()) {
            const size_t chunk = std::min(random.upto(512), built.stream.size() - written);
            const ssize_t n = ::send(host, built.stream.data() + written, chunk, MSG_NOSIGNAL);
            if (n > 0) {
                written += size_t(n);
                moved = true;
            }
        } else if (!ended) {
            shutdown(host, SHUT_WR);   // the host is done: the line ends once all is taken
            ended = true;
        }
        // The far end reads what it was answered, most of the time, and always when stuck.
        if (random.next() % 4 != 0 || idle > 2) {
            char answers[4096];
            while (::recv(host, answers, sizeof answers, MSG_DONTWAIT) > 0) moved = true;
        }
        if (random.next() % 16 == 0) line.transmit(uint8_t(random.next()));   // the program's byte
        const size_t max = random.upto(300);
        std::unique_ptr<uint8_t[]> buffer(new uint8_t[max]);
        const size_t n = line.receive(buffer.get(), max);
        check(n <= max);
        got.append(reinterpret_cast<const char*>(buffer.get()), n);
        check(line.answers_waiting() <= NETLINE_ANSWER_LIMIT);
        line.service(0);
        if (n > 0) moved = true;
        idle = moved ? 0 : idle + 1;
        check(idle < 100000);   // a line that stops taking a finite stream
    }
    // Whatever a COM-PORT server reported, the UART starts in range, and what was not applied
    // is told once.
    size_t told = 0;
    line.on_note([&](const std::string&) { ++told; });
    for (int look = 0; look < 2; ++look) {
        const LineTerms terms = line.initial_settings();
        check(terms.baud >= NETLINE_REMOTE_BAUD_LOWEST && terms.baud <= NETLINE_REMOTE_BAUD_HIGHEST);
        check(terms.data_bits >= 5 && terms.data_bits <= 8);
        check(std::strchr("NOEMS", terms.parity) != nullptr && terms.parity != '\0');
        check(terms.stop_bits == 1 || terms.stop_bits == 2);
    }
    check(told <= 4);
    if (form == 1) {
        // Exactly the data, and for a compression start, what came before it and the reason.
        check(got == built.data);
        if (built.compressed) {
            check(line.lost_reason() != nullptr && std::strcmp(line.lost_reason(), TELNET_FAILED_COMPRESSION) == 0);
        } else {
            check(line.lost_reason() == nullptr);
        }
    } else if (form == 2) {
        check(got == built.data);
    } else {
        check(got.size() <= built.stream.size());
    }
    ::close(host);
    return 0;
}
