// The transcript of a line (VARNOX_LOG=FILE): every byte received, as receive() gives it to the
// UART, and every byte the program transmitted, in order, with the time it happened, written to
// a text file as it goes. It wraps whatever line the port has (a tty, a network host), so it
// records what the program saw and said: for a telnet host the data, never the protocol. When a
// harvest goes wrong, this file is what a user sends to whoever helps them, and what the host
// simulator replays (hostsim --replay).
//
// The file, appended to by each run (readable with less, grep or any editor):
//     # varnox line transcript, format 2, run of 2026-12-25 06:01:09 +0100; wired: COM1 telnet:bbs.example.net:23
//     # "< " received, "> " sent, "# " remarks; \\ \r \n \t \xNN escapes; see varnox(1)
//     # line opened (COM1 telnet:bbs.example.net:23)
//     # line: 115200 baud 8N1
//     # +0.412 s, at 0.412 s
//     < Name: 
//     # +2.301 s, at 2.713 s
//     # 6 byte(s) sent during the log-in, not recorded
//     < guest\r\n
//     < Command [?=Help] ? 
//     > C\xB3\xE7\x91\xDA\xA5\xF2
//     # lost: the far end closed the line
// Each line begins with "< " for bytes received or "> " for bytes sent. Printable ASCII stands
// for itself; a backslash is "\\", CR "\r", LF "\n", tab "\t", and every other byte "\xNN" (two
// upper-case hex digits; pc/linux/lines/transcriptcode.h). A new line begins where the direction changes, after each LF, and
// where a long run is wrapped, so the line breaks of the file carry no data: the bytes of one
// direction are its lines' text after the prefix, joined and unescaped. Lines beginning with
// "# " are remarks, not data: the run's first one (above) gives the format, the date and the
// wiring, the second how to read the rest; then the line opened, its speed and framing ("line: 9600 baud 7E1") whenever they are
// set, closed, hung up by the program, lost; "+G s, at T s" before bytes that came G seconds
// after the bytes before them (a pause at least as long as the larger of STAMP_GAP_NS and
// STAMP_GAP_CHARACTERS characters' time at the line's speed, in transcript.cpp), T seconds
// after the line opened; and "N byte(s) sent during the log-in, not recorded" where the log-in
// command or the user in the log-in terminal sent N bytes: what is sent during the log-in is
// never written, nor the pauses between the keys, what the host sends is.
//
// The file is never reached through a symbolic link, must be a plain file (a FIFO, device or
// directory at the name is refused, and nothing ever waits on one), is never one of the run's
// own files, and is created with mode 0600 (an existing file keeps the mode it has). It is
// checked when the ports are wired and created, or appended to, only when a line is first
// opened. A write that fails (a full disk, a file size limit) stops the transcript, cut back to
// its last whole line, and the reason is kept for the end of the run; the lines go on.
//
// Use: wrap the port's line before the machine gets it, and hand the machine the wrapper:
//     auto line = TranscriptLine::create(std::move(net_line), path, &problem);   // nullptr: no file
// A run whose ports are wired before it is known which one the program will use wraps every
// port's line around one shared file; the first line opened is the one recorded (a run uses
// one), and a later one opened beside it is only remarked on:
//     auto file = TranscriptFile::check(path, protected_names, &problem);        // nullptr: refused
//     auto line = TranscriptLine::create(std::move(tty_line), file, "COM1 /dev/ttyUSB0");
// Every call goes to the wrapped line. Text is written at each line end of the file and at
// service() and close() (and the halt is asked to call service() soon while some is held), so
// the line gets no system call per byte.
#pragma once
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "pc/line.h"

class TranscriptLine;

// The format version the first remark of a run gives.
constexpr int TRANSCRIPT_FORMAT = 2;

// The file a run's transcript goes to, shared by the lines that may be recorded in it.
class TranscriptFile {
public:
    // Whether `path` may take a run's transcript: not a symbolic link, a plain file or nothing
    // yet in a directory that exists, and none of `protected_names` (DOS names of the run's own
    // files, as they resolve: the same file, or a name in its directory that differs only in
    // case, which a DOS name would find). Creates nothing. nullptr, with "PATH: reason" in *problem, when it may not.
    static std::shared_ptr<TranscriptFile> check(const std::string& path,
                                                 const std::vector<std::string>& protected_names,
                                                 std::string* problem);
    ~TranscriptFile();
    TranscriptFile(const TranscriptFile&) = delete;
    TranscriptFile& operator=(const TranscriptFile&) = delete;

    // The wiring the run's first remark names ("COM1 tcp:127.0.0.1:5000").
    void set_wiring(const std::string& wiring) { wiring_ = wiring; }
    // The clock stamps are taken from (CLOCK_MONOTONIC unless a test sets one).
    void set_clock(pc_time_ns (*clock)()) { clock_ = clock; }
    pc_time_ns now() const;
    // Opens the file (once; later calls answer as the first did) and writes the run's first
    // remark. False when it cannot be made: the reason is in problem().
    bool begin();
    // Writes what is held; after a failure nothing more.
    void write_text(const std::string& text);
    // Closes the file, noting a failed close. Idempotent.
    void finish();
    // Why the transcript did not get everything ("could not write the transcript PATH: reason
    // (...)"), empty while nothing failed.
    const std::string& problem() const { return problem_; }

private:
    explicit TranscriptFile(const std::string& path) : path_(path) {}
    void fail(const std::string& what, int error);

    friend class TranscriptLine;
    std::string path_;
    std::string wiring_;
    pc_time_ns (*clock_)() = nullptr;
    int fd_ = -1;
    bool begun_ = false;
    bool failed_ = false;          // it stopped taking text: the lines go on without it
    off_t start_ = 0;              // its size before this run
    off_t kept_ = 0;               // its size after the last whole write
    off_t line_kept_ = 0;          // its size after the last write that ended a line
    std::string problem_;
    TranscriptLine* owner_ = nullptr;   // the line recorded: the first one opened
};

class TranscriptLine : public Line {
public:
    // Wraps `inner` around a shared file; `name` says in the remarks which line it is.
    static std::unique_ptr<TranscriptLine> create(std::unique_ptr<Line> inner, std::shared_ptr<TranscriptFile> file,
                                                  const std::string& name = "");
    // A line with a file of its own, made (or appended to) at once, with its first remark.
    // nullptr, with "PATH: reason" in *problem, when the file cannot be made.
    static std::unique_ptr<TranscriptLine> create(std::unique_ptr<Line> inner, const std::string& path,
                                                  std::string* problem);
    ~TranscriptLine() override;
    TranscriptLine(const TranscriptLine&) = delete;
    TranscriptLine& operator=(const TranscriptLine&) = delete;

    Line& inner() { return *inner_; }
    TranscriptFile& file() { return *file_; }

    bool open(std::string* problem) override;
    LineError open_error() const override { return inner_->open_error(); }
    void close() override;
    size_t receive(uint8_t* buf, size_t max) override;
    bool lost() override;
    const char* lost_reason() override { return inner_->lost_reason(); }
    bool paced() const override { return inner_->paced(); }
    LineTerms initial_settings() override;
    void transmit(uint8_t byte) override;
    void transmit_bytes(const uint8_t* bytes, size_t count) override;   // recorded once, passed on whole
    bool can_transmit() override { return inner_->can_transmit(); }
    void modem_control(bool dtr, bool rts) override;
    void line_settings(const LineTerms& terms) override;
    uint8_t modem_inputs() override { return inner_->modem_inputs(); }
    // What the wrapped line waits for, with a deadline for the text held meanwhile.
    LineWait wait(pc_time_ns now) override;
    void service(pc_time_ns now) override;

    // Writes what is held now (the halt does it through service()).
    void flush();
    // A remark of the machine's about this line (a log-in done, bytes dropped), when it is the
    // one recorded.
    void note(const std::string& text);
    // While on, bytes sent are counted, not recorded: the log-in's name and password.
    void set_secret(bool on);

private:
    TranscriptLine(std::unique_ptr<Line> inner, std::shared_ptr<TranscriptFile> file, const std::string& name);
    bool recording() const;
    void record(char direction, const uint8_t* bytes, size_t count);
    void stamp();
    void remark(const std::string& text);
    void end_line();
    void end_secret();
    void note_settings(const LineTerms& terms);

    std::unique_ptr<Line> inner_;
    std::shared_ptr<TranscriptFile> file_;
    std::string name_;
    bool opened_ = false;     // open() has succeeded once
    std::string held_;        // text not yet written
    char direction_ = 0;      // '<' or '>' while a line of that direction is open, else 0
    size_t line_width_ = 0;   // characters on the open line after its prefix
    bool lost_noted_ = false;
    bool dtr_raised_ = false;
    bool secret_ = false;
    size_t secret_sent_ = 0;  // bytes sent in secret since the last count remark
    pc_time_ns opened_at_ = 0;
    pc_time_ns last_event_ = 0;
    pc_time_ns char_ns_ = 0;  // one character's time at the line's speed (0: not known)
    std::string settings_;    // the speed and framing last remarked on
};

// "lost: REASON" for the remark on a lost line; nullptr: the far end closed it.
std::string transcript_lost_remark(const char* reason);
