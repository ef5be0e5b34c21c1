// DOS text mode over a byte-exact Linux file, as stdio streams (fopencookie): LF written is
// stored as CR LF, each chunk the stream hands over in one write; CR LF read back is LF.
#include "pc/linux/files/dostext.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "pc/linux/common/fdio.h"

namespace {

// Text mode, reading: a stream over a binary FILE that reads CR LF as LF.
struct TextReader {
    FILE* raw;
    bool pending_cr;   // a CR at the end of the last chunk, not yet known to precede LF
};

// Text mode, writing: each chunk the stream hands over (with line buffering, one line, or a
// buffer's worth of a longer one) is stored with LF as CR LF in one write. The first failure is
// kept: the file is cut back to the end of the last whole write and takes nothing more, so what
// it holds is always a run of complete writes and never has a hole in it.
struct TextWriter {
    int fd = -1;
    off_t kept = 0;    // bytes of the file written whole
    int error = 0;     // the first failure, 0 while there is none
    std::string out;   // the chunk as stored, reused from write to write
};

ssize_t text_write(void* cookie, const char* buf, size_t size) {
    auto* w = static_cast<TextWriter*>(cookie);
    if (w->error != 0) {
        errno = w->error;
        return -1;
    }
    std::string& out = w->out;
    out.clear();
    const char* end = buf + size;
    for (const char* p = buf; p < end;) {
        const char* lf = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
        if (lf == nullptr) {
            out.append(p, end);
            break;
        }
        out.append(p, lf);
        out += "\r\n";
        p = lf + 1;
    }
    size_t done = 0;
    if (const int error = fd_write_all(w->fd, out.data(), out.size(), &done)) {
        w->error = error;
        // A part of the chunk may have gone in before the failure: take it out again. Should
        // that fail too, the file keeps the part, and its size on disk still tells what it holds.
        if (done > 0) fd_cut(w->fd, w->kept);
        errno = w->error;
        return -1;
    }
    w->kept += static_cast<off_t>(done);
    return static_cast<ssize_t>(size);
}

int text_write_close(void* cookie) {
    auto* w = static_cast<TextWriter*>(cookie);
    if (::close(w->fd) != 0 && w->error == 0) w->error = errno;
    const int error = w->error;
    delete w;
    if (error == 0) return 0;
    errno = error;
    return -1;
}

ssize_t text_read(void* cookie, char* buf, size_t size) {
    auto* c = static_cast<TextReader*>(cookie);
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

int text_read_close(void* cookie) {
    auto* c = static_cast<TextReader*>(cookie);
    int r = fclose(c->raw);
    delete c;
    return r == 0 ? 0 : -1;
}

}  // namespace

FILE* dos_text_writer(int fd) {
    auto* writer = new TextWriter;
    writer->fd = fd;
    cookie_io_functions_t io{};
    io.write = text_write;
    io.close = text_write_close;
    FILE* text = fopencookie(writer, "w", io);
    if (!text) {
        const int error = errno;
        ::close(fd);
        delete writer;
        errno = error;
        return nullptr;
    }
    // Written through at every line end.
    setvbuf(text, nullptr, _IOLBF, BUFSIZ);
    return text;
}

FILE* dos_text_reader(FILE* raw) {
    auto* reader = new TextReader{raw, false};
    cookie_io_functions_t io{};
    io.read = text_read;
    io.close = text_read_close;
    FILE* text = fopencookie(reader, "r", io);
    if (!text) {
        const int error = errno;
        fclose(raw);
        delete reader;
        errno = error;
    }
    return text;
}
