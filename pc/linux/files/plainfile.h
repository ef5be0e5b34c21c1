// Writing only to plain files: what stands at a name instead of one, said for a message, and
// opening one for writing that never goes through a link, never opens a device and never waits
// on a FIFO. The output files and the transcript both write this way.
#pragma once
#include <sys/stat.h>
#include <sys/types.h>

#include <string>

// What stands at a name instead of a plain file ("a directory", "a FIFO (named pipe)", ...);
// nullptr for a plain file.
const char* plainfile_kind(mode_t mode);
// The error number that tells why something that is not a plain file was not opened.
int plainfile_not_a_file_error(mode_t mode);
// Why a symbolic link at `path` is not written through, as the rest of a sentence.
std::string plainfile_link_reason(const std::string& path);

enum class PlainWrite { empty, append };

// Opens the plain file at `path` for writing, created with `mode` when missing, emptied or
// appended to, blocking. The name is looked at first, so that no device is ever opened, and
// what the open gave is looked at again (into *st), so that nothing put there in between is
// written to. The descriptor, or -1 with errno set.
int plainfile_open_for_writing(const std::string& path, PlainWrite how, mode_t mode, struct stat* st);
