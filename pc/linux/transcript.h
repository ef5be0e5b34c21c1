// The transcript of a line (VARNOX_LOG=FILE): every byte received, as receive() gives it to the
// UART, and every byte the program transmitted, in order, written to a text file as it goes.
// It wraps whatever line the port has (a tty, a network host), so it records what the program
// saw and said: for a telnet host the data, never the protocol. When a harvest goes wrong, this
// file is what a user sends to whoever helps them.
//
// The file, made afresh for each run (readable with less, grep or any editor):
//     # varnox line transcript: "< " received, "> " sent; \\ \r \n \t \xNN escapes
//     < Name: \r\n
//     > guest\r
//     < \r\n
//     < Command [?=Help] ? 
//     > C\xB3\xE7\x91\xDA\xA5\xF2
//     # lost: the far end closed the line
// Each line begins with "< " for bytes received or "> " for bytes sent. Printable ASCII stands
// for itself; a backslash is "\\", CR "\r", LF "\n", tab "\t", and every other byte "\xNN" (two
// upper-case hex digits). A new line begins where the direction changes, after each LF, and
// where a long run is wrapped, so the line breaks of the file carry no data: the bytes of one
// direction are its lines' text after the prefix, joined and unescaped. Lines beginning with
// "# " are remarks (the line opened, closed, hung up by the program, lost), not data.
//
// Use: wrap the port's line before the machine gets it, and hand the machine the wrapper:
//     auto line = TranscriptLine::create(std::move(net_line), path, &problem);   // nullptr: no file
// A run whose ports are wired before it is known which one the program will use wraps every
// port's line around one shared file; the first line opened is the one recorded (a run uses
// one), and a later one opened beside it is only remarked on:
//     auto file = TranscriptLine::make_file(path, &problem);                     // nullptr: no file
//     auto line = TranscriptLine::create(std::move(tty_line), file, "COM1 /dev/ttyUSB0");
// Every call goes to the wrapped line. Text is written at each line end of the file and at
// service() and close() (and the halt is asked to call service() soon while some is held), so
// the line gets no system call per byte.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "pc/line.h"

// The file a run's transcript goes to, shared by the lines that may be recorded in it.
struct TranscriptFile;

class TranscriptLine : public Line {
public:
    // Creates (or empties) `path` and writes the header. nullptr, with "PATH: reason" in
    // *problem, when the file cannot be made.
    static std::shared_ptr<TranscriptFile> make_file(const std::string& path, std::string* problem);
    // Wraps `inner` around a shared file; `name` says in the remarks which line it is.
    static std::unique_ptr<TranscriptLine> create(std::unique_ptr<Line> inner, std::shared_ptr<TranscriptFile> file,
                                                  const std::string& name = "");
    // Creates (or empties) `path` and writes the first remark. nullptr, with "PATH: reason" in
    // *problem, when the file cannot be made.
    static std::unique_ptr<TranscriptLine> create(std::unique_ptr<Line> inner, const std::string& path,
                                                  std::string* problem);
    ~TranscriptLine() override;
    TranscriptLine(const TranscriptLine&) = delete;
    TranscriptLine& operator=(const TranscriptLine&) = delete;

    Line& inner() { return *inner_; }

    bool open(std::string* problem) override;
    void close() override;
    size_t receive(uint8_t* buf, size_t max) override;
    bool lost() override;
    bool paced() const override { return inner_->paced(); }
    void initial_settings(uint16_t* divisor, uint8_t* lcr) override { inner_->initial_settings(divisor, lcr); }
    void transmit(uint8_t byte) override;
    bool can_transmit() override { return inner_->can_transmit(); }
    void modem_control(bool dtr, bool rts) override;
    void line_settings(uint16_t divisor, uint8_t lcr) override { inner_->line_settings(divisor, lcr); }
    uint8_t modem_inputs() override { return inner_->modem_inputs(); }
    int wait_descriptor() override { return inner_->wait_descriptor(); }
    bool output_waiting() override { return inner_->output_waiting(); }
    pc_time_ns next_service(pc_time_ns now) override;
    void service(pc_time_ns now) override;

    // Writes what is held now (the halt does it through service()).
    void flush();
    // A remark of the machine's about this line (a log-in done, bytes dropped), when it is the
    // one recorded.
    void note(const std::string& text);

private:
    TranscriptLine(std::unique_ptr<Line> inner, std::shared_ptr<TranscriptFile> file, const std::string& name);
    bool recording() const;
    void record(char direction, const uint8_t* bytes, size_t count);
    void remark(const std::string& text);
    void end_line();

    std::unique_ptr<Line> inner_;
    std::shared_ptr<TranscriptFile> file_;
    std::string name_;
    bool opened_ = false;     // open() has succeeded once
    std::string held_;        // text not yet written
    char direction_ = 0;      // '<' or '>' while a line of that direction is open, else 0
    size_t line_width_ = 0;   // characters on the open line after its prefix
    bool lost_noted_ = false;
    bool dtr_raised_ = false;
};
