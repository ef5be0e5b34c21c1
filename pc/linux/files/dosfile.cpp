// DOS file naming on Linux, as a DOS emulator maps a program's file names onto the host's
// file system; DOS text mode on top of the byte-exact file is pc/linux/dostext.cpp.
#include "pc/dos.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>
#include <strings.h>
#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <vector>

#include "pc/linux/files/dostext.h"
#include "pc/linux/files/plainfile.h"
#include "pc/machine.h"

namespace {

bool exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// The entry of `dir` whose name equals `name` ignoring case; `name` itself when none does.
std::string match_component(const std::string& dir, const std::string& name) {
    if (name == "." || name == "..") return name;
    std::string direct = dir.empty() ? name : dir + "/" + name;
    if (exists(direct)) return name;
    DIR* d = opendir(dir.empty() ? "." : dir.c_str());
    if (!d) return name;
    std::string found = name;
    while (dirent* e = readdir(d)) {
        if (strcasecmp(e->d_name, name.c_str()) == 0) {
            found = e->d_name;
            break;
        }
    }
    closedir(d);
    return found;
}

// Opens a plain file for reading, following a link; never opens a device, never waits.
int open_for_reading(const std::string& path) {
    struct stat st;
    if (stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
        errno = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
        return -1;
    }
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return -1;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        const int error = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
        ::close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

}  // namespace

int dos_map_name(const char* dos_name, std::string* host_path, std::string* reason) {
    std::string name = dos_name ? dos_name : "";
    if (name.empty()) {
        if (reason) *reason = "the name is empty";
        return 0;
    }
    if (name.size() >= 2 && name[1] == ':' && std::isalpha(static_cast<unsigned char>(name[0]))) {
        if (reason) *reason = "it has a drive prefix (" + name.substr(0, 2) + "), and drives have no meaning here";
        return 0;
    }
    std::vector<std::string> parts;
    std::string part;
    for (char ch : name) {
        if (ch == '\\' || ch == '/') {
            parts.push_back(part);
            part.clear();
        } else {
            part += ch;
        }
    }
    parts.push_back(part);
    if (parts.back().empty()) {
        if (reason) *reason = "it names a directory, not a file";
        return 0;
    }
    std::string path;
    size_t first = 0;
    if (parts[0].empty()) {   // a leading separator: from the root
        path = "/";
        first = 1;
    }
    for (size_t i = first; i < parts.size(); ++i) {
        if (parts[i].empty()) continue;   // doubled separators
        std::string dir = path == "/" ? "/" : path;
        std::string comp = match_component(dir, parts[i]);
        if (path.empty()) {
            path = comp;
        } else if (path == "/") {
            path += comp;
        } else {
            path += "/" + comp;
        }
    }
    *host_path = path;
    return 1;
}

FILE* dos_fopen(const char* dos_name, const char* mode) {
    std::string path;
    if (!dos_map_name(dos_name, &path, nullptr)) {
        errno = ENOENT;
        return nullptr;
    }
    std::string m = mode ? mode : "";
    bool binary = m.find('b') != std::string::npos;
    char kind = m.empty() ? '\0' : m[0];
    if (kind != 'r' && kind != 'w') {
        errno = EINVAL;
        return nullptr;
    }
    struct stat st;
    const int fd = kind == 'r' ? open_for_reading(path) : plainfile_open_for_writing(path, PlainWrite::empty, 0666, &st);
    if (fd < 0) return nullptr;
    if (kind == 'w' && !binary) return dos_text_writer(fd);
    FILE* raw = fdopen(fd, kind == 'r' ? "rb" : "wb");
    if (!raw) {
        const int error = errno;
        ::close(fd);
        errno = error;
        return nullptr;
    }
    return binary ? raw : dos_text_reader(raw);
}

int dos_fclose(FILE* file) {
    errno = 0;
    if (fclose(file) == 0) return 0;
    return errno != 0 ? errno : EIO;
}

int dos_can_create(const char* dos_name, std::string* why) {
    std::string path, reason;
    if (!dos_map_name(dos_name, &path, &reason)) {
        *why = reason;
        return 0;
    }
    struct stat st;
    if (lstat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) {
            *why = "a directory of that name is in the way";
            return 0;
        }
        if (S_ISLNK(st.st_mode)) {
            *why = plainfile_link_reason(path);
            return 0;
        }
        if (const char* kind = plainfile_kind(st.st_mode)) {
            *why = std::string("it is ") + kind + ", not a plain file";
            return 0;
        }
        if (access(path.c_str(), W_OK) != 0) {
            *why = std::string("the file there cannot be replaced (") + std::strerror(errno) + ")";
            return 0;
        }
        return 1;
    }
    if (errno != ENOENT) {
        *why = std::strerror(errno);
        return 0;
    }
    std::string dir = ".";
    size_t slash = path.rfind('/');
    if (slash != std::string::npos) dir = slash == 0 ? "/" : path.substr(0, slash);
    if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        *why = "the directory " + dir + " does not exist";
        return 0;
    }
    if (access(dir.c_str(), W_OK | X_OK) != 0) {
        *why = "the directory " + dir + " is not writable (" + std::strerror(errno) + ")";
        return 0;
    }
    return 1;
}

long dos_file_size(const char* dos_name) {
    std::string path;
    struct stat st;
    if (!dos_map_name(dos_name, &path, nullptr) || lstat(path.c_str(), &st) != 0) return -1;
    return static_cast<long>(st.st_size);
}

DosReadResult dos_read_start(const char* dos_name, void* buffer, size_t size, size_t* got, std::string* why) {
    *got = 0;
    std::string path, reason;
    if (!dos_map_name(dos_name, &path, &reason)) {
        *why = reason;
        return DOS_READ_FAILED;
    }
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return DOS_READ_MISSING;
        *why = std::strerror(errno);
        return DOS_READ_FAILED;
    }
    if (const char* kind = plainfile_kind(st.st_mode)) {
        *why = std::string("it is ") + kind + ", not a file";
        return DOS_READ_FAILED;
    }
    const int fd = open_for_reading(path);
    if (fd < 0) {
        if (errno == ENOENT) return DOS_READ_MISSING;
        *why = errno == EINVAL || errno == EISDIR ? "it is not a plain file" : std::strerror(errno);
        return DOS_READ_FAILED;
    }
    auto* bytes = static_cast<unsigned char*>(buffer);
    while (*got < size) {
        ssize_t n = ::read(fd, bytes + *got, size - *got);
        if (n > 0) {
            *got += static_cast<size_t>(n);
            continue;
        }
        if (n == 0) break;
        if (errno == EINTR) {
            // A signal with a handler (the display's Ctrl-Z or resize): read on. Stop signals
            // are blocked and read by the halt; one noted before ends the run here.
            pc_check_abort();
            continue;
        }
        *why = std::strerror(errno);
        ::close(fd);
        return DOS_READ_FAILED;
    }
    ::close(fd);
    return DOS_READ_OK;
}
