/* The floor for run_bench.py: the same harvest as bench/pexpect_harvest.py, with the same host,
 * the same four files, done by the least a program can do for it. It looks at the line as
 * Varnox's machine does (pc/schedule.h: while bytes keep coming, every 16 ms and once more
 * half-way, never two of these closer than 8 ms; once a look found nothing or a command was
 * sent, as soon as the line is readable, such a look counting as one on the interval), takes
 * everything there at each look, and writes each file one write per line end,
 * all of them once the conversation is over, so that no answer to the host waits for a file.
 * No emulation, no screen: what is left of the CPU a harvest costs is the I/O itself.
 *
 * usage: floor_receiver DEVICE BASE     (files written in the current directory)
 */
#define _GNU_SOURCE
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#define LOOK_NS 16000000L
#define HALF_WAY_NS (LOOK_NS / 2)

static int line = -1;
static unsigned char buf[1 << 22];   /* far more than a harvest brings */
static size_t len = 0;            /* bytes in buf not yet consumed */
static int waiting = 1;           /* the last look found nothing, or a command went out: look when readable */
static long long next_look = 0;   /* the next look on the interval */
static long long half_way = -1;   /* the look half-way, while one is still to come (else -1) */

static void die(const char *what) {
    perror(what);
    exit(1);
}

static long long now_ns(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (long long)t.tv_sec * 1000000000LL + t.tv_nsec;
}

/* One look at the line: waits as the schedule says, then takes what is there. */
static void look(void) {
    if (len == sizeof buf) die("buffer full");
    int on_interval = 1;
    if (waiting) {
        struct pollfd p = {line, POLLIN, 0};
        struct timespec t = {60, 0};
        if (ppoll(&p, 1, &t, NULL) <= 0) die("no answer in 60 s");
    } else {
        const long long at = half_way >= 0 ? half_way : next_look;
        on_interval = half_way < 0;
        struct timespec t = {(time_t)(at / 1000000000LL), (long)(at % 1000000000LL)};
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &t, NULL) != 0) {
        }
    }
    const long long now = now_ns();
    if (now >= next_look) on_interval = 1;
    ssize_t n = read(line, buf + len, sizeof buf - len);
    if (n < 0) n = 0;
    len += (size_t)n;
    waiting = n == 0;
    if (on_interval) {
        next_look = now + LOOK_NS;
        half_way = n > 0 ? now + HALF_WAY_NS : -1;
    } else {
        half_way = -1;
        if (next_look < now + HALF_WAY_NS) next_look = now + HALF_WAY_NS;
    }
}

static void consume(size_t n) {
    memmove(buf, buf + n, len - n);
    len -= n;
}

static void send_bytes(const void *data, size_t n) {
    if (write(line, data, n) != (ssize_t)n) die("write");
    waiting = 1;
}

static void flush_line(void) {
    len = 0;
    for (;;) {
        ssize_t n = read(line, buf, sizeof buf);
        if (n <= 0) break;
    }
}

static int is_letter(unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

/* The end of the escape sequence starting at i (just past its letter), or 0 when incomplete. */
static size_t escape_end(size_t i) {
    for (size_t j = i + 1; j < len; j++)
        if (is_letter(buf[j])) return j + 1;
    return 0;
}

/* Reads until `byte` has come `count` times outside escape sequences; drops all of it. */
static void wait_for(unsigned char byte, int count) {
    size_t i = 0;
    for (;;) {
        while (i < len) {
            if (buf[i] == 0x1b) {
                size_t e = escape_end(i);
                if (e == 0) break;
                i = e;
            } else if (buf[i++] == byte && --count == 0) {
                consume(i);
                return;
            }
        }
        look();
    }
}

/* The raw bytes before the next `stop`, which is consumed. */
static size_t read_until(unsigned char stop, unsigned char *out) {
    size_t from = 0;
    for (;;) {
        unsigned char *at = memchr(buf + from, stop, len - from);
        from = len;
        if (at) {
            size_t n = (size_t)(at - buf);
            memcpy(out, buf, n);
            consume(n + 1);
            return n;
        }
        look();
    }
}

/* Whether a pause prompt ("[Pause]", spaces and escapes allowed between its letters) starts at
 * i: 1 with its end in *end, 0 when none does, -1 when more bytes are needed to know. */
static int pause_at(size_t i, size_t *end) {
    static const char word[] = "[Pause]";
    if (buf[i] != '[') return 0;
    size_t j = i + 1;
    for (const char *w = word + 1; *w; w++) {
        for (;;) {
            if (j >= len) return -1;
            if (buf[j] == ' ') {
                j++;
            } else if (buf[j] == 0x1b) {
                size_t e = escape_end(j);
                if (e == 0) return -1;
                j = e;
            } else {
                break;
            }
        }
        if (buf[j] != (unsigned char)*w) return 0;
        j++;
    }
    *end = j;
    return 1;
}

/* What `n` raw bytes come to once escapes and 0xFF (and, where pauses are answered,
 * backspaces) are taken out, appended to out. */
static size_t delivered(const unsigned char *raw, size_t n, int paused, unsigned char *out) {
    size_t k = 0;
    for (size_t i = 0; i < n; i++) {
        if (raw[i] == 0x1b) {
            size_t j = i + 1;
            while (j < n && !is_letter(raw[j])) j++;
            if (j < n) {
                i = j;
                continue;
            }
        }
        if (raw[i] == 0xFF || (paused && raw[i] == '\b')) continue;
        out[k++] = raw[i];
    }
    return k;
}

/* Reads until `marks` '?' have come, answering every pause prompt with a space; appends what
 * was delivered, the marks included. */
static size_t read_marks(int marks, unsigned char *out) {
    size_t k = 0, i = 0;
    while (marks > 0) {
        size_t end = 0;
        int found = 0;
        for (; i < len; i++) {
            if (buf[i] == '?') {
                found = 2;
                break;
            }
            int p = pause_at(i, &end);
            if (p == 1) {
                found = 1;
                break;
            }
            if (p < 0) break;
        }
        if (!found) {
            look();
            continue;
        }
        k += delivered(buf, i, 1, out + k);
        if (found == 1) {
            consume(end);
            send_bytes(" ", 1);
        } else {
            out[k++] = '?';
            consume(i + 1);
            marks--;
        }
        i = 0;
    }
    return k;
}

/* DOS text of the bytes of `text` in `members`, written one write per line end. */
static void write_file(const char *base, const char *ext, const unsigned char *text, size_t n,
                       const char *members) {
    char name[256];
    snprintf(name, sizeof name, "%s%s", base, ext);
    int fd = open(name, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) die(name);
    unsigned char out[1024];
    size_t k = 0;
    for (size_t i = 0; i < n; i++) {
        unsigned char c = text[i];
        if (c == '\r' || (members && (c == 0 || !strchr(members, c)))) continue;
        if (c == '\n') out[k++] = '\r';
        out[k++] = c;
        if (c == '\n' || k > sizeof out - 2) {
            if (write(fd, out, k) != (ssize_t)k) die("write");
            k = 0;
        }
    }
    if (k && write(fd, out, k) != (ssize_t)k) die("write");
    close(fd);
}

#define WHITE "\t\n\v\f\r "
#define DIGITS "0123456789"
#define LETTERS "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"

static unsigned char text[1 << 22], raw[1 << 22];   /* the files' texts one after the other */

static size_t capture_command(unsigned char letter, int marks, unsigned char *out) {
    send_bytes(&letter, 1);
    wait_for(letter, 1);
    size_t n = read_marks(marks, out);
    out[n++] = '\n';
    return n;
}

int main(int argc, char **argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: floor_receiver DEVICE BASE\n");
        return 2;
    }
    const char *base = argv[2];
    line = open(argv[1], O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (line < 0) die(argv[1]);
    struct termios t;
    if (tcgetattr(line, &t) == 0) {
        cfmakeraw(&t);   /* speed and framing stay as the line has them */
        tcsetattr(line, TCSANOW, &t);
    }

    static const unsigned char mode_entry[] = {'C', 0xb3, 0xe7, 0x91, 0xda, 0xa5, 0xf2};
    send_bytes(mode_entry, sizeof mode_entry);
    wait_for(':', 1);

    static const struct {
        const char *ext, *members;
        unsigned char letter;
    } reports[] = {{".SCT", DIGITS WHITE, 'I'}, {".PRT", DIGITS WHITE "%-", 'R'}};
    size_t n = 0, at[2], lengths[2];   /* where each report's text starts in `text`, its length */
    for (int r = 0; r < 2; r++) {
        flush_line();
        send_bytes(&reports[r].letter, 1);
        size_t got = read_until(':', raw);
        at[r] = n;
        lengths[r] = delivered(raw, got, 0, text + n);
        n += lengths[r];
    }

    send_bytes("QQ", 2);
    wait_for('?', 4);
    flush_line();

    send_bytes("G", 1);
    wait_for('G', 1);
    const size_t fighters = n;
    n += read_marks(2, text + n);
    const size_t info = n;

    n += capture_command('V', 2, text + n);
    send_bytes("CL", 2);
    n += capture_command('V', 2, text + n);
    send_bytes("Q", 1);
    wait_for('?', 2);
    n += capture_command('I', 2, text + n);
    send_bytes("C", 1);
    wait_for('?', 2);
    n += capture_command('X', 2, text + n);
    n += capture_command('M', 2, text + n);
    n += capture_command('Y', 2, text + n);
    send_bytes("Q", 1);
    wait_for('?', 2);
    n += capture_command('G', 2, text + n);
    n += capture_command('K', 2, text + n);
    send_bytes("T", 1);
    wait_for(')', 1);
    n += capture_command('A', 1, text + n);
    wait_for(')', 1);
    n += capture_command('L', 1, text + n);
    wait_for(')', 1);
    send_bytes("Q", 1);
    wait_for('?', 2);

    for (int r = 0; r < 2; r++) write_file(base, reports[r].ext, text + at[r], lengths[r], reports[r].members);
    write_file(base, ".FTR", text + fighters, info - fighters, LETTERS DIGITS WHITE "/=:[],");
    write_file(base, ".INF", text + info, n - info, NULL);
    return 0;
}
