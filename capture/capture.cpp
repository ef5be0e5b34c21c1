// The four report captures: each opens its output file and two windows, runs one exchange
// with the host while showing what it keeps, then closes the file and the windows. Each run
// says on standard error how each capture ended, so that its log shows how far it came: a run
// with no screen (unattended) as the capture ends, a run on a terminal once the windows are gone.
#include "capture/capture.h"

#include <cerrno>
#include <cstring>
#include <string>

#include "capture/host.h"
#include "pc/clock.h"
#include "pc/dos.h"
#include "pc/notice.h"
#include "screen/console.h"
#include "screen/window.h"
#include "serial/com.h"

CaptureProgress capture_progress;

namespace {

bool is_white_space(uint8_t ch) { return (ch >= 0x09 && ch <= 0x0D) || ch == ' '; }
bool is_digit(uint8_t ch) { return ch >= '0' && ch <= '9'; }
bool is_letter(uint8_t ch) { return (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z'); }

// Copies at most size - 1 bytes of src and always terminates dst.
void copy_bounded(char* dst, const char* src, size_t size) {
    size_t n = strnlen(src, size - 1);
    memcpy(dst, src, n);
    dst[n] = '\0';
}

struct BodyWindow {
    int16_t left, top, right, bottom, foreground, background;
};

struct CaptureFrame {
    const char* stage;
    const char* extension;
    const char* header;
    BodyWindow body;
};

constexpr CaptureFrame SECTOR_FRAME = {
    "sector capture", CAPTURE_EXTENSIONS[0], "Finding Sector Information.     Writing to file : %s",
    {21, 4, 57, 25, 14, 10}};
constexpr CaptureFrame PORT_FRAME = {
    "port capture", CAPTURE_EXTENSIONS[1], "Finding Port Information.       Writing to file : %s",
    {19, 4, 62, 25, 1, 7}};
constexpr CaptureFrame FIGHTER_FRAME = {
    "fighter capture", CAPTURE_EXTENSIONS[2], "Finding Fighter Information.    Writing to file : %s",
    {6, 4, 75, 25, 4, 15}};
constexpr CaptureFrame INFO_FRAME = {
    "info capture", CAPTURE_EXTENSIONS[3], "Finding Other Information.      Writing to file : %s",
    {1, 4, 80, 25, 14, 0}};

void note_failure(const char* name, int created, const char* why) {
    if (capture_progress.failed >= CAPTURE_COUNT) return;
    CaptureFailure& f = capture_progress.failures[capture_progress.failed++];
    copy_bounded(f.name, name, sizeof f.name);
    f.created = created;
    f.kept = created ? dos_file_size(name) : -1;
    copy_bounded(f.why, why, sizeof f.why);
}

// Closes a capture's file; a write or close that failed is noted with what the file kept.
void close_output(FILE* file, const char* name) {
    const int error = dos_fclose(file);
    if (error != 0) note_failure(name, 1, std::strerror(error));
}

// The line the run's record gets as a capture ends: the file, what it holds and how long the
// capture took, or why it holds less than the capture kept.
void tell_capture_end(const char* name, int failures_before, pc_time_ns started) {
    const double seconds = static_cast<double>(pc_now_ns() - started) / 1e9;
    const std::string shown = pc_shown_text(name, CAPTURE_SHOWN_NAME_MOST);
    char line[512];
    if (capture_progress.failed == failures_before) {
        std::snprintf(line, sizeof line, "%s written: %ld bytes in %.1f s", shown.c_str(), dos_file_size(name), seconds);
    } else if (const CaptureFailure& f = capture_progress.failures[failures_before]; !f.created) {
        std::snprintf(line, sizeof line, "%s could not be created (%s); its capture took %.1f s", shown.c_str(), f.why,
                      seconds);
    } else {
        std::snprintf(line, sizeof line, "%s could not be written in full (%s): %ld bytes in %.1f s", shown.c_str(),
                      f.why, f.kept, seconds);
    }
    pc_report(line);
}

// The frame shared by every capture. A file that cannot be created, or whose writes fail, is
// noted for the entry routine's report, and the exchange still runs to its end, so that the
// host is left where the next step expects it.
void run_capture(const char* base, const CaptureFrame& frame, void (*exchange)(FILE* file)) {
    char name[NAME_BUFFER_SIZE];
    make_filename(base, name, frame.extension);
    const pc_time_ns started = pc_now_ns();
    const int failures_before = capture_progress.failed;
    FILE* file = dos_fopen(name, "w");
    // Fully buffered, in a buffer of the size the text file has, so that its writes are the
    // ones the text file would make itself: capture_store writes it through at each line end.
    if (file != nullptr) setvbuf(file, nullptr, _IOFBF, BUFSIZ);
    if (file == nullptr) {
        const int error = errno;
        std::string why;
        if (dos_can_create(name, &why)) why = std::strerror(error);
        note_failure(name, 0, why.c_str());
    }

    capture_shown.count = 0;   // what a capture stopped in the middle (in a test) had not shown
    capture_progress.stage = frame.stage;
    copy_bounded(capture_progress.file_name, name, sizeof capture_progress.file_name);
    capture_progress.file = file;

    win_open(1, 1, 80, 3, 15, 4);
    con_goto(5, 1);
    con_print(frame.header, name);
    win_open(frame.body.left, frame.body.top, frame.body.right, frame.body.bottom,
             frame.body.foreground, frame.body.background);

    exchange(file);
    capture_show_now();

    capture_progress.file = nullptr;
    if (file != nullptr) close_output(file, name);
    capture_progress.stage = nullptr;
    tell_capture_end(name, failures_before, started);
    win_close_all();
}

// Shows a kept byte (a line feed also returns the cursor to the left edge) and writes it
// unless it is a carriage return. A failed write shows when the file is closed: the stream
// takes nothing more after it. Every kept byte comes here, so the line feed, the one byte
// that does more, is told apart first and once.
inline void keep(FILE* file, uint8_t ch) {
    if (ch == '\n') {
        capture_show('\n');
        capture_show('\r');
        capture_store(file, '\n');
        return;
    }
    capture_show(ch);
    if (ch != '\r') capture_store(file, ch);
}

// What a filter keeps, as a table looked up for every byte in place of a call.
struct KeptBytes {
    bool kept[256];
    explicit KeptBytes(int (*filter)(uint8_t)) {
        for (int ch = 0; ch < 256; ch++) kept[ch] = filter(static_cast<uint8_t>(ch)) != 0;
    }
    bool operator()(uint8_t ch) const { return kept[ch]; }
};

// A report-mode report: everything after the command up to the ':' that ends it.
void report_exchange(FILE* file, uint8_t command, int (*filter)(uint8_t)) {
    const KeptBytes kept(filter);
    com_flush();
    com_putc(command);
    uint8_t ch;
    do {
        ch = host_getc();
        if (kept(ch)) keep(file, ch);
    } while (ch != ':');
    capture_show_now();
}

void sector_exchange(FILE* file) { report_exchange(file, 'I', sector_filter); }
void port_exchange(FILE* file) { report_exchange(file, 'R', port_filter); }

void fighter_exchange(FILE* file) {
    com_flush();
    com_putc('G');
    host_wait_for('G');
    const KeptBytes kept(fighter_filter);
    int16_t marks = 0;
    while (marks < 2) {
        uint8_t ch = host_getc_paused();
        if (ch == '?') ++marks;
        if (kept(ch)) keep(file, ch);
    }
    capture_show_now();
}

void info_exchange(FILE* file) {
    capture_command(file, 'V', 2);
    com_puts("CL");
    capture_command(file, 'V', 2);
    host_quit();
    capture_command(file, 'I', 2);
    host_command('C');
    capture_command(file, 'X', 2);
    capture_command(file, 'M', 2);
    capture_command(file, 'Y', 2);
    host_quit();
    capture_command(file, 'G', 2);
    capture_command(file, 'K', 2);
    com_putc('T');
    host_wait_for(')');
    capture_command(file, 'A', 1);
    host_wait_for(')');
    capture_command(file, 'L', 1);
    host_wait_for(')');
    host_quit();
}

}  // namespace

void make_filename(const char* base, char* name, const char* extension) {
    char work[NAME_BUFFER_SIZE];
    copy_bounded(work, base, sizeof work);

    // Leading dots belong to the name (..\DATA); the first dot after them starts the
    // extension, which is cut off.
    char* text = work;
    while (*text == '.') ++text;
    char* dot = strchr(text, '.');
    if (dot != nullptr) *dot = '\0';

    size_t used = strlen(work);
    copy_bounded(work + used, extension, sizeof work - used);

    for (char* p = work; *p != '\0'; ++p) {
        if (*p >= 'a' && *p <= 'z') *p = static_cast<char>(*p - 'a' + 'A');
    }
    memcpy(name, work, strlen(work) + 1);
}

int sector_filter(uint8_t ch) { return is_digit(ch) || is_white_space(ch); }

int port_filter(uint8_t ch) { return is_digit(ch) || is_white_space(ch) || ch == '%' || ch == '-'; }

int fighter_filter(uint8_t ch) {
    return is_letter(ch) || is_digit(ch) || is_white_space(ch) || ch == '/' || ch == '=' ||
           ch == ':' || ch == '[' || ch == ']' || ch == ',';
}

void capture_sectors(const char* base) { run_capture(base, SECTOR_FRAME, sector_exchange); }
void capture_ports(const char* base) { run_capture(base, PORT_FRAME, port_exchange); }
void capture_fighters(const char* base) { run_capture(base, FIGHTER_FRAME, fighter_exchange); }
void capture_info(const char* base) { run_capture(base, INFO_FRAME, info_exchange); }

void capture_close_file(void) {
    FILE* file = capture_progress.file;
    if (file == nullptr) return;
    capture_progress.file = nullptr;
    close_output(file, capture_progress.file_name);
}

void capture_failure_text(char* text, size_t size) {
    if (size == 0) return;
    text[0] = '\0';
    size_t used = 0;
    for (int i = 0; i < capture_progress.failed && used < size; ++i) {
        const CaptureFailure& f = capture_progress.failures[i];
        char kept[64];
        if (!f.created || f.kept < 0) {
            kept[0] = '\0';
        } else if (f.kept == 0) {
            std::snprintf(kept, sizeof kept, " (it is empty)");
        } else {
            std::snprintf(kept, sizeof kept, " (it holds the first %ld bytes)", f.kept);
        }
        int n = std::snprintf(text + used, size - used, "%scould not %s %s: %s%s", i > 0 ? "; " : "",
                              f.created ? "write" : "create", pc_shown_text(f.name, CAPTURE_SHOWN_NAME_MOST).c_str(),
                              f.why, kept);
        if (n < 0) break;
        used += static_cast<size_t>(n);
    }
}
