// The conversation with the host, one byte at a time over the receive ring: escape
// sequences removed, "[Pause]" answered with a space, the command exchanges, and the kept
// bytes shown in the body window a run at a time.
#include "capture/host.h"

#include "capture/capture.h"
#include "screen/console.h"
#include "serial/com.h"

namespace {

constexpr uint8_t ESC = 0x1B;
constexpr uint8_t BACKSPACE = 0x08;
constexpr char PAUSE_PROMPT[] = "[Pause]";
constexpr int PAUSE_LENGTH = 7;

// 'C' and the six bytes that take the host into its report mode.
constexpr char ENTER_REPORT_MODE[] = "C\xB3\xE7\x91\xDA\xA5\xF2";

bool is_ascii_letter(uint8_t ch) { return (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z'); }

// The next byte of the ring; what is gathered for the window is shown first when the ring is
// empty, as the read then waits for the host (and a stop is only ever seen while it waits).
int16_t host_next(void) {
    if (capture_shown.count != 0 && com_ring_empty()) capture_show_now();
    return com_getc();
}

}  // namespace

CaptureShown capture_shown;

void capture_show_now(void) {
    // A byte alone, as when the host's bytes come one at a time, goes the console's shortest way.
    if (capture_shown.count == 1) {
        con_putc(static_cast<uint8_t>(capture_shown.bytes[0]));
    } else if (capture_shown.count > 1) {
        con_write(capture_shown.bytes, capture_shown.count);
    }
    capture_shown.count = 0;
}

uint8_t host_getc(void) {
    uint8_t ch = static_cast<uint8_t>(host_next());
    if (ch != ESC) return ch;
    // An escape sequence runs up to and including its first ASCII letter. An empty ring
    // reads as 0xFF, which is no letter, so the loop simply polls on.
    while (!is_ascii_letter(static_cast<uint8_t>(host_next()))) {
    }
    return NO_BYTE;
}

uint8_t host_getc_paused(void) {
    uint8_t ch = host_getc();
    if (ch == NO_BYTE || ch == BACKSPACE) return NO_BYTE;
    if (ch != '[') return ch;

    uint8_t matched[PAUSE_LENGTH];
    matched[0] = '[';
    for (int i = 1; i < PAUSE_LENGTH; ++i) {
        uint8_t next;
        do {
            next = host_getc();
        } while (next == NO_BYTE || next == ' ');
        matched[i] = next;
        if (next != static_cast<uint8_t>(PAUSE_PROMPT[i])) {
            // Pushed back last first, so the ring gives them again in arrival order.
            for (int j = i; j >= 1; --j) com_ungetc(matched[j]);
            return '[';
        }
    }
    capture_show_now();
    com_putc(' ');
    return NO_BYTE;
}

void capture_command(FILE* file, int16_t letter, int16_t prompts) {
    const uint8_t command = static_cast<uint8_t>(letter);
    com_putc(command);
    host_wait_for(command);

    int16_t marks = 0;
    while (marks < prompts) {
        uint8_t ch = host_getc_paused();
        if (ch == NO_BYTE) continue;
        capture_show(ch);
        if (ch == '?') ++marks;
        // A failed write shows when the capture closes the file: the stream takes nothing
        // more after its first failure, so the bytes after it are not checked one by one.
        if (ch != '\r') capture_store(file, ch);
    }
    capture_show('\n');
    capture_show('\r');
    capture_show_now();
    capture_store(file, '\n');
}

void host_wait_for(uint8_t wanted) {
    while (host_getc() != wanted) {
    }
}

void host_command(int16_t letter) {
    com_putc(static_cast<uint8_t>(letter));
    int16_t marks = 0;
    while (marks < 2) {
        if (host_getc() == '?') ++marks;
    }
}

void host_quit(void) { host_command('Q'); }

void host_enter(void) {
    com_puts(ENTER_REPORT_MODE);
    host_wait_for(':');
}

void host_leave(void) {
    com_puts("QQ");
    for (int i = 0; i < 4; ++i) host_wait_for('?');
    com_flush();
}
