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

// The file and which line it records: the first one opened.
struct TranscriptFile {
    int fd = -1;
    bool failed = false;                  // it stopped taking text: the lines go on without it
    TranscriptLine* owner = nullptr;
    ~TranscriptFile() {
        if (fd >= 0) ::close(fd);
    }
    void write_text(const std::string& text) {
        size_t done = 0;
        while (done < text.size() && !failed) {
            const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) failed = true;   // a full disk must not stop the harvest
            else done += size_t(n);
        }
    }
};

std::shared_ptr<TranscriptFile> TranscriptLine::make_file(const std::string& path, std::string* problem) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        *problem = path + ": " + std::strerror(errno);
        return nullptr;
    }
    auto file = std::make_shared<TranscriptFile>();
    file->fd = fd;
    file->write_text(HEADER);
    return file;
}

std::unique_ptr<TranscriptLine> TranscriptLine::create(std::unique_ptr<Line> inner, const std::string& path,
                                                       std::string* problem) {
    auto file = make_file(path, problem);
    if (!file) return nullptr;
    auto line = create(std::move(inner), file);
    file->owner = line.get();   // its own file: recorded from the start
    return line;
}

std::unique_ptr<TranscriptLine> TranscriptLine::create(std::unique_ptr<Line> inner,
                                                       std::shared_ptr<TranscriptFile> file, const std::string& name) {
    return std::unique_ptr<TranscriptLine>(new TranscriptLine(std::move(inner), std::move(file), name));
}

TranscriptLine::TranscriptLine(std::unique_ptr<Line> inner, std::shared_ptr<TranscriptFile> file,
                               const std::string& name)
    : inner_(std::move(inner)), file_(std::move(file)), name_(name) {}

TranscriptLine::~TranscriptLine() {
    end_line();
    flush();
    if (file_->owner == this) file_->owner = nullptr;
}

bool TranscriptLine::recording() const { return file_->owner == this; }

void TranscriptLine::flush() {
    if (!held_.empty() && recording()) file_->write_text(held_);
    held_.clear();
}

void TranscriptLine::end_line() {
    if (direction_ == 0) return;
    held_ += '\n';
    direction_ = 0;
    line_width_ = 0;
}

void TranscriptLine::remark(const std::string& text) {
    if (!recording()) return;
    end_line();
    held_ += "# " + text + "\n";
    flush();
}

void TranscriptLine::record(char direction, const uint8_t* bytes, size_t count) {
    if (!recording()) return;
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
    const bool again = opened_;
    const bool ok = inner_->open(problem);
    if (again && ok) return true;   // taken over once more, after a log-in: nothing new to say
    const std::string who = name_.empty() ? "" : " (" + name_ + ")";
    TranscriptLine* const owner = file_->owner;
    if (owner != nullptr && owner != this) {
        // One line per transcript: the one the run opened first.
        if (ok) owner->remark("another line opened as well, not recorded here" + who);
        return ok;
    }
    file_->owner = this;
    remark(ok ? "line opened" + who : "line not opened" + who + ": " + *problem);
    if (!ok) file_->owner = owner;   // a line that did not open records nothing
    opened_ = opened_ || ok;
    return ok;
}

void TranscriptLine::note(const std::string& text) { remark(text); }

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
