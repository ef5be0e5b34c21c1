// Fuzz target: the log-in command's copy loop bookkeeping (ConnectQueues) driven by arbitrary
// rounds: the command writing, a line that fills up and drains as a host reads or not, a host
// sending (and a line that claims to give more than it was asked for), the pty taking bytes,
// the line ending. Checked after every step: both queues within their bound, nothing pushed
// onto a line that said it was full, receive() never asked for more than the buffer, and every
// byte in each direction where it should be, in order, none made up.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "pc/line.h"
#include "pc/linux/login/connectcmd.h"

namespace {

#define CHECK(cond)                 \
    do {                            \
        if (!(cond)) std::abort();  \
    } while (0)

// A line with room for `capacity` bytes until the host reads them; the host's bytes waiting
// to be received; a receive() that may claim more than it gave.
class FuzzLine : public Line {
public:
    bool open(std::string*) override { return true; }
    void close() override {}
    size_t receive(uint8_t* buf, size_t max) override {
        CHECK(max <= CONNECT_READ_MAX);
        const size_t n = std::min(max, from_host.size() - given);
        for (size_t i = 0; i < n; ++i) buf[i] = uint8_t(from_host[given + i]);   // ASan: within the buffer
        last_given = from_host.substr(given, n);
        given += n;
        return n == max && n > 0 ? n + overclaim : n;
    }
    bool lost() override { return false; }
    void transmit(uint8_t byte) override {
        CHECK(queued < capacity);   // never pushed onto a full line
        ++queued;
        sent.push_back(char(byte));
    }
    // A burst is given only while the line can transmit, and no longer than a line must take
    // then; a line takes it whole.
    void transmit_bytes(const uint8_t* bytes, size_t count) override {
        CHECK(queued < capacity);
        CHECK(count <= LINE_TRANSMIT_BURST);
        queued += count;
        sent.append(reinterpret_cast<const char*>(bytes), count);
    }
    bool can_transmit() override { return queued < capacity; }
    uint8_t modem_inputs() override { return LINE_CTS | LINE_DSR | LINE_DCD; }

    size_t capacity = 1;
    size_t queued = 0;        // taken, not yet read by the host
    std::string sent;         // everything the line took, in order
    std::string from_host;    // everything the host sent
    size_t given = 0;         // how much of it receive() gave
    std::string last_given;   // what the last receive() wrote
    size_t overclaim = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    ConnectQueues q;
    FuzzLine line;
    std::string produced;     // everything the command wrote
    size_t read_so_far = 0;   // how much of it the loop has read from the pty
    std::string kept;         // the line's bytes the loop kept for the command
    size_t pty_took = 0;      // how much of them the pty took
    size_t checked = 0;       // how much of the line's bytes have been compared
    uint8_t next = 0;
    bool overclaimed = false;   // the line has claimed more than it gave
    for (size_t i = 0; i + 1 < size; i += 2) {
        const uint8_t op = data[i] % 7;
        const size_t arg = data[i + 1];
        switch (op) {
            case 0:   // the command writes
                for (size_t k = 0; k < arg * 64; ++k) produced.push_back(char(next++));
                break;
            case 1: {   // a round's one read of the command's output
                const size_t room = connect_output_room(q, line.can_transmit());
                CHECK(room <= CONNECT_READ_MAX);
                CHECK(room == 0 || line.can_transmit());
                const size_t n = std::min(room, produced.size() - read_so_far);
                CHECK(connect_output_add(&q, reinterpret_cast<const uint8_t*>(produced.data()) + read_so_far, n) == n);
                read_so_far += n;
                connect_output_send(&q, line);
                break;
            }
            case 2:   // the line's capacity changes
                line.capacity = arg * 32;
                break;
            case 3:   // the host reads what was sent
                line.queued -= std::min(line.queued, arg * 64);
                connect_output_send(&q, line);
                break;
            case 4:   // the host sends
                for (size_t k = 0; k < arg * 16; ++k) line.from_host.push_back(char('a' + (line.from_host.size() % 26)));
                break;
            case 5: {   // a round's receive, the line ending or not, the line honest or not
                line.overclaim = (arg & 0x80) ? arg : 0;
                overclaimed = overclaimed || line.overclaim > 0;
                const bool ending = arg & 0x40;
                const size_t room = connect_input_room(q, arg & 0x20 ? 1 : 0, ending);
                const size_t before = q.to_command.size(), dropped = q.dropped;
                line.last_given.clear();
                const size_t added = connect_input_take(&q, line, room);
                CHECK(added <= room);
                CHECK(q.to_command.size() == before + added);
                CHECK(added + q.dropped - dropped == line.last_given.size());
                CHECK(!q.line_overran || overclaimed);
                kept += line.last_given.substr(0, added);
                break;
            }
            case 6:   // the pty takes bytes
                connect_input_taken(&q, arg * 8);
                pty_took = kept.size() - q.to_command.size();
                break;
        }
        CHECK(q.to_line.size() <= CONNECT_QUEUE_MAX);
        CHECK(q.to_command.size() <= CONNECT_QUEUE_MAX);
        // The command's output: on the line in the order written (checked as it goes out)...
        CHECK(line.sent.size() + q.to_line.size() == read_so_far);
        CHECK(produced.compare(checked, line.sent.size() - checked, line.sent, checked) == 0);
        checked = line.sent.size();
        CHECK(kept.size() - pty_took == q.to_command.size());
    }
    // ...then what still waits; and the line's bytes: taken by the pty, then waiting, in order.
    CHECK(produced.compare(line.sent.size(), q.to_line.size(), q.to_line) == 0);
    CHECK(kept.compare(pty_took, std::string::npos, q.to_command) == 0);
    return 0;
}
