// DOS text mode over a byte-exact Linux file: every LF written is stored as CR LF and CR LF
// read back as LF (pc/dos.h's dos_fopen in "r" and "w").
#pragma once
#include <cstdio>

// A text stream that writes to `fd`, which it takes over (closed with the stream). Each line
// reaches the file in one write at its LF. After its first failed write it takes nothing more
// and is cut back to the last whole write; fclose then fails with that error. nullptr (errno
// set, `fd` closed) when the stream cannot be made.
FILE* dos_text_writer(int fd);
// A text stream that reads the binary stream `raw`, which it takes over. nullptr (errno set,
// `raw` closed) when the stream cannot be made.
FILE* dos_text_reader(FILE* raw);
