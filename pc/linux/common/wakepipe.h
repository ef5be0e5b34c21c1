// A self-pipe: one thread (or a signal handler) pokes it, another sleeping in poll() on its
// read end wakes and drains it. Both ends are non-blocking and close-on-exec.
#pragma once

struct WakePipe {
    int read_end = -1;
    int write_end = -1;
};

// Opens the pipe; false (both ends -1) when it cannot be had.
bool wakepipe_open(WakePipe* pipe);
// One byte in; a full pipe already holds a wake-up. errno is kept: safe in a signal handler.
void wakepipe_poke(const WakePipe* pipe);
// Reads out every wake-up that came.
void wakepipe_drain(const WakePipe* pipe);
void wakepipe_close(WakePipe* pipe);
