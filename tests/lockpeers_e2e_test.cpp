// Whole runs beside the serial terminal programs users also put on the line, each started by the
// test in tmux on the host simulator's pty: picocom and tio, which flock the device, and minicom
// and cu, which mark it with a lock file in /var/lock, each naming the file in its own way
// (minicom by the path under /dev/ with '/' as '_', or the last component of a path outside it;
// cu by the last component). While a run holds the line (a host that stalls in the sector
// capture keeps it mid-harvest) each program is refused, and while a program holds it a run is
// refused: given the pty's real name, a link to it outside /dev/, the two names crossed, and (as
// root, who alone may make one) a name in a folder of /dev/ as udev makes them.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ostream>
#include <string>
#include <vector>

#include "pc/linux/lines/lockfile.h"
#include "tests/support/e2e.h"
#include "tests/support/terminal.h"

namespace {

constexpr int WAIT_MS = 20000;
constexpr int RUN_TIMEOUT_MS = 60000;

// A serial terminal program, as the test starts it and as it reacts.
struct Peer {
    const char* name;
    std::vector<std::string> programs;   // where Debian puts it
    std::string options;                 // before the device
    std::string after;                   // after the device
    const char* ready;                   // what its pane shows once it has the line
    const char* refused;                 // what it says on standard error when it is refused ("%s": the device)
    bool lock_file;                      // it marks the line with a lock file (else a flock)
};

// For test names and messages: the program's name.
void PrintTo(const Peer& peer, std::ostream* os) { *os << peer.name; }

const Peer PEERS[] = {
    {"picocom", {"/usr/bin/picocom"}, "--noreset ", "", "Terminal ready",
     "FATAL: cannot lock %s: Resource temporarily unavailable", false},
    {"tio", {"/usr/bin/tio"}, "", "", "Connected", "Device file is locked by another process", false},
    {"minicom", {"/usr/bin/minicom"}, "-D ", "", "Welcome to minicom", "Device %s is locked.", true},
    {"cu", {"/usr/bin/cu"}, "-l ", " -s 38400", "Connected.", "cu: %s: Line in use", true},
};

std::string with_device(const char* text, const std::string& device) {
    std::string s = text;
    const size_t at = s.find("%s");
    if (at != std::string::npos) s.replace(at, 2, device);
    return s;
}

std::string last_component(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// The lock file `peer` makes when given `device`.
std::string peer_lock_file(const Peer& peer, const std::string& device) {
    std::string name = last_component(device);
    if (std::string(peer.name) == "minicom" && device.rfind("/dev/", 0) == 0) {
        name = device.substr(5);
        for (char& c : name)
            if (c == '/') c = '_';
    }
    return std::string(E2E_LOCK_DIR) + "/LCK.." + name;
}

// The PID a lock file holds (0: none, or no file).
pid_t lock_file_pid(const std::string& path) { return pid_t(std::atol(e2e_read_file(path).value_or("").c_str())); }

// The host simulator's pty, stalling half-way through the sector capture, with a link to it
// outside /dev/ and, as root, one in a folder of /dev/ of the test's own. Every lock file named
// after any of these names is removed before and after: the names are this pty's alone.
class HostLine {
public:
    bool start() {
        // As root the line is opened to everyone: cu runs as the uucp user there.
        if (!host_.start(e2e_binary("hostsim"), tmp_.sub("host"), {"--stall-in", "sector"})) return false;
        real_ = host_.pty();
        const std::string number = last_component(real_);
        link_ = tmp_.path() + "/varnox-link-pts" + number;
        if (geteuid() == 0 && (chmod(real_.c_str(), 0666) != 0 || chmod(tmp_.path().c_str(), 0755) != 0)) return false;
        if (symlink(real_.c_str(), link_.c_str()) != 0) return false;
        if (geteuid() == 0) {
            static int serial = 0;
            dev_folder_ = "/dev/varnox-e2e-" + std::to_string(getpid()) + "-" + std::to_string(++serial);
            dev_link_ = dev_folder_ + "/pts" + number + "-port0";
            if (mkdir(dev_folder_.c_str(), 0755) != 0 || symlink(real_.c_str(), dev_link_.c_str()) != 0) return false;
        }
        remove_lock_files();
        return e2e_write_config(tmp_.sub("run"), 1, 4) && e2e_write_config(tmp_.sub("second"), 1, 4);
    }
    ~HostLine() {
        // While the host still holds the pty, its number (and so every name here) is this
        // line's alone; once it lets go, another test's pty may get the number, and its run
        // the lock files of those names.
        remove_lock_files();
        host_.process().kill_now();   // nothing is read from its log any more
        if (!dev_link_.empty()) unlink(dev_link_.c_str());
        if (!dev_folder_.empty()) rmdir(dev_folder_.c_str());
    }
    const std::string& real() const { return real_; }
    const std::string& link() const { return link_; }
    const std::string& dev_link() const { return dev_link_; }
    std::string dir(const char* name) const { return tmp_.path() + "/" + name; }
    E2eHostSim& host() { return host_; }

private:
    void remove_lock_files() const {
        std::vector<std::string> files = e2e_lock_files(real_);
        files.push_back(std::string(E2E_LOCK_DIR) + "/LCK.." + last_component(link_));
        if (!dev_link_.empty()) {
            std::string under = dev_link_.substr(5);
            for (char& c : under)
                if (c == '/') c = '_';
            files.push_back(std::string(E2E_LOCK_DIR) + "/LCK.." + under);
            files.push_back(std::string(E2E_LOCK_DIR) + "/LCK.." + last_component(dev_link_));
        }
        for (const std::string& f : files) std::remove(f.c_str());
    }

    E2eTempDir tmp_;
    E2eHostSim host_;
    std::string real_, link_, dev_folder_, dev_link_;
};

// A peer program on `device` in a tmux pane of its own, its standard error and exit status in
// files of the line's directory.
class PeerRun {
public:
    PeerRun(const Peer& peer, const std::string& program, const std::string& device, const std::string& dir)
        : err_(unused(dir + "/peer.err")), status_(unused(dir + "/peer.status")),
          tmux_("lockpeers", "peer", 80, 24,
                "HOME=" + dir + " " + program + " " + peer.options + device + peer.after + " 2>" + err_ +
                    "; echo $? >" + status_ + "; sleep 600") {}
    // The test is done with the peer: its pane's programs end now, not at the tmux server's
    // hang-up, after which cu sleeps two seconds before it lets go of the line. Lock files a
    // program killed so leaves behind go with the line's.
    ~PeerRun() {
        const long pane = std::atol(tmux_.format("peer", "#{pane_pid}").c_str());
        if (pane > 1) kill(pid_t(-pane), SIGKILL);
    }
    PeerRun(const PeerRun&) = delete;
    PeerRun& operator=(const PeerRun&) = delete;
    bool started() const { return tmux_.ready(); }
    // Waits until its pane shows `ready`, the program still running.
    bool holds(const char* ready) const {
        return e2e_eventually([&] { return tmux_.text("peer").find(ready) != std::string::npos; }, WAIT_MS) &&
               !e2e_read_file(status_);
    }
    // Waits for it to end; its exit status (-1 when it did not end) and what it said.
    int ended(std::string* said) const {
        if (!e2e_eventually([&] { return e2e_read_file(status_).has_value() && !e2e_read_file(status_)->empty(); },
                            WAIT_MS))
            return -1;
        *said = e2e_read_file(err_).value_or("");
        return std::atoi(e2e_read_file(status_)->c_str());
    }
    std::string screen() const { return tmux_.text("peer"); }

private:
    // `path`, with whatever an earlier peer left there removed (before the pane starts).
    static std::string unused(const std::string& path) {
        std::remove(path.c_str());
        return path;
    }

    std::string err_, status_;
    TmuxServer tmux_;
};

class LockPeers : public ::testing::TestWithParam<Peer> {
protected:
    void SetUp() override {
        program_ = e2e_find_program(GetParam().programs);
        if (program_.empty())
            GTEST_SKIP() << GetParam().name << " is not installed (Debian package " << GetParam().name << ")";
        ASSERT_NE(shell("tmux -V 2>&1").find("tmux"), std::string::npos) << "tmux is not installed";
        if (!e2e_lock_dir_writable()) GTEST_SKIP() << E2E_LOCK_DIR << " is not writable for this user: no lock files";
        // The lock directory the peers use, and Varnox's.
        ASSERT_STREQ(TTY_LOCK_DIR, E2E_LOCK_DIR);
    }

    // A run holds the line, given `ours`: the peer, given `theirs`, is refused, and leaves the
    // run's lock files as they are; the run then stops as a stopped run does.
    void peer_refused_while_a_run_holds(const std::string& ours, const std::string& theirs) {
        SCOPED_TRACE("the run given " + ours + ", " + GetParam().name + " given " + theirs);
        HostLine line;
        ASSERT_TRUE(line.start());
        E2eProcess run;
        ASSERT_TRUE(run.start(e2e_varnox_spawn(e2e_binary("varnox"), line.dir("run"), {"DATA"}, resolve(line, ours))));
        ASSERT_TRUE(line.host().wait_for_line("stage: sector half", RUN_TIMEOUT_MS)) << run.err();
        for (const std::string& file : e2e_lock_files(line.real()))
            EXPECT_EQ(e2e_read_file(file), e2e_lock_text(run.pid())) << file;

        PeerRun peer(GetParam(), program_, resolve(line, theirs), line.dir("host"));
        ASSERT_TRUE(peer.started());
        std::string said;
        const int status = peer.ended(&said);
        EXPECT_NE(status, 0) << peer.screen();
        EXPECT_NE(said.find(with_device(GetParam().refused, resolve(line, theirs))), std::string::npos)
            << said << peer.screen();
        for (const std::string& file : e2e_lock_files(line.real()))
            EXPECT_EQ(e2e_read_file(file), e2e_lock_text(run.pid())) << "the refused program leaves " << file;

        ASSERT_FALSE(run.exited()) << run.err();
        run.send_signal(SIGTERM);
        ASSERT_TRUE(run.wait(WAIT_MS));
        EXPECT_EQ(run.exit_status(), 143) << run.err();
        for (const std::string& file : e2e_lock_files(line.real()))
            EXPECT_FALSE(e2e_read_file(file).has_value()) << file << " ends with the run";
    }

    // The peer holds the line, given `theirs`: a run given `ours` is refused by the peer's lock
    // file (its PID and file named) or its flock, creates nothing, and leaves the peer's lock as it is.
    void run_refused_while_the_peer_holds(const std::string& theirs, const std::string& ours) {
        SCOPED_TRACE(std::string(GetParam().name) + " given " + theirs + ", the run given " + ours);
        HostLine line;
        ASSERT_TRUE(line.start());
        const std::string peer_device = resolve(line, theirs), run_device = resolve(line, ours);
        PeerRun peer(GetParam(), program_, peer_device, line.dir("host"));
        ASSERT_TRUE(peer.started());
        ASSERT_TRUE(peer.holds(GetParam().ready)) << peer.screen();
        std::string says;
        const std::string theirs_file = peer_lock_file(GetParam(), peer_device);
        if (GetParam().lock_file) {
            // The peer's lock file is in the directory the run looks in.
            const pid_t holder = lock_file_pid(theirs_file);
            ASSERT_GT(holder, 0) << theirs_file;
            says = "varnox: COM1 cannot be opened: " + run_device + " is in use by PID " + std::to_string(holder) +
                   " (lock file " + theirs_file + ")\n";
        } else {
            ASSERT_TRUE(e2e_device_locked(line.real()));
            says = "varnox: COM1 cannot be opened: " + run_device + " is locked by another program; `fuser -v " +
                   run_device + "` lists who has it open\n";
        }
        const std::string before = e2e_read_file(theirs_file).value_or("");

        const E2eResult r = e2e_run(e2e_varnox_spawn(e2e_binary("varnox"), line.dir("second"), {"DATA"}, run_device),
                                    RUN_TIMEOUT_MS);
        ASSERT_FALSE(r.timed_out);
        EXPECT_EQ(r.exit_status, 2) << r.err;
        EXPECT_EQ(r.err, says);
        EXPECT_EQ(e2e_list_dir(line.dir("second")), std::vector<std::string>{"varnox2.cfg"});
        EXPECT_EQ(e2e_read_file(theirs_file).value_or(""), before) << "the peer's lock is left as it is";
        for (const std::string& file : e2e_lock_files(line.real())) {
            if (file == theirs_file) continue;
            EXPECT_FALSE(e2e_read_file(file).has_value()) << "the refused run keeps none of its own: " << file;
        }
        EXPECT_TRUE(peer.holds(GetParam().ready)) << "the peer still has the line";
    }

    // "real", "link" (outside /dev/) or "dev" (in a folder of /dev/) as the line's name.
    static std::string resolve(const HostLine& line, const std::string& which) {
        if (which == "link") return line.link();
        if (which == "dev") return line.dev_link();
        return line.real();
    }

    std::string program_;
};

TEST_P(LockPeers, KeptOutBothWaysUnderTheSameName) {
    for (const char* name : {"real", "link"}) {
        peer_refused_while_a_run_holds(name, name);
        run_refused_while_the_peer_holds(name, name);
    }
}

// The run takes the line under every name a peer could have been given that it can know of; a
// peer given a name the run cannot know of (a link outside /dev/) keeps the run out by its lock
// file, whose owner has this very tty open.
TEST_P(LockPeers, KeptOutBothWaysUnderDifferentNamesOfTheDevice) {
    peer_refused_while_a_run_holds("link", "real");
    run_refused_while_the_peer_holds("real", "link");
    run_refused_while_the_peer_holds("link", "real");
    // A link outside /dev/ that the run was not given has a lock file name only the peer knows:
    // a program of flocks is kept out all the same.
    if (!GetParam().lock_file) peer_refused_while_a_run_holds("real", "link");
}

// udev's names (serial/by-id, serial/by-path) are links in folders of /dev/: a peer given one
// names its lock file after it, which the run holds too.
TEST_P(LockPeers, KeptOutBothWaysUnderANameInDev) {
    if (geteuid() != 0) GTEST_SKIP() << "making a name in /dev/ takes root";
    peer_refused_while_a_run_holds("real", "dev");
    run_refused_while_the_peer_holds("dev", "real");
    peer_refused_while_a_run_holds("dev", "real");
}

INSTANTIATE_TEST_SUITE_P(Peers, LockPeers, ::testing::ValuesIn(PEERS),
                         [](const ::testing::TestParamInfo<Peer>& info) { return std::string(info.param.name); });

}  // namespace
