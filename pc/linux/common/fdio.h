// Writing a whole buffer to a descriptor, and cutting a file back after a failed write: the loop
// (partial writes, EINTR, a full non-blocking descriptor) for the files, terminals and ptys the
// backends and the host simulator write, and, with a limit of 0, for a terminal that takes what
// it takes now. The lines keep loops of their own (ttyline.cpp, netline.cpp): they queue what
// the device does not take and make a lost line of a failed write.
#pragma once
#include <sys/types.h>

#include <cstddef>

// Writes the `size` bytes at `data` to `fd`, going on after partial writes and EINTR. When a
// non-blocking `fd` is full it waits for it to take more, until `stop_fd` is readable (-1:
// none) or `limit_ms` have passed (-1: no limit). The count written goes to *done. 0 when all
// of it was written; otherwise why not: the system's error, EIO for a write that took nothing,
// ETIMEDOUT when the time was up, ECANCELED when `stop_fd` became readable.
int fd_write_all(int fd, const void* data, size_t size, size_t* done, int stop_fd = -1, int limit_ms = -1);
// Cuts the file at `fd` back to `size` bytes (what a failed write put beyond it goes), going on
// after EINTR. True when it was cut.
bool fd_cut(int fd, off_t size);
