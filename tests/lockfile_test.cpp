// Lock files, in a lock directory of the test's own: what other serial programs leave there
// decides whether the device is taken, and ours is there exactly while we hold the device.
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "pc/linux/lines/lockfile.h"
#include "pc/linux/lines/ttyline.h"
#include "tests/support/e2e.h"
#include "tests/support/tempdir.h"
#include "tests/support/ttyport.h"

namespace {

// A process that lives until the test ends it: the owner of another program's lock file,
// holding `device` open when one is given.
struct LiveProcess {
    pid_t pid = -1;
    explicit LiveProcess(const std::string& device = "") {
        int ready[2];
        if (pipe(ready) != 0) return;
        pid = fork();
        if (pid == 0) {
            // Only the device it is given: none of the test's own descriptors.
            for (int fd = 3; fd < 1024; ++fd)
                if (fd != ready[1]) close(fd);
            const int fd = device.empty() ? 0 : open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
            if (fd >= 0 && write(ready[1], "!", 1) == 1) pause();
            _exit(0);
        }
        close(ready[1]);
        char c = 0;
        if (pid > 0 && read(ready[0], &c, 1) != 1) end();   // it could not open the device
        close(ready[0]);
    }
    ~LiveProcess() { end(); }
    void end() {
        if (pid <= 0) return;
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        pid = -1;
    }
};

TEST(TtyLockNames, AsEachPeerNamesTheDeviceItWasGiven) {
    struct Row {
        std::vector<std::string> paths;
        std::vector<std::string> names;
        size_t name_max = 255;
    };
    const std::string by_id = "usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0";
    const Row rows[] = {
        {{"/dev/ttyUSB0"}, {"LCK..ttyUSB0"}},
        // Below /dev/: the path there with each '/' as '_', and the last component.
        {{"/dev/pts/3"}, {"LCK..pts_3", "LCK..3"}},
        {{"/dev/serial/by-id/" + by_id}, {"LCK..serial_by-id_" + by_id, "LCK.." + by_id}},
        // Outside /dev/: the last component alone.
        {{"/home/someone/modem"}, {"LCK..modem"}},
        {{"modem"}, {"LCK..modem"}},
        // Each name once, in the order of the paths.
        {{"/dev/pts/3", "/dev/pts/3", "/tmp/3", "/dev/ttyS0"}, {"LCK..pts_3", "LCK..3", "LCK..ttyS0"}},
        // Names of no file.
        {{"", "/dev/", "/dev/serial/", "/tmp/.", "/tmp/.."}, {}},
        // A name too long for the lock directory is left out; the short form of the same path stays.
        {{"/dev/serial/by-id/" + by_id}, {"LCK.." + by_id}, 5 + by_id.size()},
    };
    for (const Row& r : rows) {
        std::string shown;
        for (const std::string& p : r.paths) shown += p + " ";
        EXPECT_EQ(tty_lock_names(r.paths, r.name_max), r.names) << shown;
    }
}

// A folder standing in for /dev/, with names of the pty in the places udev and users make them,
// and names the walk must pass over.
// Every form a lock file's PID is found in, the binary one whichever bytes the PID is made of
// (a low byte may be an ASCII digit, a middle one a NUL).
TEST(TtyLockFilePid, TextInEveryLayoutAndBinaryWhateverItsBytes) {
    auto binary = [](int pid) { return std::string(reinterpret_cast<const char*>(&pid), sizeof pid); };
    const struct {
        std::string text;
        pid_t pid;
    } rows[] = {
        {"     25394\n", 25394},
        {"     25394 minicom someone\n", 25394},
        {"25394", 25394},
        {"123\n", 123},
        {binary(25394), 25394},     // '2' 'c' 0 0
        {binary(12849), 12849},     // '1' '2' 0 0
        {binary(0x00300031), 0x00300031},
        {binary(7), 7},
        {binary(0), 0},
        {binary(-5), 0},
        {"", 0},
        {"abc\n", 0},
        {"12x4", 0},
        {"99999999999\n", 0},
    };
    for (const auto& r : rows) EXPECT_EQ(tty_lock_file_pid(r.text.data(), r.text.size()), r.pid) << r.text.size() << " bytes";
}

TEST(TtyDeviceNames, TheDeviceItselfThePathAsGivenAndItsOtherNamesInTheDeviceFolder) {
    TempDir dir;
    Pty pty;
    const std::string dev = dir.path() + "/dev";
    for (const char* folder : {"dev", "dev/serial", "dev/serial/by-id", "dev/serial/by-path", "dev/pts", "dev/a",
                               "dev/a/b", "dev/a/b/c", "dev/a/b/c/d"})
        ASSERT_EQ(mkdir((dir.path() + "/" + folder).c_str(), 0755), 0) << folder;
    struct Link {
        const char* name;
        std::string target;
    };
    const Link links[] = {
        {"modem", pty.slave()},
        {"serial/by-id/usb-Test-if00-port0", "../../modem"},       // relative, through another link
        {"serial/by-path/pci-0000:00:14.0-usb-0:2:1.0", pty.slave()},
        {"a/b/c/deep", pty.slave()},
        {"a/b/c/d/too-deep", pty.slave()},                          // below the depth looked at
        {"pts/in-the-ptys-folder", pty.slave()},                    // a folder left out
        {"stdin", "/proc/self/fd/" + std::to_string(pty.observer())},   // into /proc: left out
        {"null", "/dev/null"},                                      // another device
        {"loop", "loop"},                                           // leads nowhere
        {"serial-again", "serial"},                                 // a folder's link is not followed
    };
    for (const Link& l : links) ASSERT_EQ(symlink(l.target.c_str(), (dev + "/" + l.name).c_str()), 0) << l.name;
    struct stat st {};
    ASSERT_EQ(stat(pty.slave().c_str(), &st), 0);
    const std::vector<std::string> others = {dev + "/a/b/c/deep", dev + "/modem",
                                             dev + "/serial/by-id/usb-Test-if00-port0",
                                             dev + "/serial/by-path/pci-0000:00:14.0-usb-0:2:1.0"};
    EXPECT_EQ(tty_links_to(st.st_rdev, dev), others);

    const std::string given = dev + "/serial/by-id/usb-Test-if00-port0";
    std::vector<std::string> names = {pty.slave(), given};
    names.insert(names.end(), others.begin(), others.end());
    EXPECT_EQ(tty_device_names(given, dev), names);
    // A path that is no device: itself, twice over (once as the device, once as given).
    EXPECT_EQ(tty_device_names("/nonexistent/ttyUSB7", dev),
              (std::vector<std::string>{"/nonexistent/ttyUSB7", "/nonexistent/ttyUSB7"}));
}

class TtyLockTest : public ::testing::Test {
protected:
    // The pty's lock files: LCK..pts_N as minicom names it, and LCK..N as cu does.
    std::string number() const { return pty_.slave().substr(std::string("/dev/pts/").size()); }
    std::vector<std::string> locks() const {
        return {dir_.path() + "/LCK..pts_" + number(), dir_.path() + "/LCK.." + number()};
    }
    std::string lock() const { return locks().front(); }
    void write_lock(const std::string& text, const std::string& path) {
        write_bytes(path, std::vector<unsigned char>(text.begin(), text.end()));
    }
    void write_lock(const std::string& text) { write_lock(text, lock()); }
    bool lock_exists() const {   // any of them
        for (const std::string& l : locks())
            if (access(l.c_str(), F_OK) == 0) return true;
        return false;
    }

    TempDir dir_;
    Pty pty_;
};

TEST_F(TtyLockTest, OursHoldsOurPidUnderEachNameWhileTheDeviceIsHeldAndGoesWithIt) {
    const mode_t saved = umask(077);   // the lock files are readable by all whatever the umask
    {
        TtyLine line(pty_.slave(), dir_.path());
        std::string problem;
        ASSERT_TRUE(line.open(&problem)) << problem;
        umask(saved);
        for (const std::string& l : locks()) {
            EXPECT_EQ(e2e_read_file(l).value_or(""), e2e_lock_text(getpid())) << l;
            struct stat st {};
            ASSERT_EQ(stat(l.c_str(), &st), 0) << l;
            EXPECT_EQ(st.st_mode & 07777, 0644u) << l;
        }
        // A second line on the device, as a second program would be: the lock file names us.
        TtyLine second(pty_.slave(), dir_.path());
        EXPECT_FALSE(second.open(&problem));
        EXPECT_EQ(problem, pty_.slave() + " is in use by PID " + std::to_string(getpid()) + " (lock file " + lock() + ")");
        for (const std::string& l : locks())
            EXPECT_EQ(e2e_read_file(l).value_or(""), e2e_lock_text(getpid())) << "a refused open leaves the holder's files alone";
        line.close();
        EXPECT_FALSE(lock_exists());
        ASSERT_TRUE(line.open(&problem)) << problem;
        EXPECT_EQ(e2e_read_file(locks().back()).value_or(""), e2e_lock_text(getpid()));
    }   // destroyed while open: closed, and the files go with it
    umask(saved);
    EXPECT_FALSE(lock_exists());
}

TEST_F(TtyLockTest, ALiveOwnerOfAnyNameRefusesTheDeviceInEveryFormItsPidIsWritten) {
    LiveProcess owner;
    ASSERT_GT(owner.pid, 0);
    int binary = int(owner.pid);
    struct Row {
        const char* what;
        std::string text;
        size_t name;   // which of locks()
    };
    const Row rows[] = {
        {"ten columns and a newline", e2e_lock_text(owner.pid), 0},
        {"with the program's name and user after it", e2e_lock_text(owner.pid).substr(0, 10) + " minicom someone\n", 0},
        {"without padding or line end", std::to_string(owner.pid), 0},
        {"as a binary int", std::string(reinterpret_cast<const char*>(&binary), sizeof binary), 0},
        {"under the last component's name", e2e_lock_text(owner.pid), 1},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        const std::string held = locks()[r.name];
        write_lock(r.text, held);
        TtyLine line(pty_.slave(), dir_.path());
        std::string problem;
        EXPECT_FALSE(line.open(&problem));
        EXPECT_EQ(problem, pty_.slave() + " is in use by PID " + std::to_string(owner.pid) + " (lock file " + held + ")");
        EXPECT_EQ(line.open_error(), LineError::BUSY);
        EXPECT_EQ(e2e_read_file(held).value_or(""), r.text) << "the owner's file is left as it is";
        EXPECT_EQ(pty_.settings().c_lflag & ICANON, ICANON) << "the device is not even opened";
        for (const std::string& l : locks()) {
            if (l == held) continue;
            EXPECT_NE(access(l.c_str(), F_OK), 0) << "none of ours is kept: " << l;
        }
        std::remove(held.c_str());
    }
    // A lock file just created, its PID not written yet, is taken as in use.
    write_lock("");
    TtyLine line(pty_.slave(), dir_.path());
    std::string problem;
    EXPECT_FALSE(line.open(&problem));
    EXPECT_EQ(problem, pty_.slave() + " is in use by another program (lock file " + lock() + ")");
}

// A program given a name of the device that no rule gives us (a link outside /dev/) has a lock
// file of that name: its owner keeps us out when it has this very device open, and only then.
TEST_F(TtyLockTest, ALiveLockOfAnyOtherNameRefusesTheDeviceWhenItsOwnerHasItOpen) {
    Pty elsewhere;
    struct Row {
        const char* what;
        std::string device;   // the owner's open device ("": none)
        bool refused;
    };
    const Row rows[] = {
        {"the owner has this device open", pty_.slave(), true},
        {"the owner has another device open", elsewhere.slave(), false},
        {"the owner has no device open", "", false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        LiveProcess owner(r.device);
        ASSERT_GT(owner.pid, 0);
        const std::string other = dir_.path() + "/LCK..modem";
        write_lock(e2e_lock_text(owner.pid), other);
        TtyLine line(pty_.slave(), dir_.path());
        std::string problem;
        EXPECT_EQ(line.open(&problem), !r.refused) << problem;
        if (r.refused) {
            EXPECT_EQ(problem, pty_.slave() + " is in use by PID " + std::to_string(owner.pid) + " (lock file " + other + ")");
            EXPECT_EQ(line.open_error(), LineError::BUSY);
        }
        EXPECT_EQ(lock_exists(), !r.refused) << "ours only while the device is taken";
        line.close();
        EXPECT_FALSE(lock_exists());
        EXPECT_EQ(e2e_read_file(other).value_or(""), e2e_lock_text(owner.pid)) << "the owner's file is left as it is";
    }
}

TEST_F(TtyLockTest, AStaleLockFileIsRemovedAndSaidAndTheDeviceTaken) {
    LiveProcess gone;
    ASSERT_GT(gone.pid, 0);
    const pid_t dead = gone.pid;
    gone.end();
    struct Row {
        const char* what;
        std::string text;
        bool old;         // dated back, as a file left from a while ago
        size_t name;      // which of locks()
        std::string said;   // after "removed the stale lock FILE"
    };
    const std::string dead_pid = " of PID " + std::to_string(dead);
    const Row rows[] = {
        {"a PID that is gone", e2e_lock_text(dead), false, 0, dead_pid},
        {"a PID that is gone, under the last component's name", e2e_lock_text(dead), false, 1, dead_pid},
        {"our own PID, left by an earlier process", e2e_lock_text(getpid()), false, 0, " of PID " + std::to_string(getpid())},
        {"an empty file from a while ago", "", true, 0, ", which names no process"},
        {"no PID at all", "garbage\n", true, 1, ", which names no process"},
        {"PID 0", e2e_lock_text(0), true, 0, ", which names no process"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        const std::string stale = locks()[r.name];
        write_lock(r.text, stale);
        if (r.old) {
            const timespec times[2] = {{0, UTIME_OMIT}, {time(nullptr) - 3600, 0}};
            ASSERT_EQ(utimensat(AT_FDCWD, stale.c_str(), times, 0), 0);
        }
        std::vector<std::string> held, notes;
        std::string problem;
        ASSERT_TRUE(lockfile_take(pty_.slave(), dir_.path(), pty_.slave(), &held, &notes, &problem)) << problem;
        EXPECT_EQ(held, locks());
        EXPECT_EQ(notes, std::vector<std::string>{"removed the stale lock " + stale + r.said});
        for (const std::string& l : locks()) EXPECT_EQ(e2e_read_file(l).value_or(""), e2e_lock_text(getpid())) << l;
        lockfile_drop(&held);
        EXPECT_TRUE(held.empty());
        EXPECT_FALSE(lock_exists());
    }
}

// A stale file we may not remove (another user's in a directory where only a file's owner may
// remove it, or a lock directory we may not write to) is said, and the run goes on with the
// locks it has. As root, the take is made as nobody, for whom root's file is another user's.
TEST_F(TtyLockTest, AStaleLockFileThatCannotBeRemovedIsSaidAndTheRunGoesOn) {
    LiveProcess gone;
    ASSERT_GT(gone.pid, 0);
    const pid_t dead = gone.pid;
    gone.end();
    const bool root = geteuid() == 0;
    const std::string locks_dir = dir_.path() + "/locks";
    ASSERT_EQ(mkdir(locks_dir.c_str(), 0755), 0);
    const std::string stale = locks_dir + "/LCK..pts_" + number(), ours = locks_dir + "/LCK.." + number();
    write_lock(e2e_lock_text(dead), stale);
    // Root: a sticky directory all may write to, as /run/lock is. Others: one nobody may write to.
    ASSERT_EQ(chmod(locks_dir.c_str(), root ? 01777 : 0555), 0);
    ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    const pid_t child = fork();
    if (child == 0) {
        if (root && (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0)) _exit(2);
        std::vector<std::string> held, notes;
        std::string problem, said;
        const bool taken = lockfile_take(pty_.slave(), locks_dir, pty_.slave(), &held, &notes, &problem);
        for (const std::string& h : held) said += "held " + h + "\n";
        for (const std::string& n : notes) said += "note " + n + "\n";
        lockfile_drop(&held);
        const bool sent = write(out[1], said.data(), said.size()) == ssize_t(said.size());
        _exit(taken && sent ? 0 : 1);
    }
    close(out[1]);
    std::string said;
    char buf[1024];
    ssize_t n;
    while ((n = read(out[0], buf, sizeof buf)) > 0) said.append(buf, size_t(n));
    close(out[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    chmod(locks_dir.c_str(), 0755);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    const std::string why = std::strerror(root ? EPERM : EACCES);
    EXPECT_EQ(said, (root ? "held " + ours + "\n" : std::string()) + "note cannot remove the stale lock " + stale + " (" +
                        why + "): other programs may not see this run's lock\n");
    EXPECT_EQ(e2e_read_file(stale).value_or(""), e2e_lock_text(dead));
    EXPECT_NE(access(ours.c_str(), F_OK), 0) << "ours goes with the take's end";
}

// A name of the device that udev or the administrator gave it in /dev/ is locked too: a peer
// given that name looks for its lock file. Making a name there takes root.
TEST_F(TtyLockTest, ANameOfTheDeviceInDevIsLockedToo) {
    if (geteuid() != 0) GTEST_SKIP() << "making a link in /dev/ takes root";
    const std::string link = "/dev/varnox-lock-test-" + std::to_string(getpid()) + "-pts" + number();
    ASSERT_EQ(symlink(pty_.slave().c_str(), link.c_str()), 0);
    struct RemoveLink {
        std::string path;
        ~RemoveLink() { unlink(path.c_str()); }
    } remove_link{link};
    const std::string theirs = dir_.path() + "/LCK.." + link.substr(5);
    TtyLine line(pty_.slave(), dir_.path());
    std::string problem;
    ASSERT_TRUE(line.open(&problem)) << problem;
    EXPECT_EQ(e2e_read_file(theirs).value_or(""), e2e_lock_text(getpid()));
    line.close();
    EXPECT_NE(access(theirs.c_str(), F_OK), 0);
    // Held under that name by another program: refused, whichever name we were given.
    LiveProcess owner;
    ASSERT_GT(owner.pid, 0);
    write_lock(e2e_lock_text(owner.pid), theirs);
    for (const std::string& given : {pty_.slave(), link}) {
        TtyLine again(given, dir_.path());
        EXPECT_FALSE(again.open(&problem)) << given;
        EXPECT_EQ(problem, given + " is in use by PID " + std::to_string(owner.pid) + " (lock file " + theirs + ")");
    }
}

TEST_F(TtyLockTest, WithoutALockDirectoryTheFlockAloneKeepsOthersOut) {
    TtyLine line(pty_.slave(), dir_.path() + "/missing");
    std::string problem;
    ASSERT_TRUE(line.open(&problem)) << problem;
    TtyLine second(pty_.slave(), dir_.path() + "/missing");
    EXPECT_FALSE(second.open(&problem));
    EXPECT_EQ(problem, pty_.slave() + " is locked by another program; `fuser -v " + pty_.slave() + "` lists who has it open");
    EXPECT_EQ(second.open_error(), LineError::BUSY);
    line.close();
    EXPECT_TRUE(second.open(&problem)) << problem;
    EXPECT_EQ(second.open_error(), LineError::NONE);
}

TEST_F(TtyLockTest, AFileThatReplacedOursMeanwhileIsNotRemoved) {
    LiveProcess other;
    ASSERT_GT(other.pid, 0);
    TtyLine line(pty_.slave(), dir_.path());
    std::string problem;
    ASSERT_TRUE(line.open(&problem)) << problem;
    write_lock(e2e_lock_text(other.pid));   // someone took our file for stale and put theirs there
    line.close();
    EXPECT_EQ(e2e_read_file(lock()).value_or(""), e2e_lock_text(other.pid));
}

// A tty in exclusive mode, as a program that sets it leaves it while the device stays open
// anywhere, refuses every open but root's: an ordinary user is told so, and how it ends.
TEST_F(TtyLockTest, ADeviceInExclusiveModeIsExplainedToAnOrdinaryUser) {
    ASSERT_EQ(ioctl(pty_.observer(), TIOCEXCL), 0);
    std::string problem;
    if (geteuid() != 0) {
        TtyLine line(pty_.slave(), dir_.path());
        EXPECT_FALSE(line.open(&problem));
    } else {
        // Root opens it regardless: the open is made as nobody, to whom the pty is open.
        ASSERT_EQ(chmod(pty_.slave().c_str(), 0666), 0);
        int pipe_fds[2];
        ASSERT_EQ(pipe(pipe_fds), 0);
        const pid_t child = fork();
        if (child == 0) {
            if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
            TtyLine line(pty_.slave(), dir_.path() + "/missing");
            std::string why;
            const bool opened = line.open(&why);
            const bool sent = write(pipe_fds[1], why.data(), why.size()) == ssize_t(why.size());
            _exit(!opened && sent ? 0 : 1);
        }
        close(pipe_fds[1]);
        char buf[1024];
        ssize_t n;
        while ((n = read(pipe_fds[0], buf, sizeof buf)) > 0) problem.append(buf, size_t(n));
        close(pipe_fds[0]);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    EXPECT_EQ(problem, pty_.slave() + " is held in exclusive mode by another program; `fuser -v " + pty_.slave() +
                           "` lists who has it open, and it is free once they all close it (for a pty, also the "
                           "program on its other end)");
    EXPECT_FALSE(lock_exists()) << "no lock file left for a device not taken";
    ioctl(pty_.observer(), TIOCNXCL);
}


}  // namespace
