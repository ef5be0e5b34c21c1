// hostsim_run: the stop signals, then the scripted host or a replayed transcript served on a
// pty or a port (see hostsim_server.h).
#include "tools/hostsim_server.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "pc/linux/common/fdio.h"
#include "tools/hostsim_replay.h"

namespace {

// Turns a set of options into one served conversation and its exit status. hostsim_run readies the
// signal pipe, the handlers and the progress output first, because the servers and sessions come
// after and share them. It then pairs a peer, either a ReplaySession from a parsed transcript or a
// HostSession from the built script, with a PortServer for tcp and telnet or a PtyServer
// otherwise. Setup failures print to standard error and return 1 or 2; otherwise the status comes
// from the server's run, and for a replay also from the session.
int g_signal_pipe[2] = {-1, -1};
int g_say_fd = STDOUT_FILENO;   // where progress lines go: -1 for nowhere

void on_signal(int) {
    // The interrupted code may be about to read errno, so the write must not change it.
    int saved = errno;
    char c = 1;
    // write is async-signal-safe, and the non-blocking pipe keeps a full one from hanging the
    // handler. A failed write on a full pipe loses nothing, as unread bytes already keep the read
    // end readable.
    ssize_t n = write(g_signal_pipe[1], &c, 1);
    (void)n;
    errno = saved;
}

// With --stdio standard output is the line: progress lines go to standard error, unless that
// is the line too.
int stdio_say_fd() {
    struct stat out {}, err {};
    if (fstat(STDERR_FILENO, &err) != 0) return -1;
    // Same device and inode means both descriptors are one file, as after 2>&1; progress text
    // there would mix with the host's bytes, so it is dropped.
    if (fstat(STDOUT_FILENO, &out) == 0 && out.st_dev == err.st_dev && out.st_ino == err.st_ino) return -1;
    return STDERR_FILENO;
}

bool read_text(const std::string& path, std::string* text, std::string* error) {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) {
        *error = path + ": " + std::strerror(errno);
        return false;
    }
    char buffer[65536];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) text->append(buffer, n);
    // fread returns 0 at the end and on an error alike; errno is read before fclose can change it.
    const bool ok = !std::ferror(f);
    if (!ok) *error = path + ": " + std::strerror(errno);
    std::fclose(f);
    return ok;
}

// A transcript replayed on the line: its exit status.
int replay(const HostSimOptions& o) {
    std::string text, error;
    ReplayScript script;
    if (!read_text(o.replay, &text, &error) || !replay_parse(text, o.replay_run, &script, &error)) {
        std::fprintf(stderr, "hostsim: %s\n", error.c_str());
        return 2;
    }
    // The servers keep a reference to their options, so this copy must outlive them.
    HostSimOptions once = o;
    once.once = true;   // one program, one conversation
    const std::string cut_line = "replay: hung up, as the transcript's host did";
    // The end of either line: the session told that the line closed, what it says, its status.
    auto finish = [](ReplaySession& session, int status) {
        session.line_closed();
        for (const auto& e : session.take_events()) hostsim_say(e);
        // A non-zero server status wins: 1 stays 1, while 0 gives way to the session's own.
        return status != 0 ? status : session.exit_status();
    };
    if (o.serve == HostSimOptions::Serve::tcp || o.serve == HostSimOptions::Serve::telnet) {
        PortServer server(once);
        if (!server.open(&error)) {
            std::fprintf(stderr, "hostsim: %s\n", error.c_str());
            return 2;
        }
        const int status = server.run([&] { return std::make_unique<ReplaySession>(script, o.baud); }, cut_line, true);
        // The cast holds because the factory above makes nothing but ReplaySession; the server
        // owns it, so finish must run before the server goes.
        auto* session = static_cast<ReplaySession*>(server.last_peer());
        if (session == nullptr) return status;   // stopped before anyone connected
        return finish(*session, status);
    }
    PtyServer line(once);
    if (!line.open(&error)) {
        std::fprintf(stderr, "hostsim: %s\n", error.c_str());
        return 2;
    }
    ReplaySession session(script, o.baud);
    return finish(session, line.run(session, cut_line, true));
}

}  // namespace

int hostsim_signal_fd() { return g_signal_pipe[0]; }

void hostsim_say(const std::string& line) {
    if (g_say_fd == STDOUT_FILENO) {
        std::printf("%s\n", line.c_str());
        std::fflush(stdout);
    } else if (g_say_fd >= 0) {
        hostsim_write_all(g_say_fd, (line + "\n").c_str(), line.size() + 1);
    }
}

bool hostsim_write_all(int fd, const char* data, size_t size) {
    size_t done = 0;
    return fd_write_all(fd, data, size, &done) == 0;
}

int hostsim_open_log(const std::string& path) { return ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644); }

int hostsim_run(const HostSimOptions& o) {
    // Made before the handlers are installed, since on_signal writes to it.
    if (pipe2(g_signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        std::perror("hostsim: pipe");
        return 1;
    }
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    for (int s : {SIGTERM, SIGINT, SIGHUP}) sigaction(s, &sa, nullptr);
    // Writing to a closed pipe or socket then fails with EPIPE instead of killing the process.
    signal(SIGPIPE, SIG_IGN);
    if (o.serve == HostSimOptions::Serve::stdio) g_say_fd = stdio_say_fd();

    if (!o.replay.empty()) return replay(o);   // the transcript is the script

    HostScript script = hostscript_build(o.sectors);
    // A stall stage takes precedence over a hang-up stage; with neither set, cut is none.
    HostStage cut = o.stall != HostStage::none ? o.stall : o.hangup;
    std::string error;
    if (!o.expect_dir.empty() && !hostsim_write_expected(script, cut, o.expect_dir, o.expect_base, &error)) {
        std::fprintf(stderr, "hostsim: %s\n", error.c_str());
        return 2;
    }
    const std::string cut_line = std::string("stage: ") + hostscript_stage_name(cut) + " half";
    const bool hang_up = o.hangup != HostStage::none;
    if (o.serve == HostSimOptions::Serve::tcp || o.serve == HostSimOptions::Serve::telnet) {
        PortServer server(o);
        if (!server.open(&error)) {
            std::fprintf(stderr, "hostsim: %s\n", error.c_str());
            return 2;
        }
        // Each connection gets a new HostSession, so no conversation state carries over; the
        // script is shared.
        return server.run([&] { return std::make_unique<HostSession>(script, cut, o.login_name, o.login_word); },
                          cut_line, hang_up);
    }
    PtyServer line(o);
    if (!line.open(&error)) {
        std::fprintf(stderr, "hostsim: %s\n", error.c_str());
        return 2;
    }
    HostSession machine(script, cut, o.login_name, o.login_word);
    return line.run(machine, cut_line, hang_up);
}
