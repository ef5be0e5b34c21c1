// DOS text mode over a byte-exact Linux file: every LF written is stored as CR LF and CR LF
// read back as LF (pc/dos.h's dos_fopen in "r" and "w").
#pragma once
#include <cstdio>

// A text stream that writes to `fd`, which it takes over (closed with the stream). Each line
// reaches the file at its LF, in one write when it is shorter than the stream's buffer (BUFSIZ
// bytes; a longer one in buffer-sized parts). After its first failed write it takes nothing more
// and is cut back to the last whole write; fclose then fails with that error. nullptr (errno
// set, `fd` closed) when the stream cannot be made.
FILE* dos_text_writer(int fd);
// A text stream that reads the binary stream `raw`, which it takes over. nullptr (errno set,
// `raw` closed) when the stream cannot be made.
FILE* dos_text_reader(FILE* raw);
