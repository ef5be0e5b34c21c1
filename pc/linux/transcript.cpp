// The line transcript: a decorator that escapes each byte into a held text buffer and writes
// the buffer at line ends, so recording costs a few appends per byte and a write per line.
#include "pc/linux/transcript.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace {

constexpr size_t WRAP_WIDTH = 100;                    // characters after the prefix before a wrap
constexpr pc_time_ns HOLD_LIMIT_NS = 200'000'000;     // held text is written within this time
constexpr const char* HEADER =
    "# varnox line transcript: \"< \" received, \"> \" sent; \\\\ \\r \\n \\t \\xNN escapes\n";

}  // namespace

std::unique_ptr<TranscriptLine> TranscriptLine::create(std::unique_ptr<Line> inner, const std::string& path,
                                                       std::string* problem) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        *problem = path + ": " + std::strerror(errno);
        return nullptr;
    }
    auto line = std::unique_ptr<TranscriptLine>(new TranscriptLine(std::move(inner), fd));
    line->held_ = HEADER;
    line->flush();
    return line;
}

TranscriptLine::TranscriptLine(std::unique_ptr<Line> inner, int fd) : inner_(std::move(inner)), fd_(fd) {}

TranscriptLine::~TranscriptLine() {
    end_line();
    flush();
    ::close(fd_);
}

void TranscriptLine::flush() {
    size_t done = 0;
    while (done < held_.size() && !failed_) {
        const ssize_t n = ::write(fd_, held_.data() + done, held_.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) failed_ = true;   // a full disk must not stop the harvest
        else done += size_t(n);
    }
    held_.clear();
}

void TranscriptLine::end_line() {
    if (direction_ == 0) return;
    held_ += '\n';
    direction_ = 0;
    line_width_ = 0;
}

void TranscriptLine::remark(const std::string& text) {
    end_line();
    held_ += "# " + text + "\n";
    flush();
}

void TranscriptLine::record(char direction, const uint8_t* bytes, size_t count) {
    static const char HEX[] = "0123456789ABCDEF";
    bool completed = false;   // a line of the file was finished: worth a write
    for (size_t i = 0; i < count; ++i) {
        if (direction_ != direction || line_width_ >= WRAP_WIDTH) {
            completed |= direction_ != 0;
            end_line();
            direction_ = direction;
            held_ += direction;
            held_ += ' ';
        }
        const uint8_t c = bytes[i];
        const size_t before = held_.size();
        switch (c) {
            case '\\': held_ += "\\\\"; break;
            case '\r': held_ += "\\r"; break;
            case '\n': held_ += "\\n"; break;
            case '\t': held_ += "\\t"; break;
            default:
                if (c >= 0x20 && c < 0x7F) {
                    held_ += char(c);
                } else {
                    held_ += "\\x";
                    held_ += HEX[c >> 4];
                    held_ += HEX[c & 0x0F];
                }
        }
        line_width_ += held_.size() - before;
        if (c == '\n') {
            end_line();
            completed = true;
        }
    }
    // Finished lines go out now; the open one waits for more, or for service().
    if (completed) flush();
}

bool TranscriptLine::open(std::string* problem) {
    const bool ok = inner_->open(problem);
    remark(ok ? "line opened" : "line not opened: " + *problem);
    return ok;
}

void TranscriptLine::close() {
    inner_->close();
    end_line();
    flush();
}

size_t TranscriptLine::receive(uint8_t* buf, size_t max) {
    const size_t n = inner_->receive(buf, max);
    if (n > 0) record('<', buf, n);
    return n;
}

bool TranscriptLine::lost() {
    const bool gone = inner_->lost();
    if (gone && !lost_noted_) {
        lost_noted_ = true;
        remark("lost: the far end closed the line");
    }
    return gone;
}

void TranscriptLine::transmit(uint8_t byte) {
    record('>', &byte, 1);
    inner_->transmit(byte);
}

void TranscriptLine::modem_control(bool dtr, bool rts) {
    if (dtr) dtr_raised_ = true;
    else if (dtr_raised_) {
        dtr_raised_ = false;
        remark("DTR dropped: the program hung up");
    }
    inner_->modem_control(dtr, rts);
}

pc_time_ns TranscriptLine::next_service(pc_time_ns now) {
    const pc_time_ns inner = inner_->next_service(now);
    return held_.empty() ? inner : std::min(inner, now + HOLD_LIMIT_NS);
}

void TranscriptLine::service(pc_time_ns now) {
    inner_->service(now);
    flush();
}
