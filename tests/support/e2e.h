// Fixtures for end-to-end tests: the real varnox and hostsim binaries as child processes over a
// real pty, in temporary directories, with every wait bounded so that no test can hang.
#pragma once
#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#ifdef VARNOX_BINARY_DIR
// A program built beside varnox: e2e_binary("varnox"), e2e_binary("hostsim").
inline std::string e2e_binary(const char* name) { return std::string(VARNOX_BINARY_DIR) + "/" + name; }
#endif

struct E2eSpawn {
    std::vector<std::string> argv;          // argv[0] is the program's path
    std::string cwd;                        // empty: the test's own
    std::vector<std::string> env;           // "NAME=value" added or replaced; "NAME" alone unset
    std::optional<std::string> stdin_data;  // written to its standard input, then closed; none: /dev/null
    bool new_session = true;                // no controlling terminal: varnox runs headless
};

// A child process whose standard output and error are collected while the test waits on it.
// One still running when the fixture goes is killed (SIGKILL) and reaped.
class E2eProcess {
public:
    E2eProcess() = default;
    ~E2eProcess();
    E2eProcess(const E2eProcess&) = delete;
    E2eProcess& operator=(const E2eProcess&) = delete;

    // False, with the reason, when it could not be started (exec failure included).
    bool start(const E2eSpawn& spawn, std::string* error = nullptr);
    pid_t pid() const { return pid_; }
    bool exited() const { return exited_; }
    // True once the child has exited and its output is all read; false at the time-out.
    bool wait(int timeout_ms);
    // True once standard output holds `text`; false at the time-out or when the child ends first.
    bool wait_for_output(const std::string& text, int timeout_ms);
    // The same for standard error.
    bool wait_for_error(const std::string& text, int timeout_ms);
    void send_signal(int signal_number);
    void kill_now();   // SIGKILL (its whole session when it has one) and reap

    const std::string& out() const { return out_; }
    const std::string& err() const { return err_; }
    int exit_status() const { return exit_status_; }   // -1 unless it exited normally
    int term_signal() const { return term_signal_; }   // 0 unless a signal ended it

private:
    void pump(int timeout_ms);
    // Waits until `stream` (filled from descriptor `fd` by pump) holds `text`.
    bool wait_for_text(const std::string& stream, const int& fd, const std::string& text, int timeout_ms);
    void reap(bool block);

    pid_t pid_ = -1;
    bool new_session_ = false;
    bool exited_ = false;
    int exit_status_ = -1;
    int term_signal_ = 0;
    int out_fd_ = -1, err_fd_ = -1, in_fd_ = -1;
    std::string out_, err_, in_;
};

struct E2eResult {
    bool timed_out = false;   // killed because it overran
    int exit_status = -1;
    int term_signal = 0;
    std::string out, err;
};

// Runs a child to its end, killing it when it takes longer than `timeout_ms`.
E2eResult e2e_run(const E2eSpawn& spawn, int timeout_ms);

// The host simulator, started with --log into a directory of the test's; it prints its pty.
class E2eHostSim {
public:
    E2eHostSim() = default;
    ~E2eHostSim();
    E2eHostSim(const E2eHostSim&) = delete;
    E2eHostSim& operator=(const E2eHostSim&) = delete;

    // Starts `binary` with the options `args`, logging to dir/hostsim.log, and waits for its
    // "pty: " line.
    bool start(const std::string& binary, const std::string& dir, const std::vector<std::string>& args = {},
               int timeout_ms = 10000);
    const std::string& pty() const { return pty_; }
    const std::string& log_path() const { return log_; }
    // Every byte the host has received (and logged) so far.
    std::string received() const;
    // Waits for a whole line ("stage: sector half") on its standard output.
    bool wait_for_line(const std::string& line, int timeout_ms);
    bool wait_exit(int timeout_ms);
    // SIGTERM: the host reads what is still on its way, logs it and exits. True once it has.
    bool stop(int timeout_ms = 10000);
    E2eProcess& process() { return process_; }

private:
    E2eProcess process_;
    std::string pty_;
    std::string log_;
};

// Stops every host of `hosts` at once: each reads what is still on its way (until the line has
// been quiet a moment) and exits. True once every one has; one that did not is killed.
bool e2e_stop_hosts(const std::vector<E2eHostSim*>& hosts, int timeout_ms = 10000);

// Starts the host simulator `hostsim` with `args` serving on `kind` (pty, tcp or telnet: a free
// loopback port) and waits for the line it prints, "KIND: WHERE"; *wiring is then COM1's value.
bool e2e_start_host_on(E2eProcess& process, const std::string& hostsim, const std::string& kind,
                       const std::vector<std::string>& args, std::string* wiring);

// A fresh directory under the system's temporary directory, removed with its contents at
// the end. The test's current directory is left alone (children get it as their cwd).
class E2eTempDir {
public:
    E2eTempDir();
    ~E2eTempDir();
    E2eTempDir(const E2eTempDir&) = delete;
    E2eTempDir& operator=(const E2eTempDir&) = delete;
    const std::string& path() const { return path_; }
    // Makes the subdirectory `name` (if needed) and returns its path.
    std::string sub(const std::string& name) const;

private:
    std::string path_;
};

// Asks `done` every `step_ms` until it holds (true) or `timeout_ms` have passed (false, after
// one last ask): the end-to-end tests' wait for a condition of their own (a process's output
// and end have the waits of E2eProcess and E2eHostSim).
bool e2e_eventually(const std::function<bool()>& done, int timeout_ms = 10000, int step_ms = 20);

// The four files of a harvest, in the order the captures write them.
inline constexpr const char* E2E_EXTENSIONS[] = {".SCT", ".PRT", ".FTR", ".INF"};

std::optional<std::string> e2e_read_file(const std::string& path);
bool e2e_write_file(const std::string& path, const std::string& bytes);
// Expects (non-fatally) each of the four files BASE.SCT ... BASE.INF in `run` to hold what the
// host simulator wrote to the same name in `expect`, which must be there.
void e2e_expect_files(const std::string& run, const std::string& expect, const std::string& base);
// The names in a directory, sorted, without "." and "..".
std::vector<std::string> e2e_list_dir(const std::string& path);
// "varnox2.cfg" in `dir` for COM `port` on IRQ `irq` (two signed 16-bit little-endian values).
bool e2e_write_config(const std::string& dir, int port, int irq);
// A varnox run in `dir` with `args`, COM1 wired to `device` (a path, a host, exec:COMMAND) on IRQ 4.
E2eSpawn e2e_varnox_spawn(const std::string& binary, const std::string& dir, const std::vector<std::string>& args,
                          const std::string& device);

// The first of `paths` that this user may execute; empty when none is (the peer is not
// installed). chat(8) is looked for by several tests: e2e_chat_path().
std::string e2e_find_program(const std::vector<std::string>& paths);
std::string e2e_chat_path();

// Lock files, as serial programs mark a device in use: the system's lock directory, whether
// this user may create files in it, the lock file of `device` there ("/dev/pts/3":
// "/var/lock/LCK..pts_3"), every lock file a run on it makes (that one, and for a device in a
// folder of /dev/ also the one of its last component: "/var/lock/LCK..3") and the text one
// holds for `pid` ("%10d\n").
extern const char* const E2E_LOCK_DIR;
bool e2e_lock_dir_writable();
std::string e2e_lock_file(const std::string& device);
std::vector<std::string> e2e_lock_files(const std::string& device);
std::string e2e_lock_text(pid_t pid);
// Opens `device` for reading and writing as an ordinary user: as root in a child running as
// nobody (no groups), else in this process, which is one already. 0 when the open succeeds,
// else its errno.
int e2e_open_as_ordinary_user(const std::string& device);
// Whether another program holds the flock on `device` (false when it cannot be opened).
bool e2e_device_locked(const std::string& device);
// Whether the tty `device` is in exclusive mode (TIOCEXCL), which would refuse an ordinary
// user's open (false when it cannot be opened).
bool e2e_device_exclusive(const std::string& device);

// The part of `text` up to and including its last line end ("\r\n"); empty when it has none.
std::string e2e_whole_lines(const std::string& text);
