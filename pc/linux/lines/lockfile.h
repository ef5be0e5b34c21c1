// Lock files, as programs that talk to serial devices mark one as in use: one file per device
// in a lock directory, holding the PID of the process that has it.
#pragma once
#include <sys/types.h>

#include <cstddef>
#include <string>

// Where programs that talk to serial devices mark one as in use (a lock file per device).
constexpr const char* TTY_LOCK_DIR = "/var/lock";
// The lock file's name for the device at `path`, as other serial programs name it: "LCK.." and
// the device's path under /dev/ with each '/' written as '_' (/dev/ttyUSB0: LCK..ttyUSB0,
// /dev/pts/3: LCK..pts_3). A symbolic link is followed to the device first; a device outside
// /dev/ gives its own name. Empty when the name would be no file name.
std::string tty_lock_name(const std::string& path);
// The PID the first `size` bytes of a lock file name (1 to INT_MAX), or 0 when they name none.
// Serial programs write it as ten ASCII characters ("%10d\n", some with their name and user
// after it), old ones as a binary int.
pid_t tty_lock_file_pid(const char* text, size_t size);

// Marks the device at `path` as ours with a lock file in `lock_dir` holding our PID. True with
// the file's path in *lock_path, or with it empty where no file could be made (a lock directory
// we may not write to, no lock name: the flock alone keeps others out); a stale file (its
// process gone) is removed first. False, with the sentence in *problem ("SHOWN is in use by PID
// N (lock file ...)"), when a live process holds the device.
bool lockfile_take(const std::string& path, const std::string& lock_dir, const std::string& shown,
                   std::string* lock_path, std::string* problem);
// Removes the lock file at *lock_path while it still holds our PID (a program that found it
// stale may have put its own there), and empties *lock_path. Nothing when it is empty.
void lockfile_drop(std::string* lock_path);
