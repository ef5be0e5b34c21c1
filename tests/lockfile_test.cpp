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

#include <ctime>
#include <string>
#include <vector>

#include "pc/linux/lines/lockfile.h"
#include "pc/linux/lines/ttyline.h"
#include "tests/support/e2e.h"
#include "tests/support/tempdir.h"
#include "tests/support/ttyport.h"

namespace {

struct LiveProcess {
    pid_t pid = fork();
    LiveProcess() {
        if (pid == 0) {
            pause();
            _exit(0);
        }
    }
    ~LiveProcess() { end(); }
    void end() {
        if (pid <= 0) return;
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        pid = -1;
    }
};

TEST(TtyLockName, AsOtherSerialProgramsNameIt) {
    TempDir dir;
    Pty pty;
    ASSERT_EQ(symlink(pty.slave().c_str(), "modem"), 0);
    const std::string pts = pty.slave().substr(std::string("/dev/pts/").size());
    struct Row {
        std::string path;
        std::string name;
    };
    const Row rows[] = {
        {"/dev/ttyS0", "LCK..ttyS0"},
        {"/dev/ttyUSB7", "LCK..ttyUSB7"},             // named as given while it is not there
        {pty.slave(), "LCK..pts_" + pts},             // below /dev/: each '/' as '_'
        {dir.path() + "/modem", "LCK..pts_" + pts},   // a link: the device it leads to
        {"/nonexistent/vmodem0", "LCK..vmodem0"},     // outside /dev/: its own name
        {"", ""},
    };
    for (const Row& r : rows) EXPECT_EQ(tty_lock_name(r.path), r.name) << r.path;
}

class TtyLockTest : public ::testing::Test {
protected:
    std::string lock() const { return dir_.path() + "/" + tty_lock_name(pty_.slave()); }
    void write_lock(const std::string& text) {
        write_bytes(lock(), std::vector<unsigned char>(text.begin(), text.end()));
    }
    bool lock_exists() const { return access(lock().c_str(), F_OK) == 0; }

    TempDir dir_;
    Pty pty_;
};

TEST_F(TtyLockTest, OursHoldsOurPidWhileTheDeviceIsHeldAndGoesWithIt) {
    const mode_t saved = umask(077);   // the lock file is readable by all whatever the umask
    {
        TtyLine line(pty_.slave(), dir_.path());
        std::string problem;
        ASSERT_TRUE(line.open(&problem)) << problem;
        umask(saved);
        EXPECT_EQ(e2e_read_file(lock()).value_or(""), e2e_lock_text(getpid()));
        struct stat st {};
        ASSERT_EQ(stat(lock().c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0644u);
        // A second line on the device, as a second program would be: the lock file names us.
        TtyLine second(pty_.slave(), dir_.path());
        EXPECT_FALSE(second.open(&problem));
        EXPECT_EQ(problem, pty_.slave() + " is in use by PID " + std::to_string(getpid()) + " (lock file " + lock() + ")");
        EXPECT_EQ(e2e_read_file(lock()).value_or(""), e2e_lock_text(getpid())) << "a refused open leaves the holder's file alone";
        line.close();
        EXPECT_FALSE(lock_exists());
        ASSERT_TRUE(line.open(&problem)) << problem;
        EXPECT_EQ(e2e_read_file(lock()).value_or(""), e2e_lock_text(getpid()));
    }   // destroyed while open: closed, and the file goes with it
    umask(saved);
    EXPECT_FALSE(lock_exists());
}

TEST_F(TtyLockTest, ALiveOwnerRefusesTheDeviceInEveryFormItsPidIsWritten) {
    LiveProcess owner;
    ASSERT_GT(owner.pid, 0);
    int binary = int(owner.pid);
    struct Row {
        const char* what;
        std::string text;
    };
    const Row rows[] = {
        {"ten characters", e2e_lock_text(owner.pid)},
        {"with the program's name and user after it", e2e_lock_text(owner.pid).substr(0, 10) + " minicom someone\n"},
        {"without padding or line end", std::to_string(owner.pid)},
        {"as a binary int", std::string(reinterpret_cast<const char*>(&binary), sizeof binary)},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        write_lock(r.text);
        TtyLine line(pty_.slave(), dir_.path());
        std::string problem;
        EXPECT_FALSE(line.open(&problem));
        EXPECT_EQ(problem, pty_.slave() + " is in use by PID " + std::to_string(owner.pid) + " (lock file " + lock() + ")");
        EXPECT_EQ(line.open_error(), LineError::BUSY);
        EXPECT_EQ(e2e_read_file(lock()).value_or(""), r.text) << "the owner's file is left as it is";
        EXPECT_EQ(pty_.settings().c_lflag & ICANON, ICANON) << "the device is not even opened";
    }
    // A lock file just created, its PID not written yet, is taken as in use.
    write_lock("");
    TtyLine line(pty_.slave(), dir_.path());
    std::string problem;
    EXPECT_FALSE(line.open(&problem));
    EXPECT_EQ(problem, pty_.slave() + " is in use by another program (lock file " + lock() + ")");
}

TEST_F(TtyLockTest, AStaleLockFileIsRemovedAndTheDeviceTaken) {
    LiveProcess gone;
    ASSERT_GT(gone.pid, 0);
    const pid_t dead = gone.pid;
    gone.end();
    struct Row {
        const char* what;
        std::string text;
        bool old;   // dated back, as a file left from a while ago
    };
    const Row rows[] = {
        {"a PID that is gone", e2e_lock_text(dead), false},
        {"our own PID, left by an earlier process", e2e_lock_text(getpid()), false},
        {"an empty file from a while ago", "", true},
        {"no PID at all", "garbage\n", true},
        {"PID 0", e2e_lock_text(0), true},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        write_lock(r.text);
        if (r.old) {
            const timespec times[2] = {{0, UTIME_OMIT}, {time(nullptr) - 3600, 0}};
            ASSERT_EQ(utimensat(AT_FDCWD, lock().c_str(), times, 0), 0);
        }
        TtyLine line(pty_.slave(), dir_.path());
        std::string problem;
        ASSERT_TRUE(line.open(&problem)) << problem;
        EXPECT_EQ(e2e_read_file(lock()).value_or(""), e2e_lock_text(getpid()));
        line.close();
        EXPECT_FALSE(lock_exists());
    }
}

TEST_F(TtyLockTest, WithoutALockDirectoryTheFlockAloneKeepsOthersOut) {
    TtyLine line(pty_.slave(), dir_.path() + "/missing");
    std::string problem;
    ASSERT_TRUE(line.open(&problem)) << problem;
    TtyLine second(pty_.slave(), dir_.path() + "/missing");
    EXPECT_FALSE(second.open(&problem));
    EXPECT_EQ(problem, pty_.slave() + " is locked by another program");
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
