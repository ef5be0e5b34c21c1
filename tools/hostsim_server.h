// The host simulator's lines: the master side of a pty, or its own standard input and output
// (PtyServer), and a loopback TCP port
// served raw or as telnet, one connection at a time (PortServer). Both pace the output to the
// line's speed and make a cut the same way (hostsim_pace.h), and talk to any HostPeer: the
// scripted host or a replayed transcript. hostsim_run (hostsim_server.cpp) picks them.
#pragma once
#include <functional>
#include <memory>
#include <string>

#include "tools/hostsim.h"
#include "tools/hostsim_peer.h"

// The read end of the pipe a stop signal (SIGTERM, SIGINT, SIGHUP) writes to.
int hostsim_signal_fd();
// One line on standard output, flushed.
void hostsim_say(const std::string& line);
// All of `data` to `fd` (the log); false when it could not all be written.
bool hostsim_write_all(int fd, const char* data, size_t size);
// The --log file, appended to; -1 (errno set) when it cannot be opened.
int hostsim_open_log(const std::string& path);

class PtyServer {
public:
    explicit PtyServer(const HostSimOptions& o) : o_(o) {}
    ~PtyServer() { close_all(); }
    PtyServer(const PtyServer&) = delete;
    PtyServer& operator=(const PtyServer&) = delete;
    // Makes the pty and prints "pty: PATH"; with --stdio takes standard input and output.
    bool open(std::string* error);
    // Serves `peer` until a stop signal, the cut hang-up, the peer's end, or with --once the
    // last close of the line; `cut_line` is printed when the cut is made. The exit status.
    int run(HostPeer& peer, const std::string& cut_line, bool hang_up);

private:
    void close_all();
    // Reads what the program sent; false once the line reads as ended (end of file or an error).
    bool receive(HostPeer& peer, bool feed);
    void drain_input(HostPeer& peer, bool feed);
    void watch_openers();
    bool master_hung_up();
    int unread_on_line();

    const HostSimOptions& o_;
    int master_ = -1;     // what the program's bytes are read from
    int out_ = -1;        // what the host's are written to: the master, or standard output
    int slave_ = -1;      // our own descriptor of the slave, while we hold one
    int log_ = -1;
    int inotify_ = -1;    // with --once: tells when another program opens the slave
    bool watching_ = false;
    std::string slave_name_;
    bool link_made_ = false;
};

class PortServer {
public:
    explicit PortServer(const HostSimOptions& o) : o_(o) {}
    ~PortServer();
    PortServer(const PortServer&) = delete;
    PortServer& operator=(const PortServer&) = delete;
    // Listens and prints "tcp: PORT" or "telnet: PORT".
    bool open(std::string* error);
    // Serves each connection a peer of its own from `make_peer`, until a stop signal, the cut
    // hang-up, the peer's end, or with --once the first connection's end. The exit status.
    int run(const std::function<std::unique_ptr<HostPeer>()>& make_peer, const std::string& cut_line, bool hang_up);
    // The last connection's peer (nullptr before the first).
    HostPeer* last_peer() { return peer_.get(); }

private:
    enum class End { closed, signal, hung_up, failed };
    End serve(HostPeer& peer, const std::string& cut_line, bool hang_up);
    bool read_client(HostPeer& peer, class TelnetServer* telnet, bool feed);
    int unsent() const;

    const HostSimOptions& o_;
    int listen_ = -1, conn_ = -1, log_ = -1;
    std::unique_ptr<HostPeer> peer_;
};
