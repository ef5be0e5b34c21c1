// Plain files only: the checks both writers of files make, in one place.
#include "pc/linux/files/plainfile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

// Sorts file modes into plain files and everything else, and opens only the former for writing.
// The open checks the mode by name and again by descriptor, and both checks take their errno from
// the same mapping.
const char* plainfile_kind(mode_t mode) {
    if (S_ISREG(mode)) return nullptr;
    if (S_ISDIR(mode)) return "a directory";
    if (S_ISLNK(mode)) return "a symbolic link";
    if (S_ISFIFO(mode)) return "a FIFO (named pipe)";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISSOCK(mode)) return "a socket";
    return "not a plain file";
}

// ELOOP is also what open() gives for a link under O_NOFOLLOW, so both paths report a link alike.
int plainfile_not_a_file_error(mode_t mode) { return S_ISDIR(mode) ? EISDIR : S_ISLNK(mode) ? ELOOP : EINVAL; }

std::string plainfile_link_reason(const std::string& path) {
    struct stat target;
    std::string why = "it is a symbolic link";
    // stat() follows the link, so it fails for a dangling one.
    if (stat(path.c_str(), &target) != 0) why += " to nothing";
    why += ", and Varnox never writes through a link";
    return why;
}

int plainfile_open_for_writing(const std::string& path, PlainWrite how, mode_t mode, struct stat* st) {
    // A failed lstat() falls through: a missing name is created by O_CREAT below.
    if (lstat(path.c_str(), st) == 0 && !S_ISREG(st->st_mode)) {
        errno = plainfile_not_a_file_error(st->st_mode);
        return -1;
    }
    const int append = how == PlainWrite::append ? O_APPEND : 0;
    // No O_TRUNC: emptying waits until fstat() has shown a plain file. O_NONBLOCK keeps a FIFO
    // without a reader from stalling the open.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | append | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, mode);
    if (fd < 0) return -1;
    int error = 0;
    if (fstat(fd, st) != 0) {
        error = errno;
    } else if (!S_ISREG(st->st_mode)) {
        error = plainfile_not_a_file_error(st->st_mode);
    } else if (how == PlainWrite::empty && ftruncate(fd, 0) != 0) {
        error = errno;
    } else if (fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
        error = errno;
    }
    if (error != 0) {
        ::close(fd);
        // Set after close(), which may change errno.
        errno = error;
        return -1;
    }
    return fd;
}
