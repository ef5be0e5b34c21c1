// Lock files, as programs that talk to serial devices mark one as in use: the names a device
// goes by, reading whoever a file names, taking ours under every name, removing stale ones, and
// ours again at the end.
#include "pc/linux/lines/lockfile.h"

#include <dirent.h>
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

#include "pc/linux/common/fdio.h"
#include "pc/linux/common/shown.h"

namespace {

constexpr size_t LOCK_READ_LIMIT = 128;              // a lock file holds a PID and perhaps a name
constexpr size_t LOCK_DIR_SCAN_LIMIT = 4096;         // lock directory entries looked at for a holder
constexpr size_t PROC_FD_LIMIT = 4096;               // descriptors of one process looked at
constexpr size_t DEV_SCAN_LIMIT = 8192;              // entries under /dev/ looked at for other names
constexpr int DEV_SCAN_DEPTH = 4;                    // folders read down to /dev/A/B/C (udev's: /dev/serial/by-id)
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

// What became of a stale lock file we meant to remove.
enum class Removal { REMOVED, CHANGED, FAILED };

// Removes the lock file at `lock` if it is still the one `owner` was read from: CHANGED when
// another file took its place meanwhile (look again), FAILED with the reason in *err.
Removal remove_stale_lock(const std::string& lock, const LockOwner& owner, int* err) {
    struct stat st {};
    if (lstat(lock.c_str(), &st) != 0) return errno == ENOENT ? Removal::CHANGED : (*err = errno, Removal::FAILED);
    if (st.st_dev != owner.dev || st.st_ino != owner.ino) return Removal::CHANGED;
    if (unlink(lock.c_str()) == 0) return Removal::REMOVED;
    if (errno == ENOENT) return Removal::CHANGED;
    *err = errno;
    return Removal::FAILED;
}

// The last component of `path`.
std::string last_component(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// Folders of /dev/ that hold no other names of ttys: the ptys themselves (a pty's own name is
// known already), and folders of many entries of other kinds.
bool folder_without_tty_names(const std::string& name) {
    static const char* const FOLDERS[] = {"pts", "shm", "mqueue", "hugepages", "disk", "block",
                                          "bus", "char", "input", "snd", "dri", "mapper"};
    for (const char* f : FOLDERS)
        if (name == f) return true;
    return false;
}

// Whether process `pid` has the character device `rdev` open, as its /proc/PID/fd shows (false
// where that may not be read: another user's process).
bool process_has_device(pid_t pid, dev_t rdev) {
    const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    DIR* dir = opendir(fds.c_str());
    if (dir == nullptr) return false;
    bool found = false;
    size_t looked = 0;
    while (const dirent* e = readdir(dir)) {
        if (found || ++looked > PROC_FD_LIMIT) break;
        if (e->d_name[0] == '.') continue;
        // Only a descriptor of a file can be a device: sockets, pipes and the like are not stat'ed.
        char target[PATH_MAX];
        const ssize_t n = readlinkat(dirfd(dir), e->d_name, target, sizeof target - 1);
        if (n <= 0 || target[0] != '/') continue;
        struct stat st {};
        found = fstatat(dirfd(dir), e->d_name, &st, 0) == 0 && S_ISCHR(st.st_mode) && st.st_rdev == rdev;
    }
    closedir(dir);
    return found;
}

// How the try for one lock name ended.
enum class Take { TAKEN, WITHOUT, REFUSED };

// Makes our lock file at `lock`, removing a stale one first (told in *notes). WITHOUT: no file
// could be made there, and the run goes on without it; REFUSED: a live process holds it.
Take take_one(const std::string& lock, const std::string& shown, std::vector<std::string>* notes,
              std::string* problem) {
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
            if (!written || !closed) {
                unlink(lock.c_str());   // a full disk: no lock file rather than an empty one
                return Take::WITHOUT;
            }
            note_held(lock, true);
            return Take::TAKEN;
        }
        // A lock directory we may not write to (an ordinary user where it is root's) still
        // shows who holds the device; only a file that is there and can be read counts then.
        const bool exists = errno == EEXIST;
        const LockOwner owner = read_lock_owner(lock);
        if (!exists && !owner.why.empty()) return Take::WITHOUT;
        switch (owner.state) {
            case LockOwner::LIVE:
                *problem = shown + " is in use by PID " + std::to_string(owner.pid) + " (lock file " +
                           shown_path(lock) + ")";
                return Take::REFUSED;
            case LockOwner::UNKNOWN:
                *problem = shown + " is in use by another program (lock file " + shown_path(lock) + owner.why + ")";
                return Take::REFUSED;
            case LockOwner::STALE: {
                int err = 0;
                const Removal removal = remove_stale_lock(lock, owner, &err);
                if (removal == Removal::FAILED) {
                    // Another user's, in a directory where only the owner may remove a file: a
                    // program that finds it stale takes the device without seeing ours.
                    notes->push_back("cannot remove the stale lock " + shown_path(lock) + " (" + std::strerror(err) +
                                     "): other programs may not see this run's lock");
                    return Take::WITHOUT;
                }
                if (removal == Removal::REMOVED) {
                    notes->push_back("removed the stale lock " + shown_path(lock) +
                                     (owner.pid > 0 ? " of PID " + std::to_string(owner.pid) : ", which names no process"));
                }
                break;
            }
            case LockOwner::GONE:
                if (!exists) return Take::WITHOUT;   // the flock alone keeps other programs out
                break;
        }
    }
    return Take::WITHOUT;
}

}  // namespace

pid_t tty_lock_file_pid(const char* text, size_t size) {
    // Four bytes ending in a NUL are a binary int: a PID is below 2^22, so its top byte is 0,
    // while its low ones may look like digits or a text's end ("2c\0\0" is 25394).
    if (size == sizeof(int) && text[sizeof(int) - 1] == '\0') {
        int binary = 0;
        std::memcpy(&binary, text, sizeof binary);
        return binary > 0 ? pid_t(binary) : 0;
    }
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
    return 0;
}

std::vector<std::string> tty_links_to(dev_t rdev, const std::string& dir) {
    std::vector<std::string> found;
    struct Folder {
        std::string path;
        int depth;
    };
    std::vector<Folder> folders = {{dir, 0}};
    size_t looked = 0;
    while (!folders.empty() && looked < DEV_SCAN_LIMIT) {
        const Folder folder = folders.back();
        folders.pop_back();
        DIR* d = opendir(folder.path.c_str());
        if (d == nullptr) continue;
        while (const dirent* e = readdir(d)) {
            if (++looked > DEV_SCAN_LIMIT) break;
            const std::string name = e->d_name;
            if (name == "." || name == "..") continue;
            const std::string path = folder.path + "/" + name;
            struct stat st {};
            if (fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
            if (S_ISDIR(st.st_mode)) {
                if (folder.depth + 1 < DEV_SCAN_DEPTH && !(folder.depth == 0 && folder_without_tty_names(name)))
                    folders.push_back({path, folder.depth + 1});
                continue;
            }
            if (S_ISLNK(st.st_mode)) {
                char target[PATH_MAX];
                const ssize_t n = readlinkat(dirfd(d), e->d_name, target, sizeof target - 1);
                if (n <= 0) continue;
                target[n] = '\0';
                if (std::strncmp(target, "/proc/", 6) == 0) continue;
                if (fstatat(dirfd(d), e->d_name, &st, 0) != 0) continue;   // where it leads
            }
            if (S_ISCHR(st.st_mode) && st.st_rdev == rdev) found.push_back(path);
        }
        closedir(d);
    }
    std::sort(found.begin(), found.end());
    return found;
}

std::vector<std::string> tty_device_names(const std::string& path, const std::string& dev_dir) {
    std::vector<std::string> names;
    char* real = realpath(path.c_str(), nullptr);
    names.push_back(real ? real : path);
    std::free(real);
    names.push_back(path);
    struct stat st {};
    if (stat(path.c_str(), &st) == 0 && S_ISCHR(st.st_mode)) {
        for (const std::string& link : tty_links_to(st.st_rdev, dev_dir)) names.push_back(link);
    }
    return names;
}

std::vector<std::string> tty_lock_names(const std::vector<std::string>& paths, size_t name_max) {
    std::vector<std::string> names;
    auto add = [&](std::string name) {
        if (name.empty() || name == "." || name == "..") return;
        name = "LCK.." + name;
        if (name.size() > name_max || std::find(names.begin(), names.end(), name) != names.end()) return;
        names.push_back(name);
    };
    for (const std::string& path : paths) {
        if (path.empty() || path.back() == '/') continue;   // a folder's name, not a device's
        if (path.rfind("/dev/", 0) == 0) {
            std::string under = path.substr(5);
            std::replace(under.begin(), under.end(), '/', '_');
            add(under);
        }
        add(last_component(path));
    }
    return names;
}

bool lockfile_take(const std::string& path, const std::string& lock_dir, const std::string& shown,
                   std::vector<std::string>* lock_paths, std::vector<std::string>* notes, std::string* problem) {
    lock_paths->clear();
    if (lock_dir.empty()) return true;
    const long name_max = pathconf(lock_dir.c_str(), _PC_NAME_MAX);
    const std::vector<std::string> names =
        tty_lock_names(tty_device_names(path), name_max > 0 ? size_t(name_max) : size_t(NAME_MAX));
    for (const std::string& name : names) {
        const std::string lock = lock_dir + "/" + name;
        const Take took = take_one(lock, shown, notes, problem);
        if (took == Take::REFUSED) {
            lockfile_drop(lock_paths);
            return false;
        }
        if (took == Take::TAKEN) lock_paths->push_back(lock);
    }
    return true;
}

bool lockfile_held_open(const std::string& lock_dir, dev_t rdev, const std::string& shown, std::string* problem) {
    DIR* dir = opendir(lock_dir.c_str());
    if (dir == nullptr) return false;
    bool held = false;
    size_t looked = 0;
    while (const dirent* e = readdir(dir)) {
        if (held || ++looked > LOCK_DIR_SCAN_LIMIT) break;
        if (std::strncmp(e->d_name, "LCK..", 5) != 0) continue;
        const std::string lock = lock_dir + "/" + e->d_name;
        const LockOwner owner = read_lock_owner(lock);
        if (owner.state != LockOwner::LIVE || owner.pid == getpid() || !process_has_device(owner.pid, rdev)) continue;
        *problem = shown + " is in use by PID " + std::to_string(owner.pid) + " (lock file " + shown_path(lock) + ")";
        held = true;
    }
    closedir(dir);
    return held;
}

void lockfile_drop(std::vector<std::string>* lock_paths) {
    for (const std::string& lock : *lock_paths) {
        // Only while it still holds our PID: a program that found it stale may have put its own there.
        if (read_lock_owner(lock).pid == getpid()) unlink(lock.c_str());
        note_held(lock, false);
    }
    lock_paths->clear();
}
