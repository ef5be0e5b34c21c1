// The line transcript: a decorator that escapes each byte into a held text buffer and writes
// the buffer to the transcript's file (pc/linux/lines/transcriptfile.cpp) at line ends, so recording
// costs a few appends per byte and a write per line.
#include "pc/linux/lines/transcript.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "pc/linux/lines/transcriptcode.h"
#include "pc/uart8250.h"

namespace {

constexpr size_t WRAP_WIDTH = 100;                    // characters after the prefix before a wrap
constexpr pc_time_ns HOLD_LIMIT_NS = 200'000'000;     // held text is written within this time
constexpr pc_time_ns STAMP_GAP_NS = 20'000'000;       // a shorter pause is the poll's jitter
constexpr int STAMP_GAP_CHARACTERS = 4;               // on a slow line, a pause is longer than this

std::string seconds_text(pc_time_ns ns) {
    char text[32];
    const long long ms = (ns + 500'000) / 1'000'000;
    std::snprintf(text, sizeof text, "%lld.%03lld", ms / 1000, ms % 1000);
    return text;
}

}  // namespace

std::string transcript_lost_remark(const char* reason) {
    return std::string("lost: ") + (reason != nullptr && reason[0] != '\0' ? reason : "the far end closed the line");
}

// ---------------------------------------------------------------------------------------------
// The line.

std::unique_ptr<TranscriptLine> TranscriptLine::create(std::unique_ptr<Line> inner, const std::string& path,
                                                       std::string* problem) {
    auto file = TranscriptFile::check(path, {}, problem);
    if (!file) return nullptr;
    if (!file->begin()) {
        *problem = file->problem();
        return nullptr;
    }
    auto line = create(std::move(inner), file);
    file->owner_ = line.get();   // its own file: recorded from the start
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
    end_secret();
    end_line();
    flush();
    if (file_->owner_ == this) file_->owner_ = nullptr;
}

bool TranscriptLine::recording() const { return file_->owner_ == this; }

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

void TranscriptLine::end_secret() {
    if (secret_sent_ == 0) return;
    const size_t n = secret_sent_;
    secret_sent_ = 0;
    remark(std::to_string(n) + " byte(s) sent during the log-in, not recorded");
}

void TranscriptLine::remark(const std::string& text) {
    if (!recording()) return;
    end_secret();
    end_line();
    held_ += "# " + text + "\n";
    flush();
}

// A pause before the bytes about to be recorded is remarked on with the time.
void TranscriptLine::stamp() {
    if (!opened_) return;
    const pc_time_ns now = file_->now();
    const pc_time_ns gap = now - last_event_;
    last_event_ = now;
    if (gap >= std::max(STAMP_GAP_NS, STAMP_GAP_CHARACTERS * char_ns_))
    {
        // Built by appending: g++ 12's Release build warns falsely on a literal + temporary.
        std::string text = "+";
        text += seconds_text(gap);
        text += " s, at ";
        text += seconds_text(now - opened_at_);
        text += " s";
        remark(text);
    }
}

void TranscriptLine::record(char direction, const uint8_t* bytes, size_t count) {
    if (!recording()) return;
    if (direction == '>' && secret_) {
        // Not stamped: the rhythm of a typed password is kept no more than its bytes.
        if (opened_) last_event_ = file_->now();
        end_line();
        secret_sent_ += count;
        return;
    }
    stamp();
    end_secret();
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
        line_width_ += transcript_escape_byte(c, &held_);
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
    // The file is made when the run first opens a line, before the connection: the wiring
    // checked its name, and a run refused before this creates nothing.
    if (!again && (file_->owner_ == nullptr || file_->owner_ == this)) file_->begin();
    const bool ok = inner_->open(problem);
    if (again && ok) return true;   // taken over once more, after a log-in: nothing new to say
    const std::string who = name_.empty() ? "" : " (" + name_ + ")";
    TranscriptLine* const owner = file_->owner_;
    if (owner != nullptr && owner != this) {
        // One line per transcript: the one the run opened first.
        if (ok) owner->remark("another line opened as well, not recorded here" + who);
        return ok;
    }
    file_->owner_ = this;
    if (ok && !opened_) opened_at_ = last_event_ = file_->now();
    remark(ok ? "line opened" + who : "line not opened" + who + ": " + *problem);
    if (!ok) file_->owner_ = owner;   // a line that did not open records nothing
    opened_ = opened_ || ok;
    return ok;
}

void TranscriptLine::note(const std::string& text) { remark(text); }

void TranscriptLine::set_secret(bool on) {
    if (!on) end_secret();
    secret_ = on;
}

void TranscriptLine::close() {
    inner_->close();
    end_secret();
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
        remark(transcript_lost_remark(inner_->lost_reason()));
    }
    return gone;
}

void TranscriptLine::transmit(uint8_t byte) {
    record('>', &byte, 1);
    inner_->transmit(byte);
}

void TranscriptLine::transmit_bytes(const uint8_t* bytes, size_t count) {
    record('>', bytes, count);
    inner_->transmit_bytes(bytes, count);
}

void TranscriptLine::modem_control(bool dtr, bool rts) {
    if (dtr) dtr_raised_ = true;
    else if (dtr_raised_) {
        dtr_raised_ = false;
        remark("DTR dropped: the program hung up");
    }
    inner_->modem_control(dtr, rts);
}

// "line: 9600 baud 8N1" when the speed or framing differ from what was last remarked on; the
// character time sets how long a pause must be to be stamped.
void TranscriptLine::note_settings(const LineTerms& terms) {
    char_ns_ = uart_terms_char_time_ns(terms);
    char text[64];
    std::snprintf(text, sizeof text, "line: %ld baud %d%c%d", terms.baud, int(terms.data_bits), terms.parity,
                  int(terms.stop_bits));
    if (!recording() || settings_ == text) return;
    settings_ = text;
    remark(text);
}

LineTerms TranscriptLine::initial_settings() {
    const LineTerms terms = inner_->initial_settings();
    note_settings(terms);
    return terms;
}

void TranscriptLine::line_settings(const LineTerms& terms) {
    note_settings(terms);
    inner_->line_settings(terms);
}

LineWait TranscriptLine::wait(pc_time_ns now) {
    LineWait w = inner_->wait(now);
    if (!held_.empty()) w.deadline = std::min(w.deadline, now + HOLD_LIMIT_NS);
    return w;
}

void TranscriptLine::service(pc_time_ns now) {
    inner_->service(now);
    flush();
}
