// The conversation with the host: its bytes with ANSI escapes removed, "[Pause]" answered,
// the command, echo and prompt-mark exchanges the captures are built from, and the bytes a
// capture shows, gathered while more wait in the ring.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>

constexpr uint8_t NO_BYTE = 0xFF;

// The next byte from the host (NO_BYTE for a whole escape sequence). What capture_show
// gathered is shown before a read that would wait for the host.
uint8_t host_getc(void);
uint8_t host_getc_paused(void);

// Bytes for the capture's body window not yet shown. Each was received before the bytes still
// waiting in the ring, so the window is behind only while the capture is busy.
struct CaptureShown {
    char bytes[256];
    size_t count;
};
extern CaptureShown capture_shown;

// Shows what capture_show gathered.
void capture_show_now(void);

// Shows a byte in the capture's body window. While more bytes wait in the receive ring the
// bytes are gathered and then shown together, with one cursor move; they are on the screen
// before the capture next waits for the host or sends to it, and once capture_show_now is called.
inline void capture_show(uint8_t ch) {
    if (capture_shown.count == sizeof capture_shown.bytes) capture_show_now();
    capture_shown.bytes[capture_shown.count++] = static_cast<char>(ch);
}

void capture_command(FILE* file, int16_t letter, int16_t prompts);
void host_command(int16_t letter);
void host_quit(void);
void host_enter(void);
void host_leave(void);
// Polls host_getc until it returns `wanted`; everything before it, and it, is dropped.
void host_wait_for(uint8_t wanted);
