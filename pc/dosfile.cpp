// DOS file naming on Linux, as a DOS emulator maps a program's file names onto the host's
// file system, and DOS text mode (LF stored as CR LF) on top of a byte-exact Linux file.
#include "pc/dosfile.h"

#include <dirent.h>
#include <strings.h>
#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <vector>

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

// Text mode: a stream over a binary FILE that stores each LF as CR LF and reads CR LF as LF.
struct TextCookie {
    FILE* raw;
    bool pending_cr;   // reading: a CR at the end of the last chunk, not yet known to precede LF
};

ssize_t text_write(void* cookie, const char* buf, size_t size) {
    auto* c = static_cast<TextCookie*>(cookie);
    for (size_t i = 0; i < size; ++i) {
        if (buf[i] == '\n' && fputc('\r', c->raw) == EOF) return -1;
        if (fputc(static_cast<unsigned char>(buf[i]), c->raw) == EOF) return -1;
    }
    return static_cast<ssize_t>(size);
}

ssize_t text_read(void* cookie, char* buf, size_t size) {
    auto* c = static_cast<TextCookie*>(cookie);
    size_t n = 0;
    while (n < size) {
        int ch = fgetc(c->raw);
        if (c->pending_cr) {
            c->pending_cr = false;
            if (ch != '\n') {
                buf[n++] = '\r';
                if (ch == EOF) break;
                if (n == size) {
                    ungetc(ch, c->raw);
                    break;
                }
            }
        }
        if (ch == EOF) break;
        if (ch == '\r') {
            c->pending_cr = true;
            continue;
        }
        buf[n++] = static_cast<char>(ch);
    }
    if (n == 0 && ferror(c->raw)) return -1;
    return static_cast<ssize_t>(n);
}

int text_close(void* cookie) {
    auto* c = static_cast<TextCookie*>(cookie);
    int r = fclose(c->raw);
    delete c;
    return r == 0 ? 0 : -1;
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
    const char* raw_mode = kind == 'r' ? "rb" : "wb";
    if (kind == 'r') {
        struct stat st;
        if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            errno = EISDIR;
            return nullptr;
        }
    }
    FILE* raw = fopen(path.c_str(), raw_mode);
    if (!raw || binary) return raw;
    auto* cookie = new TextCookie{raw, false};
    cookie_io_functions_t io{};
    if (kind == 'r') {
        io.read = text_read;
    } else {
        io.write = text_write;
    }
    io.close = text_close;
    FILE* text = fopencookie(cookie, kind == 'r' ? "r" : "w", io);
    if (!text) {
        fclose(raw);
        delete cookie;
    }
    return text;
}
