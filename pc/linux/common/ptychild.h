// A command of the user's run by /bin/sh -c on a pty of its own, in a session and process group
// of its own with the pty as its controlling terminal, and its end: hung up or terminated, then
// killed if it stays, and reaped, with whatever it started and left behind. Shared by the
// log-in command (pc/linux/login/connectcmd.h) and the COM port wired to a command
// (pc/linux/lines/execline.h).
#pragma once
#include <sys/types.h>

#include <string>
#include <vector>

// How the command's terminal is made.
struct PtyChildSetup {
    std::string what;              // the command as messages name it ("the log-in command")
    bool stderr_too = false;       // standard error on the pty as well (else left as it is)
    const char* term = nullptr;    // TERM in its environment (nullptr: as it is)
    unsigned short rows = 0, cols = 0;   // the pty's window size (0: none set)
};

// The command as it runs. The pty is in raw mode; the master is non-blocking, and both ends
// are closed on exec. The caller closes master and slave.
struct PtyChild {
    int master = -1;
    int slave = -1;
    pid_t pid = -1;
    int pidfd = -1;   // -1 where the kernel has none: its end is looked for by waitpid alone
};

// Starts `command`. False, with *problem ("cannot make a pty for WHAT: ..." or "cannot start
// WHAT: ..."), when it cannot be started.
bool ptychild_start(const std::string& command, const PtyChildSetup& setup, PtyChild* child, std::string* problem);

// This process's children now, sorted.
std::vector<pid_t> ptychild_children();
// Whether `pid` has exited (a zombie, not reaped here) or is no child of ours any more.
bool ptychild_has_ended(pid_t pid);

// Ends the command: `first` to it and its process group (SIGHUP is followed by SIGCONT, so that
// a stopped process sees the hang-up too), SIGKILL when it has not gone after `grace_ms` or as
// soon as `stop_fd` (-1: none) is readable; reaps it into *wstatus (-1 when it could not be).
// True when the stop descriptor cut the grace short.
bool ptychild_end(pid_t pid, int first, int grace_ms, int stop_fd, int* wstatus);
// Ends whatever the command whose group is `group` left behind: the children this process has
// now and did not have in `before` (orphans reparent to a subreaper), and what remains of the
// group. SIGTERM, a moment, SIGKILL; each is reaped.
void ptychild_end_leftovers(const std::vector<pid_t>& before, pid_t group);
// A wait status as one number: the exit status, or 128 + the signal that ended it; -1 for none.
int ptychild_status(int wstatus);

// Makes this process a child subreaper for as long as it lives, then puts the setting back:
// what a command starts and leaves (even in a session of its own) becomes this process's
// child, to be ended with the command.
class ChildSubreaper {
public:
    ChildSubreaper();
    ~ChildSubreaper();
    ChildSubreaper(const ChildSubreaper&) = delete;
    ChildSubreaper& operator=(const ChildSubreaper&) = delete;

private:
    int was_ = 0;
};
