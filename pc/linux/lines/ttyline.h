// The cable to a real tty: a serial device with a modem on it, or a pty whose other end is the
// host or a bridge to it. Opened only when the program takes the port over, without disturbing
// the line, and marked in use meanwhile as other serial programs mark it (lock files, a flock);
// read on the main line when bytes are due; given back with the line still up unless the
// program dropped DTR, with nothing left on the device that would keep the next program out.
#pragma once
#include <sys/stat.h>
#include <termios.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "pc/line.h"
#include "pc/linux/lines/lockfile.h"

// A tty's speed and framing as a line's terms: its output speed (the input speed where that is
// B0), CSIZE, CSTOPB, PARENB, PARODD and CMSPAR. Speeds above 115200, the fastest an 8250
// goes, read as 115200, and so does a hung-up or unknown speed.
LineTerms tty_terms_from_termios(const termios& t);
// The other way: the standard speed nearest to the terms' rate (never above 115200, the fastest
// an 8250 goes) and the framing; the rest of `t` is left alone.
void tty_apply_terms(termios* t, const LineTerms& terms);
// The kind of failure an errno from opening or looking at a device is.
LineError tty_open_error(int err);

// What decides whether a user may open a device, as far as advice goes.
struct TtyAccess {
    mode_t mode = 0;           // the permission bits
    std::string group;         // the device's group, by name (its number when it has none)
    bool root_group = false;   // the group is root's
    bool yours = false;        // the device belongs to this user
    bool in_session = false;   // this process has the device's group
    bool in_account = false;   // the user's account lists the group (perhaps not yet in this session)
};
TtyAccess tty_access_of(const struct stat& st);
// What a user who may not open the device `shown` can do about it, as the rest of a sentence
// that gave the system's reason ("; to use it, join its group dialout (...)"), or "" when the
// user has that group already (then something else refuses). The device's own group is named;
// a group without read and write access, and the groups no user should join (root, tty), leave
// it to the administrator, and a device of the user's own that the user shut out is the user's.
std::string tty_permission_advice(const TtyAccess& access, const std::string& shown);
// The same for the device at `path` as it is now ("" when it cannot be looked at).
std::string tty_permission_hint(const std::string& path);

class TtyLine final : public Line {
public:
    // `lock_dir` is where the lock files go (TTY_LOCK_DIR but in tests).
    explicit TtyLine(std::string path, std::string lock_dir = TTY_LOCK_DIR);
    ~TtyLine() override;
    TtyLine(const TtyLine&) = delete;
    TtyLine& operator=(const TtyLine&) = delete;

    // Refuses a device another program marks as in use with a live lock file under any name
    // another program would give it (a stale one is removed, and a notice says so), marks it as
    // ours with a lock file of our PID under each of them where the lock directory lets us,
    // opens it without becoming our controlling terminal and without waiting for carrier,
    // refuses it when a live owner of a lock file of any other name has it open,
    // flocks it against other programs that do the same, puts it in raw mode with speed and
    // framing as found and clears hang-up-on-close at once, so that even a killed run leaves
    // the line up. Nothing is set on the device that would outlive the process and refuse the
    // next program its open (no exclusive mode).
    bool open(std::string* problem) override;
    LineError open_error() const override { return error_; }
    // Sends what is still queued (bounded wait) and closes the device with every setting put
    // back as found, except that while the program holds DTR up hang-up-on-close stays off;
    // then removes our lock files.
    void close() override;

    size_t receive(uint8_t* buf, size_t max) override;
    bool lost() override { return lost_; }
    LineTerms initial_settings() override { return terms_; }
    void transmit(uint8_t byte) override;
    void transmit_bytes(const uint8_t* bytes, size_t count) override;
    bool can_transmit() override;
    void modem_control(bool dtr, bool rts) override;
    void line_settings(const LineTerms& terms) override;
    uint8_t modem_inputs() override;
    // The device, readable for what comes and writable while THR bytes wait for it; service()
    // at every chance while they wait, and on a device with modem lines every 50 ms to read
    // their status.
    LineWait wait(pc_time_ns now) override;
    void service(pc_time_ns now) override;

private:
    void flush_out();
    void read_modem_status();
    void lose();

    const std::string path_;
    const std::string lock_dir_;
    std::vector<std::string> lock_paths_;   // our lock files while we hold the device
    int fd_ = -1;
    LineError error_ = LineError::NONE;   // why the last open() failed
    termios original_{};              // as found, put back on close
    termios current_{};               // as last applied
    bool has_modem_ = false;          // the device has modem lines (a pty has none)
    LineTerms terms_;                 // as last applied (as found, at first)
    std::vector<uint8_t> out_;        // THR bytes the device has not taken yet
    bool lost_ = false;
    bool dtr_raised_ = false;         // the program has raised DTR (so a later drop is its own)
    bool rts_raised_ = false;
    bool dtr_on_ = false;             // DTR as the program last wrote it
    int modem_bits_ = 0;              // last TIOCMGET result
    pc_time_ns next_modem_poll_ = 0;
};
