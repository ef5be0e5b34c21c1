// End-to-end fixtures: child processes with collected output and bounded waits, the host
// simulator on its pty, temporary directories and whole-file reads.
#include "tests/support/e2e.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <grp.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <thread>

// Starts child programs with their streams on pipes and follows them within time limits.
// E2eProcess::start leaves non-blocking pipe ends behind; the waiting methods then call pump over
// and over, which moves the bytes, closes finished streams and lets reap record the exit. Nothing
// is read between those calls, so a child that writes a lot stands still until somebody waits on
// it. E2eHostSim and e2e_run are built on that class, and the free functions prepare or inspect
// the directories, files and devices a run uses.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// A deadline in the past gives 0, never a negative number, which poll would take as "wait for
// ever". Less than a whole millisecond also counts as 0.
int remaining_ms(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// "NAME=value" replaces a variable and a bare "NAME" removes it. Changes apply in order, so the
// last one for a name wins.
std::vector<std::string> child_environment(const std::vector<std::string>& changes) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    for (const auto& change : changes) {
        // The '=' belongs to the prefix, so a change to VARNOX_COM1 leaves a VARNOX_COM10 alone.
        std::string prefix = change.substr(0, change.find('=')) + "=";
        env.erase(std::remove_if(env.begin(), env.end(),
                                 [&](const std::string& e) { return e.compare(0, prefix.size(), prefix) == 0; }),
                  env.end());
        if (change.find('=') != std::string::npos) env.push_back(change);
    }
    return env;
}

// The pointers borrow from `strings`, which must stay alive and unchanged until execve has used
// them. The closing null ends the list for execve.
std::vector<char*> pointers(std::vector<std::string>& strings) {
    std::vector<char*> p;
    for (auto& s : strings) p.push_back(s.data());
    p.push_back(nullptr);
    return p;
}

// The -1 makes a second close harmless and tells pump and wait that the stream has ended.
void close_fd(int* fd) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
}

// Reads what is there; false once the other end is closed.
bool drain(int fd, std::string* into) {
    char buffer[4096];
    for (;;) {
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n > 0) {
            into->append(buffer, static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        // EAGAIN means empty for now, so the descriptor has to be non-blocking or the loop would
        // hang. End of file and other errors both count as closed.
        return n < 0 && errno == EAGAIN;
    }
}

void make_removable(const std::filesystem::path& dir) {
    std::error_code ec;
    // The rights come before the listing, since a directory without them can be neither read nor
    // emptied. Symbolic links are not followed, which keeps the change inside the tree.
    std::filesystem::permissions(dir, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
        if (entry.is_directory(ec) && !entry.is_symlink(ec)) make_removable(entry.path());
    }
}

}  // namespace

// ---------------------------------------------------------------------------------------------

E2eProcess::~E2eProcess() {
    // Killing comes first and also reaps, so no child outlives the object or stays a zombie.
    kill_now();
    close_fd(&out_fd_);
    close_fd(&err_fd_);
    close_fd(&in_fd_);
}

// Returns true only once the program is really running. A failed exec is reported through the
// `status` pipe: a successful exec closes its write end and the parent reads 0 bytes, while a
// failed one sends errno, for example ENOENT for a program that isn't there.
bool E2eProcess::start(const E2eSpawn& spawn, std::string* error) {
    auto fail = [&](const std::string& what) {
        if (error != nullptr) *error = what;
        return false;
    };
    if (pid_ > 0) return fail("already started");
    if (spawn.argv.empty()) return fail("no program");
    // Everything that allocates is done before the fork, because the child may not use the heap.
    std::vector<std::string> args = spawn.argv;
    std::vector<std::string> env = child_environment(spawn.env);
    std::vector<char*> argv = pointers(args);
    std::vector<char*> envp = pointers(env);
    const char* cwd = spawn.cwd.empty() ? nullptr : spawn.cwd.c_str();
    const bool session = spawn.new_session;

    int out[2], err[2], in[2] = {-1, -1}, status[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0 || pipe2(status, O_CLOEXEC) != 0 ||
        (spawn.stdin_data && pipe2(in, O_CLOEXEC) != 0)) {
        return fail(std::string("pipe: ") + std::strerror(errno));
    }
    int null_fd = spawn.stdin_data ? -1 : open("/dev/null", O_RDONLY | O_CLOEXEC);
    struct sigaction default_action;
    std::memset(&default_action, 0, sizeof default_action);
    default_action.sa_handler = SIG_DFL;

    pid_t pid = fork();
    if (pid < 0) return fail(std::string("fork: ") + std::strerror(errno));
    if (pid == 0) {
        // The child: nothing but async-signal-safe calls until exec.
        if (session) setsid();
        // Blocked and ignored signals are inherited through exec. Without this reset, a test
        // runner that ignores SIGINT would start children that ignore it too.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        for (int s : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD}) sigaction(s, &default_action, nullptr);
        // dup2 clears close-on-exec on the copy, so 0, 1 and 2 survive the exec while the pipe
        // originals do not.
        dup2(spawn.stdin_data ? in[0] : null_fd, 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        int e = 0;
        if (cwd != nullptr && chdir(cwd) != 0) {
            e = errno;
        } else {
            // The descriptors are marked, not closed, so status[1] can still carry the error if
            // execve fails. The mark keeps descriptors such as a test's pty master out of the
            // program.
            close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
            execve(argv[0], argv.data(), envp.data());
            e = errno;
        }
        ssize_t n = write(status[1], &e, sizeof e);
        (void)n;
        // _exit skips the exit handlers and stdio buffers copied from the parent, which would
        // otherwise write their contents twice.
        _exit(127);
    }
    // The parent must drop its copies of the write ends, or its own reads would never see end of
    // file and the read of `status` below would hang.
    close(out[1]);
    close(err[1]);
    close(status[1]);
    if (in[0] >= 0) close(in[0]);
    if (null_fd >= 0) close(null_fd);
    pid_ = pid;
    new_session_ = session;
    out_fd_ = out[0];
    err_fd_ = err[0];
    in_fd_ = in[1];
    if (spawn.stdin_data) in_ = *spawn.stdin_data;
    for (int fd : {out_fd_, err_fd_, in_fd_}) {
        // Only the parent's ends become non-blocking. The child's ends are separate open files, so
        // its reads and writes block as usual.
        if (fd >= 0) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    }

    int child_errno = 0;
    ssize_t n;
    do {
        n = read(status[0], &child_errno, sizeof child_errno);
    } while (n < 0 && errno == EINTR);
    close(status[0]);
    if (n > 0) {
        // The failed child is collected at once. pid_ stays set, so this object cannot be started
        // again.
        reap(true);
        return fail(spawn.argv[0] + ": " + std::strerror(child_errno));
    }
    return true;
}

void E2eProcess::reap(bool block) {
    // Once reaped, the pid may be given to another process, so exited_ also guards send_signal and
    // kill_now.
    if (pid_ <= 0 || exited_) return;
    int status = 0;
    pid_t r;
    do {
        r = waitpid(pid_, &status, block ? 0 : WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r != pid_) return;
    exited_ = true;
    // Only one of the two is set, which lets a test tell an exit from a death by signal.
    if (WIFEXITED(status)) exit_status_ = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) term_signal_ = WTERMSIG(status);
}

// One short round of work; callers loop over it with their own deadline.
void E2eProcess::pump(int timeout_ms) {
    pollfd fds[3];
    int* owners[3];
    nfds_t n = 0;
    for (int* fd : {&out_fd_, &err_fd_}) {
        if (*fd >= 0) {
            fds[n] = {*fd, POLLIN, 0};
            owners[n++] = fd;
        }
    }
    if (in_fd_ >= 0) {
        fds[n] = {in_fd_, POLLOUT, 0};
        owners[n++] = &in_fd_;
    }
    if (n == 0) {
        reap(false);
        // With every stream closed there is nothing to poll, so this is a plain sleep of at most
        // 10 ms between two looks for the exit.
        if (!exited_) poll(nullptr, 0, std::min(timeout_ms, 10));
        reap(false);
        return;
    }
    // The 20 ms cap gets the child's exit noticed even while its pipes stay quiet.
    poll(fds, n, std::min(timeout_ms, 20));
    for (nfds_t i = 0; i < n; ++i) {
        if (fds[i].revents == 0) continue;
        int* fd = owners[i];
        if (fd == &in_fd_) {
            ssize_t w = write(in_fd_, in_.data(), in_.size());
            if (w > 0) in_.erase(0, static_cast<size_t>(w));
            // Closing after the last byte gives the child its end of input; empty stdin_data gets
            // there in the first round. A broken pipe closes it too, as nobody reads any more.
            if (in_.empty() || (w < 0 && errno != EAGAIN && errno != EINTR)) close_fd(&in_fd_);
        } else if (!drain(*fd, fd == &out_fd_ ? &out_ : &err_)) {
            close_fd(fd);
        }
    }
    reap(false);
}

bool E2eProcess::wait(int timeout_ms) {
    if (pid_ <= 0) return false;
    Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    // The default value stands for "exit not seen yet"; the first round after the exit sets it.
    Clock::time_point output_deadline{};
    for (;;) {
        if (exited_ && out_fd_ < 0 && err_fd_ < 0) return true;
        if (exited_) {
            // Output still open after the exit: something it started holds it. Wait a little.
            if (output_deadline == Clock::time_point{}) output_deadline = Clock::now() + std::chrono::seconds(2);
            if (Clock::now() >= output_deadline) {
                close_fd(&out_fd_);
                close_fd(&err_fd_);
                return true;
            }
        }
        // When the overall time runs out first, an exited child still counts as success, though
        // its streams may be open.
        if (remaining_ms(deadline) == 0) return exited_;
        pump(remaining_ms(deadline));
    }
}

// `stream` and `fd` refer to members, so each pump shows through them. The search covers
// everything received so far, including text that came before the call.
bool E2eProcess::wait_for_text(const std::string& stream, const int& fd, const std::string& text, int timeout_ms) {
    Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        if (stream.find(text) != std::string::npos) return true;
        // The exit alone is not enough to give up, since the last output may still be in the pipe.
        if ((exited_ && fd < 0) || remaining_ms(deadline) == 0 || pid_ <= 0) return false;
        pump(remaining_ms(deadline));
    }
}

bool E2eProcess::wait_for_output(const std::string& text, int timeout_ms) {
    return wait_for_text(out_, out_fd_, text, timeout_ms);
}

bool E2eProcess::wait_for_error(const std::string& text, int timeout_ms) {
    return wait_for_text(err_, err_fd_, text, timeout_ms);
}

void E2eProcess::send_signal(int signal_number) {
    if (pid_ > 0 && !exited_) kill(pid_, signal_number);
}

void E2eProcess::kill_now() {
    if (pid_ <= 0 || exited_) return;
    // setsid made the child leader of a group numbered like its pid, so the negative number also
    // reaches what it started in that group.
    kill(new_session_ ? -pid_ : pid_, SIGKILL);
    kill(pid_, SIGKILL);
    reap(true);
}

E2eResult e2e_run(const E2eSpawn& spawn, int timeout_ms) {
    E2eResult r;
    E2eProcess p;
    std::string error;
    if (!p.start(spawn, &error)) {
        // A program that could not be started leaves its reason in r.err, with timed_out not set
        // here.
        r.err = error;
        return r;
    }
    if (!p.wait(timeout_ms)) {
        r.timed_out = true;
        p.kill_now();
        // Collects what the killed program had already written, so a timed-out result still shows
        // its output.
        p.wait(2000);
    }
    r.exit_status = p.exit_status();
    r.term_signal = p.term_signal();
    r.out = p.out();
    r.err = p.err();
    return r;
}

// ---------------------------------------------------------------------------------------------

E2eHostSim::~E2eHostSim() {
    if (process_.pid() > 0 && !process_.exited()) stop(5000);
}

bool E2eHostSim::start(const std::string& binary, const std::string& dir, const std::vector<std::string>& args,
                       int timeout_ms) {
    log_ = dir + "/hostsim.log";
    E2eSpawn spawn;
    spawn.argv = {binary, "--log", log_};
    spawn.argv.insert(spawn.argv.end(), args.begin(), args.end());
    if (!process_.start(spawn)) return false;
    // Its first line is the pty; nothing comes before it.
    const std::string tag = "pty: ";
    if (!process_.wait_for_output("\n", timeout_ms)) return false;
    const std::string& out = process_.out();
    if (out.compare(0, tag.size(), tag) != 0) return false;
    // More lines may have arrived already, so the cut is at the first newline: "pty:
    // /dev/pts/4\n..." gives "/dev/pts/4".
    pty_ = out.substr(tag.size(), out.find('\n') - tag.size());
    return !pty_.empty();
}

std::string E2eHostSim::received() const { return e2e_read_file(log_).value_or(""); }

bool E2eHostSim::wait_for_line(const std::string& line, int timeout_ms) {
    // The newlines on both sides demand a whole line. The first line can't match, which is no
    // loss, as that one is the pty.
    return process_.wait_for_output("\n" + line + "\n", timeout_ms);
}

bool E2eHostSim::wait_exit(int timeout_ms) { return process_.wait(timeout_ms); }

// False means SIGTERM was not enough in time and the simulator had to be killed.
bool E2eHostSim::stop(int timeout_ms) {
    process_.send_signal(SIGTERM);
    if (process_.wait(timeout_ms)) return true;
    process_.kill_now();
    return false;
}

bool e2e_stop_hosts(const std::vector<E2eHostSim*>& hosts, int timeout_ms) {
    for (E2eHostSim* host : hosts) host->process().send_signal(SIGTERM);
    bool all = true;
    for (E2eHostSim* host : hosts) {
        if (host->process().wait(timeout_ms)) continue;
        host->process().kill_now();
        all = false;
    }
    return all;
}

// ---------------------------------------------------------------------------------------------

E2eTempDir::E2eTempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "varnox-e2e-XXXXXX").string();
    // mkdtemp fills in the X's in place, so `pattern` holds the real path afterwards.
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp: " + std::string(std::strerror(errno)));
    path_ = pattern;
}

E2eTempDir::~E2eTempDir() {
    // Tests may have taken rights away from a directory, and remove_all would then fail inside it.
    make_removable(path_);
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

std::string E2eTempDir::sub(const std::string& name) const {
    std::string p = path_ + "/" + name;
    std::error_code ec;
    std::filesystem::create_directories(p, ec);
    return p;
}

std::optional<std::string> e2e_read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    // A missing file gives nullopt and an empty one "", so comparisons can tell them apart.
    if (!in) return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool e2e_write_file(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out);
}

void e2e_expect_files(const std::string& run, const std::string& expect, const std::string& base) {
    for (const char* extension : E2E_EXTENSIONS) {
        SCOPED_TRACE(base + extension);
        const auto want = e2e_read_file(expect + "/" + base + extension);
        EXPECT_TRUE(want.has_value()) << "the host wrote no " << base << extension;
        if (want) {
            // A file the run didn't write reads as nullopt, which differs even from an empty
            // expected file.
            EXPECT_EQ(e2e_read_file(run + "/" + base + extension), want);
        }
    }
}

std::string e2e_find_program(const std::vector<std::string>& paths) {
    for (const std::string& path : paths)
        if (access(path.c_str(), X_OK) == 0) return path;
    return "";
}

std::string e2e_chat_path() { return e2e_find_program({"/usr/sbin/chat", "/usr/bin/chat"}); }

std::vector<std::string> e2e_list_dir(const std::string& path) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(path, ec)) {
        names.push_back(entry.path().filename().string());
    }
    // Directory order is unspecified, and tests compare with fixed lists. A directory that can't
    // be read gives an empty list.
    std::sort(names.begin(), names.end());
    return names;
}

bool e2e_write_config(const std::string& dir, int port, int irq) {
    // Two 16-bit numbers, low byte first: port 1 and irq 4 become 01 00 04 00. The brace list
    // keeps the zero bytes, which a C string would cut off.
    std::string bytes = {static_cast<char>(port & 0xFF), static_cast<char>((port >> 8) & 0xFF),
                         static_cast<char>(irq & 0xFF), static_cast<char>((irq >> 8) & 0xFF)};
    return e2e_write_file(dir + "/varnox2.cfg", bytes);
}

E2eSpawn e2e_varnox_spawn(const std::string& binary, const std::string& dir, const std::vector<std::string>& args,
                          const std::string& device) {
    E2eSpawn spawn;
    spawn.argv = {binary};
    spawn.argv.insert(spawn.argv.end(), args.begin(), args.end());
    spawn.cwd = dir;
    // A command's options come before it: exec,irq=4:COMMAND.
    const bool command = device.rfind("exec:", 0) == 0;
    spawn.env = {"VARNOX_COM1=" + (command ? "exec,irq=4:" + device.substr(5) : device + ",irq=4")};
    return spawn;
}

const char* const E2E_LOCK_DIR = "/var/lock";

bool e2e_lock_dir_writable() { return access(E2E_LOCK_DIR, W_OK | X_OK) == 0; }

std::string e2e_lock_file(const std::string& device) {
    // "/dev/pts/3" becomes "pts_3", hence LCK..pts_3. A path outside /dev keeps only its last
    // part.
    std::string name = device.rfind("/dev/", 0) == 0 ? device.substr(5) : device.substr(device.rfind('/') + 1);
    std::replace(name.begin(), name.end(), '/', '_');
    return std::string(E2E_LOCK_DIR) + "/LCK.." + name;
}

std::vector<std::string> e2e_lock_files(const std::string& device) {
    std::vector<std::string> files = {e2e_lock_file(device)};
    const std::string last = std::string(E2E_LOCK_DIR) + "/LCK.." + device.substr(device.rfind('/') + 1);
    if (last != files.front()) files.push_back(last);
    return files;
}

std::string e2e_lock_text(pid_t pid) {
    char text[32];
    // The number is padded to ten places: pid 1234 gives six spaces, the digits and a newline, 11
    // bytes.
    std::snprintf(text, sizeof text, "%10d\n", static_cast<int>(pid));
    return text;
}

// Gives 0 if the device opens, the errno if it doesn't, and -1 if the helper child could not be
// run or collected. Root passes permission checks, so it tries from a child that has given up its
// rights.
int e2e_open_as_ordinary_user(const std::string& device) {
    if (geteuid() != 0) {
        const int fd = open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        if (fd < 0) return errno;
        close(fd);
        return 0;
    }
    const pid_t pid = fork();
    if (pid == 0) {
        // The user id goes last, because without root the groups could no longer be changed.
        // Status 200 marks a failure to drop the rights.
        if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) _exit(200);
        const int fd = open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        _exit(fd >= 0 ? 0 : errno);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool e2e_device_locked(const std::string& device) {
    const int fd = open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return false;
    // flock conflicts between separate opens even within one process, so a lock held by the test
    // itself is seen too. A device that can't be opened counts as not locked.
    const bool locked = flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    close(fd);   // a lock we took goes with the descriptor
    return locked;
}

bool e2e_device_exclusive(const std::string& device) {
    const int fd = open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    int exclusive = 0;
    if (fd >= 0) {
        // `exclusive` stays 0 if the open or the query fails, so false covers those cases as well.
        ioctl(fd, TIOCGEXCL, &exclusive);
        close(fd);
    }
    return exclusive != 0;
}

std::string e2e_whole_lines(const std::string& text) {
    const size_t end = text.rfind("\r\n");
    // The +2 keeps the line end: "a\r\nb" gives "a\r\n", and text without a line end gives
    // nothing.
    return end == std::string::npos ? std::string() : text.substr(0, end + 2);
}

bool e2e_eventually(const std::function<bool()>& done, int timeout_ms, int step_ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < deadline) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(step_ms));
    }
    // One last look catches what came true during the final sleep, and makes a timeout of 0 a
    // single check.
    return done();
}

bool e2e_start_host_on(E2eProcess& process, const std::string& hostsim, const std::string& kind,
                       const std::vector<std::string>& args, std::string* wiring) {
    E2eSpawn spawn;
    spawn.argv = {hostsim};
    if (kind != "pty") spawn.argv.insert(spawn.argv.end(), {"--" + kind, "0"});
    spawn.argv.insert(spawn.argv.end(), args.begin(), args.end());
    if (!process.start(spawn) || !process.wait_for_output("\n", 10000)) return false;
    const std::string& out = process.out();
    const std::string tag = kind + ": ";
    if (out.compare(0, tag.size(), tag) != 0) return false;
    const std::string where = out.substr(tag.size(), out.find('\n') - tag.size());
    *wiring = kind == "pty" ? where : kind + ":127.0.0.1:" + where;
    return true;
}
