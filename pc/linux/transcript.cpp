// The line transcript: a decorator that escapes each byte into a held text buffer and writes
// the buffer at line ends, so recording costs a few appends per byte and a write per line; and
// the file it goes to, opened as the run's output files are (never through a link, never
// waiting on a FIFO, a plain file only) but appended to, so that earlier runs are kept.
#include "pc/linux/transcript.h"

#include <errno.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "pc/linux/dosfile.h"

namespace {

constexpr size_t WRAP_WIDTH = 100;                    // characters after the prefix before a wrap
constexpr pc_time_ns HOLD_LIMIT_NS = 200'000'000;     // held text is written within this time
constexpr pc_time_ns STAMP_GAP_NS = 20'000'000;       // a shorter pause is the poll's jitter
constexpr int STAMP_GAP_CHARACTERS = 4;               // on a slow line, a pause is longer than this
constexpr long UART_CLOCK = 115200;                   // the baud rate of divisor 1
constexpr const char* TRANSCRIPT_LEGEND =
    "# \"< \" received, \"> \" sent, \"# \" remarks; \\\\ \\r \\n \\t \\xNN escapes; see varnox(1)\n";

pc_time_ns monotonic_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return pc_time_ns(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

std::string dir_of(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string base_of(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// What stands at a name instead of a plain file, as the rest of "PATH: ..."; empty for a file.
std::string not_a_file(const std::string& path, const struct stat& st) {
    if (S_ISREG(st.st_mode)) return "";
    if (S_ISLNK(st.st_mode)) {
        struct stat target;
        return std::string("it is a symbolic link") + (stat(path.c_str(), &target) != 0 ? " to nothing" : "") +
               ", and Varnox never writes through a link";
    }
    if (S_ISDIR(st.st_mode)) return "it is a directory";
    if (S_ISFIFO(st.st_mode)) return "it is a FIFO (named pipe), not a plain file";
    if (S_ISCHR(st.st_mode)) return "it is a character device, not a plain file";
    if (S_ISBLK(st.st_mode)) return "it is a block device, not a plain file";
    if (S_ISSOCK(st.st_mode)) return "it is a socket, not a plain file";
    return "it is not a plain file";
}

// Whether the file at `path` (`at`, when it exists) is the one DOS name `dos_name` resolves to
// now, or one it could find later: a DOS name matches an existing file without regard to case,
// so any name in the same directory that differs from it only in case is taken for it.
bool is_run_file(const std::string& path, const struct stat* at, const std::string& dos_name) {
    std::string host;
    if (!dos_map_name(dos_name.c_str(), &host, nullptr)) return false;
    struct stat st;
    if (stat(host.c_str(), &st) == 0 && at != nullptr && same_file(*at, st)) return true;
    struct stat dir_a, dir_b;
    return stat(dir_of(path).c_str(), &dir_a) == 0 && stat(dir_of(host).c_str(), &dir_b) == 0 &&
           same_file(dir_a, dir_b) && strcasecmp(base_of(path).c_str(), base_of(host).c_str()) == 0;
}

std::string seconds_text(pc_time_ns ns) {
    char text[32];
    const long long ms = (ns + 500'000) / 1'000'000;
    std::snprintf(text, sizeof text, "%lld.%03lld", ms / 1000, ms % 1000);
    return text;
}

std::string local_time_text() {
    const time_t now = time(nullptr);
    tm local{};
    localtime_r(&now, &local);
    char text[64];
    if (strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S %z", &local) == 0) return "an unknown time";
    return text;
}

}  // namespace

std::string transcript_lost_remark(const char* reason) {
    return std::string("lost: ") + (reason != nullptr && reason[0] != '\0' ? reason : "the far end closed the line");
}

// ---------------------------------------------------------------------------------------------
// The file.

std::shared_ptr<TranscriptFile> TranscriptFile::check(const std::string& path,
                                                      const std::vector<std::string>& protected_names,
                                                      std::string* problem) {
    struct stat st;
    const bool exists = lstat(path.c_str(), &st) == 0;
    std::string why;
    if (exists) {
        why = not_a_file(path, st);
        if (why.empty() && access(path.c_str(), W_OK) != 0) why = std::strerror(errno);
    } else if (errno != ENOENT) {
        why = std::strerror(errno);
    } else {
        struct stat dir;
        const std::string d = dir_of(path);
        if (stat(d.c_str(), &dir) != 0) why = std::strerror(errno);
        else if (!S_ISDIR(dir.st_mode)) why = std::strerror(ENOTDIR);
        else if (access(d.c_str(), W_OK | X_OK) != 0) why = std::strerror(errno);
    }
    if (why.empty()) {
        for (const std::string& name : protected_names) {
            if (!is_run_file(path, exists ? &st : nullptr, name)) continue;
            why = "it is " + name + ", a file of the run itself; the transcript needs a file of its own";
            break;
        }
    }
    if (!why.empty()) {
        *problem = path + ": " + why;
        return nullptr;
    }
    return std::shared_ptr<TranscriptFile>(new TranscriptFile(path));
}

TranscriptFile::~TranscriptFile() { finish(); }

pc_time_ns TranscriptFile::now() const { return clock_ ? clock_() : monotonic_ns(); }

void TranscriptFile::fail(const std::string& what, int error) {
    failed_ = true;
    if (!problem_.empty()) return;
    problem_ = "could not " + what + " the transcript " + path_ + " (VARNOX_LOG): " + std::strerror(error);
    if (what == "write") {
        const long long kept = static_cast<long long>(kept_ - start_);
        problem_ += kept > 0 ? " (it holds this run's first " + std::to_string(kept) + " bytes)"
                             : " (it holds nothing of this run)";
    }
}

bool TranscriptFile::begin() {
    if (begun_) return fd_ >= 0;
    begun_ = true;
    // The name is looked at first, so that no device is ever opened, and what the open gave is
    // looked at again, so that nothing put there in between is written to.
    struct stat st;
    if (lstat(path_.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
        fail("create", S_ISDIR(st.st_mode) ? EISDIR : S_ISLNK(st.st_mode) ? ELOOP : EINVAL);
        return false;
    }
    const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC,
                          0600);
    if (fd < 0) {
        fail("create", errno);
        return false;
    }
    int error = 0;
    if (fstat(fd, &st) != 0) error = errno;
    else if (!S_ISREG(st.st_mode)) error = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    else if (fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) error = errno;
    if (error != 0) {
        ::close(fd);
        fail("create", error);
        return false;
    }
    fd_ = fd;
    start_ = kept_ = line_kept_ = st.st_size;
    write_text("# varnox line transcript, format " + std::to_string(TRANSCRIPT_FORMAT) + ", run of " + local_time_text() +
               "; wired: " + (wiring_.empty() ? "nothing" : wiring_) + "\n" + TRANSCRIPT_LEGEND);
    return true;
}

void TranscriptFile::write_text(const std::string& text) {
    if (fd_ < 0 || failed_ || text.empty()) return;
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd_, text.data() + done, text.size() - done);
        if (n > 0) {
            done += size_t(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        const int error = n < 0 ? errno : EIO;
        // What went in after the last whole line is taken out again: the file ends at a line
        // end, readable to its last line. A full disk must not stop the harvest: the lines go on.
        if (done > 0 || kept_ != line_kept_) {
            int cut;
            do {
                cut = ftruncate(fd_, line_kept_);
            } while (cut != 0 && errno == EINTR);
            if (cut == 0) kept_ = line_kept_;
            else kept_ += off_t(done);
        }
        fail("write", error);
        return;
    }
    kept_ += off_t(done);
    if (text.back() == '\n') line_kept_ = kept_;
}

void TranscriptFile::finish() {
    if (fd_ < 0) return;
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0 && errno != EINTR && !failed_) fail("write", errno);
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
void TranscriptLine::note_settings(uint16_t divisor, uint8_t lcr) {
    if (divisor == 0) return;
    const int data_bits = (lcr & 0x03) + 5;
    const bool parity = (lcr & 0x08) != 0;
    const int stop_bits = (lcr & 0x04) ? 2 : 1;
    char parity_letter = 'N';
    if (parity) parity_letter = (lcr & 0x20) ? ((lcr & 0x10) ? 'S' : 'M') : ((lcr & 0x10) ? 'E' : 'O');
    const int bits = 1 + data_bits + (parity ? 1 : 0) + stop_bits;
    char_ns_ = pc_time_ns(bits) * divisor * 1'000'000'000 / UART_CLOCK;
    char text[64];
    std::snprintf(text, sizeof text, "line: %ld baud %d%c%d", UART_CLOCK / divisor, data_bits, parity_letter, stop_bits);
    if (!recording() || settings_ == text) return;
    settings_ = text;
    remark(text);
}

void TranscriptLine::initial_settings(uint16_t* divisor, uint8_t* lcr) {
    inner_->initial_settings(divisor, lcr);
    note_settings(*divisor, *lcr);
}

void TranscriptLine::line_settings(uint16_t divisor, uint8_t lcr) {
    note_settings(divisor, lcr);
    inner_->line_settings(divisor, lcr);
}

pc_time_ns TranscriptLine::next_service(pc_time_ns now) {
    const pc_time_ns inner = inner_->next_service(now);
    return held_.empty() ? inner : std::min(inner, now + HOLD_LIMIT_NS);
}

void TranscriptLine::service(pc_time_ns now) {
    inner_->service(now);
    flush();
}
