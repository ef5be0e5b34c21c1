// The cable to a program: a COM port wired to a command (VARNOX_COMn=exec:COMMAND) that Varnox
// runs on a pty of its own, the command's terminal being the line, as `ssh -tt HOST` gives a
// host that is reached only through a program. The command runs with /bin/sh -c in a session
// and process group of its own, the pty its controlling terminal and its standard input,
// output and error, in raw mode, 80 x 25, TERM=EXECLINE_TERM. Its life is the carrier: the
// command exiting, or every copy of its terminal closed, is a lost line once every byte it
// wrote has been received, and lost_reason() tells its exit status or signal.
//
// The command is started when the program (or the log-in) takes the port over. One that the
// shell cannot run (exit status 126 or 127 within EXECLINE_START_MS) makes open() fail, with
// the hint of pc/linux/login/cmdhint.h; nothing else is waited for. For as long as the line is
// open Varnox is a child subreaper; close() hangs the command's terminal up (SIGHUP to its
// group, SIGCONT, SIGKILL after a moment), reaps it and ends whatever it started and left.
// There is no device, so nothing is locked, and no command outlives the line: it is hung up on
// close whatever the program did with DTR (a DTR drop after raising it hangs up at once too).
#pragma once
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "pc/line.h"
#include "pc/linux/lines/execwiring.h"

class ChildSubreaper;

constexpr const char* EXECLINE_TERM = "ansi";   // what the program's screen understands
constexpr unsigned short EXECLINE_ROWS = 25;
constexpr unsigned short EXECLINE_COLS = 80;
constexpr int EXECLINE_START_MS = 200;          // how long open() looks for a command not found
constexpr size_t EXECLINE_SEND_LIMIT = 4096;    // the program's bytes waiting: THRE reads clear
constexpr int EXECLINE_HANGUP_GRACE_MS = 1000;  // a hung-up command's time to go before SIGKILL
// How long a command whose terminal was closed has to end before the loss is told without its
// exit status (a process closes its files a moment before its end can be seen).
constexpr pc_time_ns EXECLINE_CLOSED_GRACE_NS = 200'000'000;

class ExecLine final : public Line {
public:
    // `stop_fd` (-1: none) ends open()'s look for a command not found at once.
    explicit ExecLine(ExecWiring wiring, int stop_fd = -1);
    ~ExecLine() override;
    ExecLine(const ExecLine&) = delete;
    ExecLine& operator=(const ExecLine&) = delete;

    // Starts the command; true at once when it runs already (the log-in started it). False,
    // with the reason, when no pty can be made or the shell could not run the command.
    bool open(std::string* problem) override;
    LineError open_error() const override { return error_; }
    // What the program sent last goes out (a bounded wait), then the command is hung up and
    // reaped, with what it left behind. Idempotent.
    void close() override;

    size_t receive(uint8_t* buf, size_t max) override;
    bool lost() override { return lost_; }
    // "the command ended with exit status N", "the command was killed by signal N (NAME)" or
    // "the command closed its terminal".
    const char* lost_reason() override { return lost_ ? reason_.c_str() : nullptr; }
    // The wiring's baud, 8N1.
    LineTerms initial_settings() override;
    void transmit(uint8_t byte) override;
    void transmit_bytes(const uint8_t* bytes, size_t count) override;
    bool can_transmit() override;
    void modem_control(bool dtr, bool rts) override;
    // CTS and DSR always; DCD while the command runs.
    uint8_t modem_inputs() override;
    // One descriptor readable when the command wrote or ended: the pty and the process's pidfd
    // in one epoll set (the pty left out of it once every copy of the terminal is closed, as it
    // would read as ready for ever). service() at every chance while the program's bytes wait
    // for the pty, and once the grace of a closed terminal is up.
    LineWait wait(pc_time_ns now) override;
    void service(pc_time_ns now) override;

    // The command's process while it runs (-1 otherwise), for tests.
    pid_t pid() const { return pid_; }

private:
    // Whether the command has exited (reaped, with its status kept).
    bool reap();
    void lose(std::string reason);
    // Every copy of the terminal is closed: lost once the command has ended too (with its
    // status) or EXECLINE_CLOSED_GRACE_NS have passed.
    void closed_terminal(pc_time_ns now);
    void flush_out();
    void hang_up();          // ends the command and what it left; the fds closed

    const ExecWiring wiring_;
    const int stop_fd_;
    int master_ = -1;
    int pidfd_ = -1;
    int epoll_ = -1;
    pid_t pid_ = -1;
    int wstatus_ = -1;       // once reaped
    pc_time_ns closed_at_ = 0;   // when the terminal was found closed (0: not)
    pc_time_ns next_reap_look_ = 0;
    bool exited_ = false;
    bool lost_ = false;
    bool hung_up_ = false;   // by us: no carrier, not lost
    bool dtr_raised_ = false;
    LineError error_ = LineError::NONE;
    std::string reason_;
    std::string out_;        // the program's bytes the pty has not taken yet
    std::vector<pid_t> children_before_;
    std::unique_ptr<ChildSubreaper> subreaper_;
};
