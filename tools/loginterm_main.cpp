// loginterm: the log-in terminal on its own, for trying it and for its tests. Connects to a
// network wiring (as VARNOX_COMn takes it), runs the log-in terminal on this terminal, and
// after the hot key sends --send's bytes on the same connection and prints what comes back.
//     loginterm [--log FILE] [--send TEXT] tcp:HOST:PORT | telnet:HOST[:PORT]
// TEXT may hold \xNN escapes. Exit status: 0 after the hot key, 130 after Ctrl-C, 3 when the
// host closed the connection, 2 when it could not run, 128 + N after the stop signal N
// (SIGINT, SIGTERM, SIGHUP, SIGQUIT), which the log-in terminal watches as the program's does.
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "pc/linux/lines/transcript.h"
#include "pc/linux/login/loginterm.h"
#include "pc/linux/net/netline.h"

namespace {

std::string unescape(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 3 < text.size() && text[i + 1] == 'x') {
            out.push_back(char(std::stoi(text.substr(i + 2, 2), nullptr, 16)));
            i += 3;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

std::string escape(const std::string& bytes) {
    std::string out;
    for (unsigned char c : bytes) {
        char hex[8];
        if (c >= 0x20 && c < 0x7F && c != '\\') out.push_back(char(c));
        else {
            std::snprintf(hex, sizeof hex, "\\x%02X", c);
            out += hex;
        }
    }
    return out;
}

int fail(const std::string& why) {
    std::fprintf(stderr, "loginterm: %s\n", why.c_str());
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::string log, send, value;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if ((a == "--log" || a == "--send") && i + 1 < argc) {
            (a == "--log" ? log : send) = argv[++i];
        } else if (value.empty() && a[0] != '-') {
            value = a;
        } else {
            return fail("usage: loginterm [--log FILE] [--send TEXT] tcp:HOST:PORT | telnet:HOST[:PORT]");
        }
    }
    NetWiring wiring;
    std::string problem;
    if (!netline_parse(value, &wiring, &problem)) return fail(problem);
    std::unique_ptr<Line> line = std::make_unique<NetLine>(wiring);
    if (!log.empty()) {
        line = TranscriptLine::create(std::move(line), log, &problem);
        if (!line) return fail(problem);
    }
    if (!line->open(&problem)) return fail(problem);
    sigset_t stop;
    sigemptyset(&stop);
    for (int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&stop, s);
    sigprocmask(SIG_BLOCK, &stop, nullptr);
    const int stop_fd = signalfd(-1, &stop, SFD_NONBLOCK | SFD_CLOEXEC);
    const LoginResult result = loginterm_run(*line, STDIN_FILENO, &problem, nullptr, stop_fd);
    signalfd_siginfo info{};
    if (result == LoginResult::stopped && read(stop_fd, &info, sizeof info) == ssize_t(sizeof info)) {
        std::printf("result: stopped by signal %u\n", info.ssi_signo);
        return 128 + int(info.ssi_signo);
    }
    switch (result) {
        case LoginResult::stopped: std::printf("result: stopped\n"); return 130;
        case LoginResult::lost: std::printf("result: lost\n"); return 3;
        case LoginResult::failed: return fail(problem);
        case LoginResult::go_on: break;
    }
    std::printf("result: go on\n");
    for (unsigned char c : unescape(send)) line->transmit(c);
    std::string got;
    for (int quiet = 0; quiet < 5 && !line->lost();) {
        const LineWait w = line->wait(pc_now_ns());
        pollfd p{w.fd, short((w.events & LINE_READABLE) ? POLLIN : 0), 0};
        if (!w.ready_now && poll(&p, 1, 100) <= 0) {
            ++quiet;
            continue;
        }
        unsigned char buffer[4096];
        got.append(reinterpret_cast<char*>(buffer), std::min(line->receive(buffer, sizeof buffer), sizeof buffer));
    }
    std::printf("line: %s\n", escape(got).c_str());
    line->close();
    return 0;
}
