// The virtual PC's DOS files, as the program uses them: opens files by DOS names ('\' or '/'
// separate directories, existing components matched case-insensitively) in DOS text or binary
// mode, and answers the questions a DOS program asks about its files (can this one be created,
// how big is that one) without the program having to know anything of the host's file system.
// On Linux in pc/linux/dosfile.cpp.
#pragma once
#include <cstddef>
#include <cstdio>
#include <string>

// Maps a DOS name to a host path. Returns 0 (and a reason) for a name with a drive prefix
// or one that cannot be mapped; 1 with the path otherwise. The final component keeps its
// spelling unless a file of that name (in any case) already exists.
int dos_map_name(const char* dos_name, std::string* host_path, std::string* reason);

// fopen with DOS modes: "r", "w", "rb", "wb". In text mode every LF written is stored as CR LF
// and CR LF read back as LF; binary mode stores bytes unchanged. "w" replaces an existing
// file. nullptr (errno set) when it cannot be opened.
// Only plain files are opened: a directory gives EISDIR; for writing, a symbolic link is
// never followed (ELOOP), and a FIFO, device or socket is refused (ENXIO when nothing reads a
// FIFO, EINVAL otherwise) without the open ever waiting. For reading a link is followed, but
// what it leads to must be a plain file as well.
// A text-mode file opened for writing is written through at every line end: each line reaches
// the file as soon as its LF is written, in one write when it is shorter than the stream's
// buffer (BUFSIZ bytes; a longer one in buffer-sized parts), so a process killed at any moment
// loses at most the line it was writing. After its first failed write such a file takes nothing
// more; it is cut back to the last whole write, so it always ends where a write ended.
FILE* dos_fopen(const char* dos_name, const char* mode);
// Closes a file from dos_fopen. 0 when everything written reached the file; otherwise the
// system's error number of the first failure (a write, or the close itself).
int dos_fclose(FILE* file);

// Whether `dos_name` can be created, or replaced if it is there, as a plain file. 1 when it
// can; otherwise 0 with the reason as a sentence part for the user in *why ("it is a symbolic
// link", "the directory X does not exist", ...). Creates and changes nothing.
int dos_can_create(const char* dos_name, std::string* why);

// The size in bytes of the DOS file `dos_name`, or -1 when there is no such file.
long dos_file_size(const char* dos_name);

enum DosReadResult { DOS_READ_OK, DOS_READ_MISSING, DOS_READ_FAILED };
// Reads up to `size` bytes from the start of the DOS file `dos_name` in binary mode, without
// ever waiting on something that is not a plain file. DOS_READ_OK with the count in *got;
// DOS_READ_MISSING when there is no such file; DOS_READ_FAILED with the reason in *why: what
// the name is instead of a plain file ("it is a FIFO (named pipe), not a file"), or the
// system's reason. Stop signals never interrupt the read (they are blocked and read by the
// halt); one noted before the read was interrupted by another signal stops the run there.
DosReadResult dos_read_start(const char* dos_name, void* buffer, size_t size, size_t* got, std::string* why);
