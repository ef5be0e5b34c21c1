// Lock files, as programs that talk to serial devices mark one as in use: reading whoever a
// file names, taking one for this process, removing a stale one, and ours again at the end.
#include "pc/linux/lines/lockfile.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <vector>

#include "pc/linux/fdio.h"
#include "pc/linux/shown.h"

namespace {

constexpr size_t LOCK_READ_LIMIT = 128;              // a lock file holds a PID and perhaps a name
constexpr time_t LOCK_WRITE_GRACE_S = 2;             // an empty lock file younger than this is being written

// Whoever a lock file says holds the device.
struct LockOwner {
    enum State { GONE, LIVE, STALE, UNKNOWN } state = GONE;
    pid_t pid = 0;
    std::string why;          // for UNKNOWN: why the owner cannot be told
    dev_t dev = 0;            // the file that was read, so that only it is removed
    ino_t ino = 0;
};

// The lock files this process holds: a file with our PID is ours only if it is one of them.
// Never destroyed, so that a line closed by a static destructor at exit still finds it.
struct HeldLocks {
    std::mutex mutex;
    std::vector<std::string> paths;
};

HeldLocks& held_locks() {
    static HeldLocks* held = new HeldLocks;
    return *held;
}

bool held_here(const std::string& lock) {
    HeldLocks& held = held_locks();
    std::lock_guard<std::mutex> guard(held.mutex);
    return std::find(held.paths.begin(), held.paths.end(), lock) != held.paths.end();
}

void note_held(const std::string& lock, bool now) {
    HeldLocks& held = held_locks();
    std::lock_guard<std::mutex> guard(held.mutex);
    held.paths.erase(std::remove(held.paths.begin(), held.paths.end(), lock), held.paths.end());
    if (now) held.paths.push_back(lock);
}

LockOwner read_lock_owner(const std::string& lock) {
    LockOwner owner;
    // Never follow a link or wait on a FIFO someone left in a directory all may write to.
    const int fd = ::open(lock.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return owner;
        owner.state = LockOwner::UNKNOWN;
        owner.why = std::string(", which cannot be read: ") + std::strerror(errno);
        return owner;
    }
    struct stat st {};
    char text[LOCK_READ_LIMIT];
    ssize_t n = -1;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) n = ::read(fd, text, sizeof text);
    ::close(fd);
    owner.dev = st.st_dev;
    owner.ino = st.st_ino;
    owner.pid = n > 0 ? tty_lock_file_pid(text, size_t(n)) : 0;
    if (owner.pid == 0) {
        // Nothing readable in it: a program may have created it this instant and be writing
        // its PID; anything older is left over.
        const bool young = S_ISREG(st.st_mode) && n >= 0 && std::time(nullptr) - st.st_mtime < LOCK_WRITE_GRACE_S;
        owner.state = young ? LockOwner::UNKNOWN : LockOwner::STALE;
        return owner;
    }
    // Our own PID in a file we do not hold: left by an earlier process that had this PID.
    if (owner.pid == getpid()) {
        owner.state = held_here(lock) ? LockOwner::LIVE : LockOwner::STALE;
    } else {
        owner.state = kill(owner.pid, 0) == 0 || errno == EPERM ? LockOwner::LIVE : LockOwner::STALE;
    }
    return owner;
}

// Removes the lock file at `lock` if it is still the one `owner` was read from. False when it
// cannot be removed.
bool remove_stale_lock(const std::string& lock, const LockOwner& owner) {
    struct stat st {};
    if (lstat(lock.c_str(), &st) != 0) return errno == ENOENT;
    if (st.st_dev != owner.dev || st.st_ino != owner.ino) return true;   // replaced meanwhile: look again
    return unlink(lock.c_str()) == 0 || errno == ENOENT;
}

}  // namespace

pid_t tty_lock_file_pid(const char* text, size_t size) {
    size_t i = 0;
    while (i < size && text[i] == ' ') ++i;
    long long pid = 0;
    size_t digits = 0;
    while (i < size && digits < 10 && text[i] >= '0' && text[i] <= '9') {
        pid = pid * 10 + (text[i++] - '0');
        ++digits;
    }
    const bool ended = i == size || text[i] == '\n' || text[i] == ' ' || text[i] == '\0';
    if (digits > 0 && ended) return pid > 0 && pid <= INT_MAX ? pid_t(pid) : 0;
    if (digits == 0 && size == sizeof(int)) {
        int binary = 0;
        std::memcpy(&binary, text, sizeof binary);
        return binary > 0 ? pid_t(binary) : 0;
    }
    return 0;
}

std::string tty_lock_name(const std::string& path) {
    char* real = realpath(path.c_str(), nullptr);
    const std::string device = real ? real : path;
    std::free(real);
    std::string name = device.rfind("/dev/", 0) == 0 ? device.substr(5) : device.substr(device.rfind('/') + 1);
    std::replace(name.begin(), name.end(), '/', '_');
    if (name.empty()) return "";
    return "LCK.." + name;
}

bool lockfile_take(const std::string& path, const std::string& lock_dir, const std::string& shown,
                   std::string* lock_path, std::string* problem) {
    lock_path->clear();
    const std::string name = tty_lock_name(path);
    if (name.empty() || lock_dir.empty()) return true;
    const std::string lock = lock_dir + "/" + name;
    // A few rounds at most: each one either takes the file, finds its owner alive, or removes a
    // stale one; another program doing the same at the same moment can make one round void.
    for (int round = 0; round < 3; ++round) {
        const int fd = ::open(lock.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd >= 0) {
            char text[16];
            const int size = std::snprintf(text, sizeof text, "%10d\n", int(getpid()));
            fchmod(fd, 0644);   // whatever the umask: every program must be able to read it
            size_t done = 0;
            const bool written = fd_write_all(fd, text, size_t(size), &done) == 0;
            const bool closed = ::close(fd) == 0;
            if (written && closed) {
                *lock_path = lock;
                note_held(lock, true);
            } else {
                unlink(lock.c_str());   // a full disk: no lock file rather than an empty one
            }
            return true;
        }
        // A lock directory we may not write to (an ordinary user where it is root's): the
        // flock alone keeps other programs out, as it does for programs without lock files.
        if (errno != EEXIST) return true;
        const LockOwner owner = read_lock_owner(lock);
        switch (owner.state) {
            case LockOwner::LIVE:
                *problem = shown + " is in use by PID " + std::to_string(owner.pid) + " (lock file " +
                           shown_path(lock) + ")";
                return false;
            case LockOwner::UNKNOWN:
                *problem = shown + " is in use by another program (lock file " + shown_path(lock) + owner.why + ")";
                return false;
            case LockOwner::STALE:
                if (!remove_stale_lock(lock, owner)) return true;   // not ours to remove: the flock alone
                break;
            case LockOwner::GONE:
                break;
        }
    }
    return true;
}

void lockfile_drop(std::string* lock_path) {
    if (lock_path->empty()) return;
    // Only while it still holds our PID: a program that found it stale may have put its own there.
    if (read_lock_owner(*lock_path).pid == getpid()) unlink(lock_path->c_str());
    note_held(*lock_path, false);
    lock_path->clear();
}
