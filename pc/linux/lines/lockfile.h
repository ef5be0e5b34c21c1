// Lock files, as programs that talk to serial devices mark one as in use: one file per name of
// the device in a lock directory, holding the PID of the process that has it.
#pragma once
#include <sys/types.h>

#include <cstddef>
#include <string>
#include <vector>

// Where programs that talk to serial devices mark one as in use (a lock file per device).
constexpr const char* TTY_LOCK_DIR = "/var/lock";
// Where the system names its devices, and where the other names of a device are looked for.
constexpr const char* TTY_DEV_DIR = "/dev";

// The names the device at `path` goes by: the device a symbolic link leads to first (the path
// itself when it leads nowhere), the path as given, then every other name under `dev_dir` that
// is the same character device (links, such as udev's serial/by-id and by-path ones, and other
// nodes), as tty_links_to finds them.
std::vector<std::string> tty_device_names(const std::string& path, const std::string& dev_dir = TTY_DEV_DIR);
// The links and character device nodes under `dir` that are the character device `rdev`, by a
// walk of its folders a few deep that looks at a bounded number of entries. Folders that hold no
// other names of ttys are left out (the ptys' own folder among them), and so is a link into
// /proc (the standard streams, the descriptor folder).
std::vector<std::string> tty_links_to(dev_t rdev, const std::string& dir);
// The lock file names other serial programs would give a device they were given as any one of
// `paths`, each "LCK.." and either the path under /dev/ with each '/' written as '_'
// (/dev/pts/3: LCK..pts_3, /dev/serial/by-id/usb-X: LCK..serial_by-id_usb-X) or the path's last
// component (LCK..3, LCK..usb-X; a path outside /dev/ gives only this one). Each name once, in
// the order of `paths`; a name longer than `name_max` bytes, or of no file (a path ending in
// '/', ".", ".."), is left out.
std::vector<std::string> tty_lock_names(const std::vector<std::string>& paths, size_t name_max = 255);
// The PID the first `size` bytes of a lock file name (1 to INT_MAX), or 0 when they name none.
// Serial programs write it right-aligned in ten columns and a newline ("%10d\n", some with
// their name and user after it), old ones as a binary int.
pid_t tty_lock_file_pid(const char* text, size_t size);

// Marks the device at `path` as ours with a lock file of our PID in `lock_dir` under each of
// its lock names (tty_lock_names of tty_device_names), made with O_EXCL, readable by all. True
// with the files made in *lock_paths; a name whose file cannot be made (a lock directory we
// may not write to) is gone without, and the flock alone keeps others out. A stale file (its
// process gone) is removed first, and a line in *notes says so ("removed the stale lock FILE of
// PID N"), or says that it cannot be removed. False, with none of ours kept and the sentence in
// *problem ("SHOWN is in use by PID N (lock file ...)"), when a live process holds any of the
// names.
bool lockfile_take(const std::string& path, const std::string& lock_dir, const std::string& shown,
                   std::vector<std::string>* lock_paths, std::vector<std::string>* notes, std::string* problem);
// Whether a live process other than this one with a lock file of any name in `lock_dir` has the
// tty `rdev` open, as far as its /proc/PID/fd may be read (another user's may not be, but by
// root): a program given a name of the device that no rule gives us (a link outside /dev/).
// True with the sentence in *problem ("SHOWN is in use by PID N (lock file ...)"). Only for a
// tty: every process has a device such as /dev/null open.
bool lockfile_held_open(const std::string& lock_dir, dev_t rdev, const std::string& shown, std::string* problem);
// Removes each lock file in *lock_paths while it still holds our PID (a program that found it
// stale may have put its own there), and empties *lock_paths.
void lockfile_drop(std::vector<std::string>* lock_paths);
