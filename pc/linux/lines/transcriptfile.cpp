// The transcript's file: its name checked before any line is opened (never through a link,
// never a FIFO or device, never one of the run's own files), made or appended to when a line is
// first opened, so that earlier runs are kept, and written a whole line at a time, cut back to
// its last whole line when a write fails.
#include "pc/linux/lines/transcript.h"

#include <errno.h>
#include <strings.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "pc/dos.h"
#include "pc/linux/common/fdio.h"
#include "pc/linux/files/plainfile.h"

namespace {

constexpr const char* TRANSCRIPT_LEGEND =
    "# \"< \" received, \"> \" sent, \"# \" remarks; \\\\ \\r \\n \\t \\xNN escapes; see varnox(1)\n";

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
    const char* kind = plainfile_kind(st.st_mode);
    if (kind == nullptr) return "";
    if (S_ISLNK(st.st_mode)) return plainfile_link_reason(path);
    if (S_ISDIR(st.st_mode)) return "it is a directory";
    std::string why = "it is ";
    why += kind;
    if (std::string(kind) != "not a plain file") why += ", not a plain file";
    return why;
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


std::string local_time_text() {
    const time_t now = time(nullptr);
    tm local{};
    localtime_r(&now, &local);
    char text[64];
    if (strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S %z", &local) == 0) return "an unknown time";
    return text;
}

}  // namespace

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

pc_time_ns TranscriptFile::now() const { return clock_ ? clock_() : pc_now_ns(); }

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
    // Appended to, never through a link and never a device; a new file is for this user alone.
    struct stat st;
    const int fd = plainfile_open_for_writing(path_, PlainWrite::append, 0600, &st);
    if (fd < 0) {
        fail("create", errno);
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
    if (const int error = fd_write_all(fd_, text.data(), text.size(), &done)) {
        // What went in after the last whole line is taken out again: the file ends at a line
        // end, readable to its last line. A full disk must not stop the harvest: the lines go on.
        if (done > 0 || kept_ != line_kept_) {
            if (fd_cut(fd_, line_kept_)) kept_ = line_kept_;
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
