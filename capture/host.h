// The conversation with the host: its bytes with ANSI escapes removed, "[Pause]" answered,
// and the command, echo and prompt-mark exchanges the captures are built from.
#pragma once
#include <cstdint>
#include <cstdio>

constexpr uint8_t NO_BYTE = 0xFF;

uint8_t host_getc(void);
uint8_t host_getc_paused(void);
void capture_command(FILE* file, int16_t letter, int16_t prompts);
void host_command(int16_t letter);
void host_quit(void);
void host_enter(void);
void host_leave(void);
// Polls host_getc until it returns `wanted`; everything before it, and it, is dropped.
void host_wait_for(uint8_t wanted);
