// The host simulator: a scripted host that speaks the harvest conversation on the master side
// of a pty, on a loopback TCP port as a raw byte stream or a telnet server, or on its own
// standard input and output (run as a command: over ssh, or wired to a COM port), so that varnox
// can be run against it over a real line (tests, demo, benchmarks); or the host's side of a
// recorded line transcript, replayed (tools/hostsim_replay.h). The menus and the log-in are
// here, the command line in hostsim_options.cpp, the line servers in hostsim_server.h.
#pragma once
#include <termios.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "tools/hostscript.h"
#include "tools/hostsim_peer.h"

// The host's side of the line: bytes in, bytes out. Input that comes while an answer is still
// going out waits, as a host's type-ahead does, except the space a pause prompt waits for.
// Unknown bytes are ignored. Once the answer that is cut has gone out, nothing more does.
class HostMachine {
public:
    HostMachine(const HostScript& script, HostStage cut);
    void receive(uint8_t byte);
    // Up to `max` bytes that may be sent now: none while a pause waits for its space, none
    // after the cut.
    std::string take_output(size_t max);
    bool has_output() const;
    bool waiting_for_space() const;
    bool at_cut() const;   // the part of the cut answer before the cut has all been taken
    HostMode mode() const { return mode_; }
    // Progress lines ("stage: sector", ...) since the last call.
    std::vector<std::string> take_events();

private:
    struct Item {
        enum Kind { bytes, wait, cut } kind;
        std::string data;
    };
    void pump();
    void interpret(uint8_t byte);
    void answer(const HostAnswer& answer, const char* stage, bool cut_here);

    const HostScript& script_;
    const HostCommand* cut_command_;
    bool cut_given_ = false;
    HostMode mode_ = HostMode::command;
    size_t secret_matched_ = 0;
    std::deque<Item> out_;
    size_t out_offset_ = 0;   // bytes of out_.front() already taken
    std::deque<uint8_t> in_;
    std::vector<std::string> events_;
    std::vector<std::string> stages_seen_;
};

// One connection's host: an optional log-in ("Name: ", "Password: ", as a host asks them, the
// name echoed, the word not) that must be answered before the host shows its command prompt,
// then the HostMachine: a HostPeer for the line servers.
class HostSession : public HostPeer {
public:
    // No log-in when `name` is empty.
    HostSession(const HostScript& script, HostStage cut, const std::string& name, const std::string& word);
    void receive(uint8_t byte) override;
    std::string take_output(size_t max) override;
    bool has_output() const override;
    bool at_cut() const override { return logged_in() && machine_.at_cut(); }
    bool logged_in() const { return phase_ == Phase::host; }
    std::vector<std::string> take_events() override;

private:
    enum class Phase { name, word, host };
    void field_done();

    HostMachine machine_;
    const std::string name_, word_;
    Phase phase_;
    std::string typed_, typed_name_;
    std::string out_;                  // log-in output not yet taken
    std::vector<std::string> events_;
};

// The prompts of the log-in and what the host shows once it is answered.
extern const char* const HOSTSIM_NAME_PROMPT;
extern const char* const HOSTSIM_WORD_PROMPT;
extern const char* const HOSTSIM_WELCOME;   // followed by the command prompt, which has no ':'

struct HostSimOptions {
    long baud = 115200;
    std::string link;                    // a symlink to the slave, made and removed by us
    std::string log;                     // every received byte is appended here
    HostStage stall = HostStage::none;   // stop sending half-way through that answer
    HostStage hangup = HostStage::none;  // close the line half-way through that answer
    std::string expect_dir;              // write the files a correct run makes here...
    std::string expect_base;             // ...as BASE.SCT, BASE.PRT, BASE.FTR, BASE.INF
    bool once = false;                   // exit once every program has closed the line again
    int sectors = 120;                   // universe size: how long the reports are
    enum class Serve { pty, tcp, telnet, stdio } serve = Serve::pty;
    int port = 0;                        // with tcp or telnet: the loopback port (0: any free one)
    std::string login_name, login_word;  // --login NAME:WORD
    std::string replay;                  // --replay FILE: the host of this transcript
    int replay_run = 0;                  // --run N (0: the last)
    bool help = false;
};

extern const char* const HOSTSIM_USAGE;

// The command line; false, with the reason, for one that cannot be used.
bool hostsim_parse(int argc, char** argv, HostSimOptions* options, std::string* error);
// Whether `baud` is a speed a tty can be set to, and the termios speed for it.
bool hostsim_valid_baud(long baud);
speed_t hostsim_tty_speed(long baud);
// Writes the expected files of a run cut at `cut` (every file for none).
bool hostsim_write_expected(const HostScript& script, HostStage cut, const std::string& dir,
                            const std::string& base, std::string* error);
// Runs the host until SIGTERM, SIGINT or SIGHUP, the cut hang-up, or with `once` the last
// close of the line by the program (on a port: the end of the first connection); a replay
// until the program closes the line or the first divergence. Returns the process's exit status.
int hostsim_run(const HostSimOptions& options);
