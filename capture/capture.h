// The four report captures and the naming of their output files.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>

constexpr int NAME_BUFFER_SIZE = 13;
// Characters of a file name a message shows (each byte that is not printable ASCII as \xNN).
constexpr size_t CAPTURE_SHOWN_NAME_MOST = 4 * (NAME_BUFFER_SIZE - 1);

void make_filename(const char* base, char* name, const char* extension);

int sector_filter(uint8_t ch);
int port_filter(uint8_t ch);
int fighter_filter(uint8_t ch);

// Stores a kept byte in a capture's file (none: nullptr). The capture opens its file fully
// buffered and writes it through at every line end here, which keeps the file's guarantee (each
// line reaches it as its LF is written, in one write when shorter than BUFSIZ bytes) while a
// byte costs a store: a line-buffered stream would take every byte through its overflow call.
inline void capture_store(FILE* file, uint8_t ch) {
    if (file == nullptr) return;
    putc_unlocked(ch, file);
    if (ch == '\n') fflush_unlocked(file);
}

void capture_sectors(const char* base);
void capture_ports(const char* base);
void capture_fighters(const char* base);
void capture_info(const char* base);

constexpr int CAPTURE_COUNT = 4;
// The output files' extensions, in the order the captures write them.
constexpr const char* CAPTURE_EXTENSIONS[CAPTURE_COUNT] = {".SCT", ".PRT", ".FTR", ".INF"};

// An output file that did not receive everything its capture kept.
struct CaptureFailure {
    char name[NAME_BUFFER_SIZE];
    int created;     // 1: created, then a write or the close failed; 0: it could not be created
    long kept;       // bytes the file holds after the failure (-1 when that cannot be told)
    char why[160];   // the system's reason, or what stands at the name instead of a plain file
};

// Where the run is, for the message when it is stopped from outside (signal, lost line):
// the capture running, its file name and its open stream (nullptr outside a capture); and
// every output file that failed so far, in the order of the captures.
struct CaptureProgress {
    const char* stage;                 // "sector capture", ... or nullptr
    char file_name[NAME_BUFFER_SIZE];
    FILE* file;
    int failed;                        // how many entries of `failures` are filled
    CaptureFailure failures[CAPTURE_COUNT];
};
extern CaptureProgress capture_progress;

// Closes the running capture's file when the run is stopped in the middle of it, noting a
// failed write or close as the capture itself would have. Nothing happens outside a capture.
void capture_close_file(void);
// The failures as one sentence part for the user, such as "could not write DATA.SCT: No space
// left on device (it holds the first 16380 bytes)", several joined by "; "; empty when none.
void capture_failure_text(char* text, size_t size);
