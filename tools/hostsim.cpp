// The host simulator: the host's menus as a state machine, and the loop that runs it on the
// master side of a pty, paced like a serial line at the slave's speed.
#include "tools/hostsim.h"

#include <fcntl.h>
#include <getopt.h>
#include <libtelnet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

// ---------------------------------------------------------------------------------------------
// The host's menus.

HostMachine::HostMachine(const HostScript& script, HostStage cut)
    : script_(script), cut_command_(hostscript_stage_command(script, cut)) {}

// Input is queued first, so bytes that arrive during an answer wait for their turn and are not
// lost. The same pump runs again when output has been taken, which is how a typed-ahead command
// gets started.
void HostMachine::receive(uint8_t byte) {
    in_.push_back(byte);
    pump();
}

// Works through the input for as long as no answer is going out; a pause takes the next
// byte as its answer (only a space lets it go on, as the program never sends another).
void HostMachine::pump() {
    for (;;) {
        if (!out_.empty()) {
            if (out_.front().kind != Item::wait || in_.empty()) return;
            uint8_t b = in_.front();
            in_.pop_front();
            // Any other byte is used up here without effect: it neither ends the pause nor stays
            // queued as a command.
            if (b == ' ') out_.pop_front();
            continue;
        }
        if (in_.empty()) return;
        uint8_t b = in_.front();
        in_.pop_front();
        interpret(b);
    }
}

// In the tools menu the secret is tried before the command table. Bytes that continue it are
// swallowed silently; the sixth switches to report mode. A byte that breaks the sequence is looked
// up as an ordinary command, unless it starts the secret again, so two secret bytes followed by
// 'V' still give the 'V' answer.
void HostMachine::interpret(uint8_t byte) {
    if (mode_ == HostMode::tools) {
        if (byte == HOST_REPORT_SECRET[secret_matched_]) {
            if (++secret_matched_ == sizeof HOST_REPORT_SECRET) {
                secret_matched_ = 0;
                mode_ = HostMode::report;
                answer(script_.report_entry, "enter", false);
            }
            return;
        }
        // Clearing the count on a mismatch also means that leaving the tools menu with 'Q' cannot
        // leave a half-matched secret behind for the next visit.
        secret_matched_ = byte == HOST_REPORT_SECRET[0] ? 1 : 0;
        if (secret_matched_ != 0) return;
    }
    const HostCommand* c = hostscript_find(script_, mode_, byte);
    if (c == nullptr) return;
    // The menu changes before the answer has gone out. That does no harm, because the pump
    // interprets no further byte until the output queue is empty.
    mode_ = c->next;
    // The comparison is by address, so both pointers must come from the same script object. Only
    // the first request is cut.
    bool cut_here = c == cut_command_ && !cut_given_;
    if (cut_here) cut_given_ = true;
    answer(c->answer, c->stage, cut_here);
}

// Turns the pieces into a queue of byte runs, pauses and at most one cut. A stage name is reported
// the first time it comes up, so asking again for the same report adds no second progress line.
void HostMachine::answer(const HostAnswer& a, const char* stage, bool cut_here) {
    if (stage != nullptr && std::find(stages_seen_.begin(), stages_seen_.end(), stage) == stages_seen_.end()) {
        stages_seen_.push_back(stage);
        events_.push_back(std::string("stage: ") + stage);
    }
    // A whole answer is sent past read_end, to its last piece, so that the prompt's tail is there
    // for the next reader. A cut one stops before the piece chosen as its middle.
    size_t end = cut_here ? hostscript_half(a) : a.pieces.size();
    for (size_t i = 0; i < end; ++i) {
        const HostPiece& p = a.pieces[i];
        if (p.role == HostRole::wait) {
            out_.push_back({Item::wait, ""});
        } else if (!out_.empty() && out_.back().kind == Item::bytes) {
            // Neighbouring pieces are joined into one run, because their roles matter to the
            // expected files and not on the line. A pause between them starts a new run.
            out_.back().data += p.bytes;
        } else {
            out_.push_back({Item::bytes, p.bytes});
        }
    }
    // Nothing removes this marker from the queue, so from here on the machine neither sends nor
    // interprets anything, though it still accepts input.
    if (cut_here) out_.push_back({Item::cut, ""});
}

// Returns up to max bytes and stops early at a pause or a cut. Finishing a run calls the pump,
// which may begin the answer to a queued command, and the loop then goes on into that answer
// within the same call.
std::string HostMachine::take_output(size_t max) {
    std::string taken;
    while (taken.size() < max && !out_.empty() && out_.front().kind == Item::bytes) {
        Item& item = out_.front();
        size_t n = std::min(max - taken.size(), item.data.size() - out_offset_);
        taken.append(item.data, out_offset_, n);
        // The offset marks how far the front run has been sent, which saves erasing from the front
        // of a long report for every small portion.
        out_offset_ += n;
        if (out_offset_ == item.data.size()) {
            out_.pop_front();
            out_offset_ = 0;
            pump();
        }
    }
    return taken;
}

bool HostMachine::has_output() const { return !out_.empty() && out_.front().kind == Item::bytes; }

bool HostMachine::waiting_for_space() const { return !out_.empty() && out_.front().kind == Item::wait; }

bool HostMachine::at_cut() const { return !out_.empty() && out_.front().kind == Item::cut; }

// Hands the collected lines over and leaves the list empty, so each one is reported once.
std::vector<std::string> HostMachine::take_events() {
    std::vector<std::string> e;
    e.swap(events_);
    return e;
}

// ---------------------------------------------------------------------------------------------
// The log-in in front of the menus.

const char* const HOSTSIM_NAME_PROMPT = "\r\nName: ";
const char* const HOSTSIM_WORD_PROMPT = "Password: ";
const char* const HOSTSIM_WELCOME = "\r\nWelcome.\r\nCommand (?=Help)? ";

// An empty name means no log-in: the session starts in the host phase and every byte goes to the
// menus at once. Otherwise the name prompt is queued before anything has been received.
HostSession::HostSession(const HostScript& script, HostStage cut, const std::string& name, const std::string& word)
    : machine_(script, cut), name_(name), word_(word), phase_(name.empty() ? Phase::host : Phase::name) {
    if (phase_ == Phase::name) out_ = HOSTSIM_NAME_PROMPT;
}

// Acts as a small line editor until the log-in succeeds, then as a plain pass-through. If the
// client ends the password with CR LF, the LF already reaches the menus, where no command has that
// letter and it is ignored.
void HostSession::receive(uint8_t byte) {
    if (phase_ == Phase::host) {
        machine_.receive(byte);
        return;
    }
    if (byte == '\r') {
        field_done();
    } else if (byte == 0x08 || byte == 0x7F) {
        if (!typed_.empty()) {
            typed_.pop_back();
            // Moves back, blanks the character and moves back again. Nothing is sent for the
            // password, since its characters were not echoed either.
            if (phase_ == Phase::name) out_ += "\b \b";
        }
    } else if (byte >= 0x20 && byte != 0xFF) {
        typed_.push_back(char(byte));
        if (phase_ == Phase::name) out_.push_back(char(byte));   // the word is not shown
    }
    // LF and NUL after a CR, and other control bytes, mean nothing here.
}

// Called on each CR. The first one stores the name and asks for the password without judging the
// name; both are compared together after the second, so a wrong name and a wrong password get the
// same reply.
void HostSession::field_done() {
    out_ += "\r\n";
    if (phase_ == Phase::name) {
        typed_name_ = typed_;
        typed_.clear();
        phase_ = Phase::word;
        out_ += HOSTSIM_WORD_PROMPT;
        return;
    }
    const bool ok = typed_name_ == name_ && typed_ == word_;
    // Both fields are emptied on success and on refusal. Left-over text would otherwise be put in
    // front of the next attempt.
    typed_.clear();
    typed_name_.clear();
    events_.push_back(ok ? "login: ok" : "login: refused");
    if (!ok) {
        out_ += "Login incorrect.\r\n";
        out_ += HOSTSIM_NAME_PROMPT;
        phase_ = Phase::name;
        return;
    }
    // Skips the two characters "\r\n" at the start of the welcome, because this function sent a
    // line end on entry. The rest closes with the command prompt, so the client can go on as if it
    // had met the host without a log-in.
    out_ += HOSTSIM_WELCOME + 2;   // the line end is already out
    phase_ = Phase::host;
}

// Log-in text goes out before anything from the menus, and one call does not mix the two. The
// caller asks again on its next round, so a short result does not mean that there is no more.
std::string HostSession::take_output(size_t max) {
    if (!out_.empty()) {
        std::string taken = out_.substr(0, max);
        out_.erase(0, taken.size());
        return taken;
    }
    return phase_ == Phase::host ? machine_.take_output(max) : std::string();
}

bool HostSession::has_output() const { return !out_.empty() || (phase_ == Phase::host && machine_.has_output()); }

std::vector<std::string> HostSession::take_events() {
    std::vector<std::string> e;
    e.swap(events_);
    // The session's own lines go first, which puts "login: ok" ahead of the stages that can only
    // follow it.
    for (auto& m : machine_.take_events()) e.push_back(std::move(m));
    return e;
}

// ---------------------------------------------------------------------------------------------
// The command line.

const char* const HOSTSIM_USAGE =
    "usage: hostsim [options]\n"
    "  --baud N            line speed of the pty (default 115200); output is paced to it\n"
    "  --link PATH         make PATH a symlink to the pty's slave side\n"
    "  --log FILE          append every byte received to FILE\n"
    "  --stall-in STAGE    stop sending half-way through that answer (sector|port|fighter|info)\n"
    "  --hangup-in STAGE   close the line half-way through that answer\n"
    "  --expect DIR BASE   write the files a correct run makes as DIR/BASE.SCT, .PRT, .FTR, .INF\n"
    "  --once              exit when every program has closed the line again\n"
    "  --sectors N         universe size (default 120): how long the reports are\n"
    "  --tcp PORT          serve on 127.0.0.1 PORT as a raw byte stream instead of a pty\n"
    "                      (0: any free port); output is paced to --baud\n"
    "  --telnet PORT       the same as a telnet server: options negotiated on connect,\n"
    "                      telnet commands mixed into the data\n"
    "  --login NAME:WORD   ask for a name and a password first; the command prompt follows\n"
    "Options take their values as --opt VALUE or --opt=VALUE. On a port, each connection\n"
    "gets the conversation from its start; with --once the first one's end ends the host.\n"
    "Prints \"pty: PATH\", \"tcp: PORT\" or \"telnet: PORT\" once the line is ready,\n"
    "\"stage: NAME\" as the run goes on, \"stage: NAME half\" where it stalls or hangs up,\n"
    "\"login: ok\" or \"login: refused\" for each answered log-in, and for telnet\n"
    "\"telnet: terminal TYPE\" and \"telnet: window COLSxROWS\" as the client tells them.\n";

namespace {

struct BaudRate {
    long baud;
    speed_t speed;
};

const BaudRate BAUD_RATES[] = {
    {50, B50},           {75, B75},           {110, B110},         {134, B134},         {150, B150},
    {200, B200},         {300, B300},         {600, B600},         {1200, B1200},       {1800, B1800},
    {2400, B2400},       {4800, B4800},       {9600, B9600},       {19200, B19200},     {38400, B38400},
    {57600, B57600},     {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},
    {576000, B576000},   {921600, B921600},   {1000000, B1000000}, {1152000, B1152000}, {1500000, B1500000},
    {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000}, {3500000, B3500000}, {4000000, B4000000},
};

// The fallback keeps the function total, but a speed checked by hostsim_valid_baud never reaches
// it, as both search the same table.
speed_t speed_of(long baud) {
    for (const auto& r : BAUD_RATES) {
        if (r.baud == baud) return r.speed;
    }
    return B115200;
}

// The whole text has to be a number: "12x" fails because the parse stops at 'x', and an empty text
// because it does not move at all. errno is cleared first since strtol sets it on overflow but
// does not reset it. On failure the caller's value is left as it was.
bool parse_number(const char* text, long low, long high, long* value) {
    char* end = nullptr;
    errno = 0;
    long v = std::strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || v < low || v > high) return false;
    *value = v;
    return true;
}

}  // namespace

bool hostsim_valid_baud(long baud) {
    for (const auto& r : BAUD_RATES) {
        if (r.baud == baud) return true;
    }
    return false;
}

// Starts from default options, reads the arguments in order and checks combinations at the end,
// where the order in which they were given no longer matters. On failure *error holds one message
// and the options may be partly filled, so the caller should not use them.
bool hostsim_parse(int argc, char** argv, HostSimOptions* o, std::string* error) {
    *o = HostSimOptions{};
    // Numbering starts at 1000 so that no long option can be confused with a character code such
    // as 'h', ':' or '?', which getopt_long returns in the same variable.
    enum { BAUD = 1000, LINK, LOG, STALL, HANGUP, EXPECT, ONCE, SECTORS, TCP, TELNET, LOGIN };
    static const option LONG_OPTIONS[] = {
        {"help", no_argument, nullptr, 'h'},          {"baud", required_argument, nullptr, BAUD},
        {"link", required_argument, nullptr, LINK},   {"log", required_argument, nullptr, LOG},
        {"stall-in", required_argument, nullptr, STALL}, {"hangup-in", required_argument, nullptr, HANGUP},
        {"expect", required_argument, nullptr, EXPECT}, {"once", no_argument, nullptr, ONCE},
        {"sectors", required_argument, nullptr, SECTORS}, {"tcp", required_argument, nullptr, TCP},
        {"telnet", required_argument, nullptr, TELNET}, {"login", required_argument, nullptr, LOGIN},
        {nullptr, 0, nullptr, 0},
    };
    auto stage = [&](const char* name, HostStage* s) {
        *s = hostscript_stage_from_name(optarg);
        if (*s != HostStage::none) return true;
        *error = std::string(name) + ": unknown stage '" + optarg + "' (sector, port, fighter or info)";
        return false;
    };
    // '+': options end at the first other argument; ':': missing values are told apart.
    optind = 0;
    // Silences getopt's own messages, as this function words its errors itself. The optind reset
    // to 0 before it makes glibc start afresh, so the function can be called more than once in a
    // process.
    opterr = 0;
    for (;;) {
        // Remembers which argument is about to be read, so that an error can quote it. While
        // optind is still 0 the first one is argv[1].
        const int previous = optind == 0 ? 1 : optind;
        const int c = getopt_long(argc, argv, "+:h", LONG_OPTIONS, nullptr);
        if (c == -1) break;
        const std::string given = previous < argc ? argv[previous] : "";
        const std::string name = given.substr(0, given.find('='));
        switch (c) {
            case 'h': o->help = true; break;
            case BAUD:
                if (!parse_number(optarg, 1, 100000000, &o->baud) || !hostsim_valid_baud(o->baud)) {
                    *error = std::string("--baud: '") + optarg + "' is not a tty speed";
                    return false;
                }
                break;
            case LINK: o->link = optarg; break;
            case LOG: o->log = optarg; break;
            case STALL:
                if (!stage("--stall-in", &o->stall)) return false;
                break;
            case HANGUP:
                if (!stage("--hangup-in", &o->hangup)) return false;
                break;
            case EXPECT:
                // Two values: DIR (attached with '=' or not) and BASE after it.
                if (optind >= argc) {
                    *error = "--expect needs two values";
                    return false;
                }
                o->expect_dir = optarg;
                // Takes BASE by hand and steps optind over it; otherwise the next round would stop
                // at it as an unexpected argument. This relies on the leading '+', which keeps
                // getopt from reordering the arguments.
                o->expect_base = argv[optind++];
                break;
            case ONCE: o->once = true; break;
            case SECTORS: {
                long n = 0;
                if (!parse_number(optarg, 10, 100000, &n)) {
                    *error = std::string("--sectors: '") + optarg + "' is not a number from 10 to 100000";
                    return false;
                }
                o->sectors = static_cast<int>(n);
                break;
            }
            case TCP:
            case TELNET: {
                long n = 0;
                if (!parse_number(optarg, 0, 65535, &n)) {
                    *error = std::string(c == TCP ? "--tcp" : "--telnet") + ": '" + optarg + "' is not a port from 0 to 65535";
                    return false;
                }
                if (o->serve != HostSimOptions::Serve::pty) {
                    *error = "--tcp and --telnet cannot be used together";
                    return false;
                }
                o->serve = c == TCP ? HostSimOptions::Serve::tcp : HostSimOptions::Serve::telnet;
                o->port = static_cast<int>(n);
                break;
            }
            case LOGIN: {
                const std::string value = optarg;
                const size_t colon = value.find(':');
                // The split is at the first colon, so "a:b:c" gives the name "a" and the password
                // "b:c". An empty name is refused because it stands for "no log-in" in the
                // session, and CR or LF because a CR ends a field there and neither can be typed
                // into one.
                if (colon == std::string::npos || colon == 0 || colon + 1 == value.size() ||
                    value.find_first_of("\r\n") != std::string::npos) {
                    *error = "--login: '" + value + "' is not NAME:WORD";
                    return false;
                }
                o->login_name = value.substr(0, colon);
                o->login_word = value.substr(colon + 1);
                break;
            }
            case ':':
                *error = name + " needs " + (name == "--expect" ? "two values" : "a value");
                return false;
            default:
                *error = "unknown option '" + given + "'";
                return false;
        }
    }
    if (optind < argc) {
        *error = std::string("unexpected argument '") + argv[optind] + "'";
        return false;
    }
    if (o->stall != HostStage::none && o->hangup != HostStage::none) {
        *error = "--stall-in and --hangup-in cannot be used together";
        return false;
    }
    if (o->serve != HostSimOptions::Serve::pty && !o->link.empty()) {
        *error = "--link is for the pty; --tcp and --telnet serve a port";
        return false;
    }
    return true;
}

// Writes the files one after another and stops at the first failure, leaving those already
// written. An existing directory is used as it is, but its parent has to exist, since mkdir
// creates one level.
bool hostsim_write_expected(const HostScript& script, HostStage cut, const std::string& dir, const std::string& base,
                            std::string* error) {
    if (mkdir(dir.c_str(), 0777) != 0 && errno != EEXIST) {
        *error = dir + ": " + std::strerror(errno);
        return false;
    }
    for (const auto& [extension, bytes] : hostscript_expected_files(script, cut)) {
        std::string path = dir + "/" + base + extension;
        FILE* f = std::fopen(path.c_str(), "wb");
        bool ok = f != nullptr && std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
        // Small writes may sit in the stdio buffer until the close, so a full disk can show up
        // only here. The file counts as written when both steps succeed.
        if (f != nullptr && std::fclose(f) != 0) ok = false;
        if (!ok) {
            *error = path + ": " + std::strerror(errno);
            return false;
        }
    }
    return true;
}

// ---------------------------------------------------------------------------------------------
// The line.

namespace {

using Clock = std::chrono::steady_clock;

// Written by the signal handler and polled by both serving loops. Nothing reads the byte back, so
// the pipe stays readable once a signal has come, and a loop that is busy at that moment still
// sees it at its next poll.
int g_signal_pipe[2] = {-1, -1};

// Does nothing but a write, which is allowed in a signal handler, and restores errno so that
// interrupted code does not see a changed value. If the pipe is full the byte is lost without
// harm, because the loop has one waiting already.
void on_signal(int) {
    int saved = errno;
    char c = 1;
    ssize_t n = write(g_signal_pipe[1], &c, 1);
    (void)n;
    errno = saved;
}

// The flush lets a script reading through a pipe see each line when it happens; stdout would
// otherwise be block-buffered there.
void say(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

// Used for the log. A write may take only part of the data, so it goes on with the rest until all
// is out or an error comes.
bool write_all(int fd, const char* data, size_t size) {
    while (size > 0) {
        ssize_t n = write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

double seconds_between(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double>(b - a).count();
}

// Owns the pty, the log and the link: open must succeed before run, and the destructor undoes
// whatever open managed to do, even after a failure half-way. It keeps a reference to the options,
// which have to outlive it.
class Line {
public:
    explicit Line(const HostSimOptions& o) : o_(o) {}
    ~Line() { close_all(); }
    bool open(std::string* error);
    int run(HostSession& machine, HostStage cut, bool hang_up);

private:
    void close_all();
    void receive(HostSession& machine, bool feed);
    void drain_input(HostSession& machine, bool feed);
    void watch_openers();
    bool master_hung_up();
    int unread_on_line();

    const HostSimOptions& o_;
    int master_ = -1;
    int slave_ = -1;      // our own descriptor of the slave, while we hold one
    int log_ = -1;
    int inotify_ = -1;    // with --once: tells when another program opens the slave
    bool watching_ = false;
    std::string slave_name_;
    bool link_made_ = false;
};

bool Line::open(std::string* error) {
    auto fail = [&](const std::string& what) {
        *error = what + ": " + std::strerror(errno);
        return false;
    };
    master_ = posix_openpt(O_RDWR | O_NOCTTY);
    if (master_ < 0) return fail("posix_openpt");
    if (grantpt(master_) != 0) return fail("grantpt");
    if (unlockpt(master_) != 0) return fail("unlockpt");
    char name[128];
    if (ptsname_r(master_, name, sizeof name) != 0) return fail("ptsname");
    slave_name_ = name;
    // Held open so that the line does not hang up between the programs that use it (with
    // --once only until the first program has it open).
    slave_ = ::open(name, O_RDWR | O_NOCTTY);
    if (slave_ < 0) return fail(slave_name_);
    termios t;
    if (tcgetattr(slave_, &t) != 0) return fail("tcgetattr");
    // Without raw mode the terminal driver would echo input, translate line ends and hold bytes
    // back until a line is complete, which would change what both sides see.
    cfmakeraw(&t);
    t.c_cflag |= CLOCAL | CREAD;
    cfsetispeed(&t, speed_of(o_.baud));
    cfsetospeed(&t, speed_of(o_.baud));
    if (tcsetattr(slave_, TCSANOW, &t) != 0) return fail("tcsetattr");
    // The master must not block: receive reads until nothing is left, and a full pty has to leave
    // the loop free to watch for signals and input.
    if (fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK) != 0) return fail("fcntl");

    if (!o_.log.empty()) {
        log_ = ::open(o_.log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (log_ < 0) return fail(o_.log);
    }
    if (!o_.link.empty()) {
        // lstat looks at the link itself, so a dangling link left by an earlier run is found and
        // replaced. Anything that is not a symlink stays, and the run fails with EEXIST.
        struct stat st;
        if (lstat(o_.link.c_str(), &st) == 0) {
            if (!S_ISLNK(st.st_mode)) {
                errno = EEXIST;
                return fail(o_.link + " (not a symlink, left alone)");
            }
            unlink(o_.link.c_str());
        }
        if (symlink(slave_name_.c_str(), o_.link.c_str()) != 0) return fail(o_.link);
        link_made_ = true;
    }
    if (o_.once) {
        // Where the slave cannot be watched, the first byte from a program tells that it has
        // the line open (see receive).
        inotify_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        // The watch is set after our own open of the slave, so that open is not mistaken for
        // another program's.
        if (inotify_ >= 0 && inotify_add_watch(inotify_, slave_name_.c_str(), IN_OPEN) < 0) {
            ::close(inotify_);
            inotify_ = -1;
        }
        watching_ = inotify_ >= 0;
    }
    // Printed last, when the speed, log, link and watch are in place, so whoever waits for this
    // line can open the pty straight away.
    say("pty: " + slave_name_);
    return true;
}

void Line::close_all() {
    if (slave_ >= 0) ::close(slave_);
    if (master_ >= 0) ::close(master_);
    if (log_ >= 0) ::close(log_);
    if (inotify_ >= 0) ::close(inotify_);
    slave_ = master_ = log_ = inotify_ = -1;
    if (link_made_) {
        char target[256];
        ssize_t n = readlink(o_.link.c_str(), target, sizeof target - 1);
        // The link is removed only while it still points at our slave. If another run has
        // meanwhile put its own link at that path, it stays.
        if (n >= 0 && std::string(target, static_cast<size_t>(n)) == slave_name_) unlink(o_.link.c_str());
        link_made_ = false;
    }
}

// Reads what the program sent: logged as it comes, then given to the host.
void Line::receive(HostSession& machine, bool feed) {
    // Reads until the master has nothing more or reports an error, such as the hang-up after the
    // last close. With feed false the bytes are still logged but the host does not react, as after
    // a cut.
    char buffer[4096];
    for (;;) {
        ssize_t n = read(master_, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        if (log_ >= 0) write_all(log_, buffer, static_cast<size_t>(n));
        // The substitute for a failed watch: a byte proves that some program has the slave open,
        // so ours can go without hanging up the line. From then on a hang-up of the master means
        // that the other programs have left.
        if (o_.once && !watching_ && slave_ >= 0) {
            ::close(slave_);
            slave_ = -1;
        }
        if (feed) {
            for (ssize_t i = 0; i < n; ++i) machine.receive(static_cast<uint8_t>(buffer[i]));
        }
    }
}

// Before leaving: whatever the program sent last may still be on its way through the pty.
void Line::drain_input(HostSession& machine, bool feed) {
    // Each round waits up to 100 ms, so draining ends after that long without input, or as soon as
    // poll reports a hang-up with nothing left to read.
    pollfd p = {master_, POLLIN, 0};
    while (poll(&p, 1, 100) > 0 && (p.revents & POLLIN)) receive(machine, feed);
}

// Another program has opened the slave: from now on the line is its, and the master hangs
// up when the last program closes it. (Counting opens and closes instead would miss closes:
// the kernel merges identical events.)
void Line::watch_openers() {
    alignas(inotify_event) char buffer[4096];
    bool opened = false;
    while (read(inotify_, buffer, sizeof buffer) > 0) opened = true;
    if (!opened) return;
    ::close(inotify_);
    inotify_ = -1;
    // With both descriptors gone, the main loop starts to look for the hang-up. As long as our
    // slave was open the master could not report one.
    if (slave_ >= 0) ::close(slave_);
    slave_ = -1;
}

bool Line::master_hung_up() {
    // No events are asked for, because POLLHUP is reported regardless. The zero timeout makes this
    // a mere look at the present state.
    pollfd p = {master_, 0, 0};
    return poll(&p, 1, 0) > 0 && (p.revents & POLLHUP) != 0;
}

// Bytes sent to the program that it has not read yet.
int Line::unread_on_line() {
    // The question has to be put to the slave's side, so when ours is already closed it is opened
    // for a moment. Any failure counts as nothing unread, which lets a cut go ahead instead of
    // holding it up.
    int fd = slave_ >= 0 ? slave_ : ::open(slave_name_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    int unread = 0;
    if (fd < 0 || ioctl(fd, FIONREAD, &unread) != 0) unread = 0;
    if (fd >= 0 && fd != slave_) ::close(fd);
    return unread;
}

// One loop does the pacing, the cut, the hang-up watch and the signals. Each round adds credit for
// the time passed, sends what the credit allows, moves the phase on, then sleeps in poll for as
// long as nothing can be due. Returns 0 for a normal end and 1 when poll fails.
int Line::run(HostSession& machine, HostStage cut, bool hang_up) {
    const double bytes_per_second = static_cast<double>(o_.baud) / 10.0;   // start, 8 data, stop bits
    // Credit is capped at 20 ms of line time: at 115200 baud that is 11520 bytes a second and
    // about 230 bytes at once. After an idle spell the host therefore cannot send a long burst.
    // The floor of 1 matters at low speeds: 300 baud gives 0.6, and credit would never reach a
    // whole byte.
    const double burst = std::max(1.0, bytes_per_second * 0.02);
    double credit = 0;
    Clock::time_point last = Clock::now();
    std::string pending;   // taken from the host, not yet accepted by the pty
    enum class Phase { talking, draining, silent } phase = Phase::talking;
    Clock::time_point drain_start{}, quiet_since{}, hup_since{};
    bool quiet = false, hup = false;

    for (;;) {
        Clock::time_point now = Clock::now();
        credit = std::min(burst, credit + seconds_between(last, now) * bytes_per_second);
        last = now;

        if (phase == Phase::talking) {
            // New bytes are taken only when the previous portion is fully written, so a program
            // that stops reading holds the host back, and pending stays within one burst.
            if (pending.empty() && credit >= 1) pending = machine.take_output(static_cast<size_t>(credit));
            for (const auto& e : machine.take_events()) say(e);
            if (!pending.empty()) {
                // A full pty makes this fail and leaves pending unchanged; the poll below then
                // waits for room. Credit is charged for the bytes accepted, not for those offered.
                ssize_t n = write(master_, pending.data(), pending.size());
                if (n > 0) {
                    credit -= static_cast<double>(n);
                    pending.erase(0, static_cast<size_t>(n));
                }
            }
            if (pending.empty() && machine.at_cut()) {
                phase = Phase::draining;
                drain_start = now;
                quiet = false;
            }
        }
        if (phase == Phase::draining) {
            // The cut is announced once the program has taken in everything sent before it.
            if (unread_on_line() > 0) {
                quiet = false;
            } else if (!quiet) {
                quiet = true;
                quiet_since = now;
            }
            // The queue has to stay empty for a tenth of a second, not just look empty once
            // between two reads. The 30-second limit keeps a program that has stopped reading from
            // delaying the cut for good.
            if ((quiet && seconds_between(quiet_since, now) >= 0.1) || seconds_between(drain_start, now) > 30) {
                std::string line = std::string("stage: ") + hostscript_stage_name(cut) + " half";
                if (hang_up) {
                    // Takes in what the program sent last for the log, without letting the host
                    // react. Then both descriptors are closed and set to -1, so the destructor
                    // does not close them again, and the line is announced after the hang-up has
                    // really happened.
                    drain_input(machine, false);
                    if (slave_ >= 0) ::close(slave_);
                    ::close(master_);
                    slave_ = master_ = -1;
                    say(line);
                    return 0;
                }
                say(line);
                phase = Phase::silent;
            }
        }
        // With --once: every program has closed the line (and nobody reopened it for a moment).
        if (slave_ < 0 && inotify_ < 0) {
            bool now_hup = master_hung_up();
            if (now_hup && !hup) hup_since = now;
            hup = now_hup;
            // A program may close the line and another open it shortly after. Only a hang-up
            // lasting a quarter of a second ends the run; a reopening in between clears the flag
            // and the time starts anew.
            if (hup && seconds_between(hup_since, now) >= 0.25) {
                drain_input(machine, phase == Phase::talking);
                return 0;
            }
        }

        // -1 sleeps until input or a signal comes, which is right when the host is waiting for a
        // command or a space, or has stalled. The cases below shorten it when time alone can bring
        // work.
        int timeout = -1;
        short master_events = POLLIN;
        if (phase == Phase::talking && (!pending.empty() || machine.has_output())) {
            if (credit >= 1) {
                if (!pending.empty()) master_events |= POLLOUT;
                else timeout = 0;
            } else {
                // The time until credit reaches one byte: at 300 baud, from zero, 1 / 30 of a
                // second rounds up to 34 ms. Rounding up and the minimum of 1 ms keep the loop
                // from spinning with a zero timeout.
                timeout = std::max(1, static_cast<int>(std::ceil((1 - credit) / bytes_per_second * 1000)));
            }
        }
        if (phase == Phase::draining) timeout = 10;
        if (hup) timeout = timeout < 0 ? 20 : std::min(timeout, 20);

        // A hung-up master polls as ready at once; it is only looked at above meanwhile.
        pollfd fds[3];
        nfds_t count = 0;
        fds[count++] = {g_signal_pipe[0], POLLIN, 0};
        if (!hup) fds[count++] = {master_, master_events, 0};
        if (inotify_ >= 0) fds[count++] = {inotify_, POLLIN, 0};
        int r = poll(fds, count, timeout);
        if (r < 0 && errno != EINTR) return 1;
        // A timeout or an interrupted poll goes back to the top, where the clock is read and
        // credit is added. After an interruption revents cannot be relied on.
        if (r <= 0) continue;
        for (nfds_t i = 0; i < count; ++i) {
            if (fds[i].revents == 0) continue;
            if (fds[i].fd == g_signal_pipe[0]) {
                drain_input(machine, phase == Phase::talking);
                return 0;
            }
            if (fds[i].fd == master_ && (fds[i].revents & POLLIN)) receive(machine, phase == Phase::talking);
            if (fds[i].fd == inotify_) watch_openers();
        }
    }
}

// ---------------------------------------------------------------------------------------------
// The port: a loopback TCP listener, one connection at a time, raw or telnet.

// The server side of telnet: what real servers of such hosts offer on connect, the client's
// terminal type and window size asked for, 0xFF doubled and, once the client refuses binary, a
// bare CR sent as CR NUL. Commands and negotiation are mixed into the data now and then, as a
// busy server's are.
class TelnetServer {
public:
    // The offers are queued while the object is built: libtelnet calls back with the bytes to
    // send, and they gather in out_ until the serving loop fetches them. They therefore reach the
    // client ahead of any host output. The event list belongs to the caller and has to outlive
    // this object.
    explicit TelnetServer(std::vector<std::string>* events) : events_(events) {
        static const telnet_telopt_t options[] = {
            {TELNET_TELOPT_ECHO, TELNET_WILL, TELNET_DONT},  {TELNET_TELOPT_SGA, TELNET_WILL, TELNET_DO},
            {TELNET_TELOPT_BINARY, TELNET_WILL, TELNET_DO},  {TELNET_TELOPT_TTYPE, TELNET_WONT, TELNET_DO},
            {TELNET_TELOPT_NAWS, TELNET_WONT, TELNET_DO},    {-1, 0, 0},
        };
        // Passing this lets the static callback find its object again, which is also why copying
        // is ruled out: a copy would share the libtelnet state, and that state would still call
        // the first object.
        telnet_ = telnet_init(options, &TelnetServer::on_event, 0, this);
        for (auto [cmd, opt] : {std::pair{TELNET_WILL, TELNET_TELOPT_ECHO}, {TELNET_WILL, TELNET_TELOPT_SGA},
                                {TELNET_DO, TELNET_TELOPT_TTYPE}, {TELNET_DO, TELNET_TELOPT_NAWS},
                                {TELNET_WILL, TELNET_TELOPT_BINARY}, {TELNET_DO, TELNET_TELOPT_BINARY}}) {
            telnet_negotiate(telnet_, static_cast<unsigned char>(cmd), static_cast<unsigned char>(opt));
        }
    }
    ~TelnetServer() { telnet_free(telnet_); }
    TelnetServer(const TelnetServer&) = delete;
    TelnetServer& operator=(const TelnetServer&) = delete;

    // Bytes from the client in, its data bytes out.
    std::string decode(const char* raw, size_t n) {
        std::string data;
        data_ = &data;
        telnet_recv(telnet_, raw, n);
        data_ = nullptr;
        return data;
    }
    // Data to the client, with a command slipped in every so often.
    void encode(const std::string& data) {
        constexpr size_t COMMAND_EVERY = 29;   // data bytes between two commands
        static const std::string interruptions[] = {
            "\xFF\xF1",                  // NOP
            "\xFF\xF9",                  // GA
            "\xFF\xFB\x05",              // WILL STATUS, which the client refuses
            "\xFF\xFA\x05\x01\xFF\xF0",  // a STATUS subnegotiation
        };
        // Encodes one portion into out_. The counter runs on between calls, so the spacing does
        // not depend on how the output was portioned: the commands stand before data bytes 29, 58,
        // 87 and so on, taking the four kinds in turn. They are written directly, without passing
        // through libtelnet.
        for (size_t i = 0; i < data.size(); ++i) {
            if (++since_command_ == COMMAND_EVERY) {
                since_command_ = 0;
                const std::string& c = interruptions[commands_++ % 4];
                out_ += c;
            }
            const char b = data[i];
            if (b == '\xFF') {
                out_ += "\xFF\xFF";
            } else if (b == '\r' && !client_binary_ && (i + 1 == data.size() || data[i + 1] != '\n')) {
                out_ += std::string("\r\0", 2);
            } else {
                out_ += b;
            }
        }
    }
    std::string& out() { return out_; }

private:
    static void on_event(telnet_t*, telnet_event_t* ev, void* self) { static_cast<TelnetServer*>(self)->event(ev); }
    // Called from inside telnet_recv and telnet_negotiate. Data goes to the string that decode has
    // set up; bytes libtelnet wants sent, including its replies to the client, are added to out_
    // behind what is already there.
    void event(telnet_event_t* ev) {
        switch (ev->type) {
            case TELNET_EV_DATA:
                for (size_t i = 0; i < ev->data.size && data_ != nullptr; ++i) {
                    const char b = ev->data.buffer[i];
                    // A client not in binary mode sends a bare CR as CR NUL, and the NUL is
                    // padding. The flag is a member because the pair may be split between two
                    // reads. In binary mode a NUL is data and is kept.
                    if (after_cr_ && b == '\0' && !server_binary_) {
                        after_cr_ = false;
                        continue;
                    }
                    after_cr_ = b == '\r';
                    data_->push_back(b);
                }
                break;
            case TELNET_EV_SEND: out_.append(ev->data.buffer, ev->data.size); break;
            case TELNET_EV_WILL:
                // The terminal type may be requested only after the client has agreed to the
                // option; its answer arrives later as a TTYPE event.
                if (ev->neg.telopt == TELNET_TELOPT_TTYPE) telnet_ttype_send(telnet_);
                if (ev->neg.telopt == TELNET_TELOPT_BINARY) server_binary_ = true;
                break;
            case TELNET_EV_DO:
                if (ev->neg.telopt == TELNET_TELOPT_BINARY) client_binary_ = true;
                break;
            case TELNET_EV_DONT:
                if (ev->neg.telopt == TELNET_TELOPT_BINARY) client_binary_ = false;
                break;
            case TELNET_EV_TTYPE:
                if (ev->ttype.cmd == TELNET_TTYPE_IS) events_->push_back(std::string("telnet: terminal ") + ev->ttype.name);
                break;
            case TELNET_EV_SUBNEGOTIATION:
                // The window size is two 16-bit numbers, high byte first: 0, 80, 0, 24 is reported
                // as 80x24, and 1, 4 as a width would be 260. A block of any other length is
                // ignored.
                if (ev->sub.telopt == TELNET_TELOPT_NAWS && ev->sub.size == 4) {
                    const auto* b = reinterpret_cast<const unsigned char*>(ev->sub.buffer);
                    events_->push_back("telnet: window " + std::to_string(b[0] * 256 + b[1]) + "x" +
                                       std::to_string(b[2] * 256 + b[3]));
                }
                break;
            default: break;
        }
    }

    telnet_t* telnet_ = nullptr;
    std::vector<std::string>* events_;
    std::string* data_ = nullptr;
    std::string out_;
    // Binary from our WILL BINARY on (a client reads binary from where the offer stands in the
    // stream), NVT again once libtelnet reports the client's DONT BINARY.
    bool client_binary_ = true;
    bool server_binary_ = false;   // the client sends binary
    bool after_cr_ = false;
    size_t since_command_ = 0;
    size_t commands_ = 0;
};

// Serves one connection after another, each with a fresh session, so menu, log-in and cut start
// anew. The listener and the log last for the whole run, and the destructor closes whatever is
// still open.
class PortServer {
public:
    explicit PortServer(const HostSimOptions& o) : o_(o) {}
    ~PortServer() {
        for (int fd : {listen_, conn_, log_}) {
            if (fd >= 0) ::close(fd);
        }
    }
    bool open(std::string* error);
    int run(const HostScript& script, HostStage cut, bool hang_up);

private:
    // Why a connection ended, which decides what happens to the host: after closed it may accept
    // the next client, while the other three end the run.
    enum class End { closed, signal, hung_up, failed };
    End serve(const HostScript& script, HostStage cut, bool hang_up);
    bool read_client(HostSession& session, TelnetServer* telnet, bool feed);
    int unsent() const;

    const HostSimOptions& o_;
    int listen_ = -1, conn_ = -1, log_ = -1;
};

bool PortServer::open(std::string* error) {
    auto fail = [&](const std::string& what) {
        *error = what + ": " + std::strerror(errno);
        return false;
    };
    listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_ < 0) return fail("socket");
    int one = 1;
    // Lets the port be bound again soon after an earlier run, while old connections on it are
    // still in TIME_WAIT.
    setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(o_.port));
    socklen_t len = sizeof a;
    if (bind(listen_, reinterpret_cast<sockaddr*>(&a), len) != 0) return fail("port " + std::to_string(o_.port));
    if (listen(listen_, 4) != 0) return fail("listen");
    // With port 0 the system chooses a free one at bind, so the number to print has to be read
    // back from the socket.
    if (getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len) != 0) return fail("getsockname");
    if (!o_.log.empty()) {
        log_ = ::open(o_.log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (log_ < 0) return fail(o_.log);
    }
    say(std::string(o_.serve == HostSimOptions::Serve::telnet ? "telnet: " : "tcp: ") + std::to_string(ntohs(a.sin_port)));
    return true;
}

// Counts the bytes the peer's system has not yet acknowledged. Zero means that they have arrived
// there, not that the client program has read them, which differs from the pty's count. An error
// counts as zero.
int PortServer::unsent() const {
    int n = 0;
    if (conn_ < 0 || ioctl(conn_, TIOCOUTQ, &n) != 0) return 0;
    return n;
}

// Reads what the client sent; false once it has gone.
bool PortServer::read_client(HostSession& session, TelnetServer* telnet, bool feed) {
    char buffer[4096];
    for (;;) {
        ssize_t n = read(conn_, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
        if (n <= 0) return false;
        // On telnet the commands are taken out before logging, so the log holds the same data
        // bytes for both kinds of port. The result may be empty when only negotiation came in.
        std::string data = telnet ? telnet->decode(buffer, static_cast<size_t>(n)) : std::string(buffer, static_cast<size_t>(n));
        if (log_ >= 0) write_all(log_, data.data(), data.size());
        if (feed) {
            for (char c : data) session.receive(static_cast<uint8_t>(c));
        }
    }
}

// Runs the whole conversation on one connection with the same credit scheme as the pty. Session
// and telnet state are local, so nothing carries over to the next client. Returning does not close
// the socket, except on a hang-up, where this function does so itself.
PortServer::End PortServer::serve(const HostScript& script, HostStage cut, bool hang_up) {
    std::vector<std::string> events;
    HostSession session(script, cut, o_.login_name, o_.login_word);
    std::unique_ptr<TelnetServer> telnet;
    if (o_.serve == HostSimOptions::Serve::telnet) telnet = std::make_unique<TelnetServer>(&events);
    std::string wire;   // encoded, not yet accepted by the socket
    const double bytes_per_second = static_cast<double>(o_.baud) / 10.0;
    const double burst = std::max(1.0, bytes_per_second * 0.02);
    double credit = 0;
    Clock::time_point last = Clock::now(), cut_since{};
    enum class Phase { talking, cutting, silent } phase = Phase::talking;

    for (;;) {
        Clock::time_point now = Clock::now();
        credit = std::min(burst, credit + seconds_between(last, now) * bytes_per_second);
        last = now;
        if (telnet) {
            // Negotiation goes out in every phase, even while the host is stalled, and costs no
            // credit; only host data is paced.
            wire += telnet->out();
            telnet->out().clear();
        }
        // Waiting for an empty wire lets a slow client hold the host back, as on the pty. Credit
        // is charged for the data before encoding, so doubled bytes and inserted commands do not
        // slow it down.
        if (phase == Phase::talking && wire.empty() && credit >= 1) {
            std::string data = session.take_output(static_cast<size_t>(credit));
            credit -= static_cast<double>(data.size());
            if (telnet) {
                telnet->encode(data);
                wire += telnet->out();
                telnet->out().clear();
            } else {
                wire += data;
            }
        }
        for (const auto& e : events) say(e);   // the client's telnet news came in before its data
        events.clear();
        for (const auto& e : session.take_events()) say(e);
        // Sends until everything is out or the socket is full; the rest stays in wire and poll
        // asks for room. Other errors mean that the client has gone. MSG_NOSIGNAL turns a broken
        // connection into an error return instead of a signal.
        while (!wire.empty()) {
            ssize_t n = send(conn_, wire.data(), wire.size(), MSG_NOSIGNAL);
            if (n > 0) {
                wire.erase(0, static_cast<size_t>(n));
                continue;
            }
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) break;
            return End::closed;
        }
        if (phase == Phase::talking && wire.empty() && session.at_cut()) {
            phase = Phase::cutting;
            cut_since = now;
        }
        // The cut is announced once the client's side has taken everything sent before it.
        if (phase == Phase::cutting && (unsent() == 0 || seconds_between(cut_since, now) > 30)) {
            const std::string line = std::string("stage: ") + hostscript_stage_name(cut) + " half";
            if (hang_up) {
                // Empties the receive buffer before the close. Linux answers a close with unread
                // input by resetting the connection, and a reset can cost the client the last
                // bytes it has not read yet.
                read_client(session, telnet.get(), false);
                ::close(conn_);
                conn_ = -1;
                say(line);
                return End::hung_up;
            }
            say(line);
            phase = Phase::silent;
        }

        int timeout = -1;
        short events_wanted = POLLIN;
        if (!wire.empty()) events_wanted |= POLLOUT;
        if (phase == Phase::talking && wire.empty() && session.has_output()) {
            timeout = credit >= 1 ? 0 : std::max(1, static_cast<int>(std::ceil((1 - credit) / bytes_per_second * 1000)));
        }
        if (phase == Phase::cutting) timeout = 10;
        pollfd fds[2] = {{g_signal_pipe[0], POLLIN, 0}, {conn_, events_wanted, 0}};
        int r = poll(fds, 2, timeout);
        if (r < 0 && errno != EINTR) return End::failed;
        if (r <= 0) continue;
        if (fds[0].revents) {
            read_client(session, telnet.get(), phase == Phase::talking);
            return End::signal;
        }
        // A hang-up or an error is also followed by a read, so data sent just before the client
        // left is still logged and handled before the connection counts as closed.
        if ((fds[1].revents & (POLLIN | POLLHUP | POLLERR)) && !read_client(session, telnet.get(), phase == Phase::talking)) {
            return End::closed;
        }
    }
}

// Accepts a client, serves it to the end and goes back to waiting. Others may queue in the backlog
// meanwhile but get no output. The signal pipe is polled here too, so the host can be stopped
// while nobody is connected.
int PortServer::run(const HostScript& script, HostStage cut, bool hang_up) {
    for (;;) {
        pollfd fds[2] = {{g_signal_pipe[0], POLLIN, 0}, {listen_, POLLIN, 0}};
        int r = poll(fds, 2, -1);
        if (r < 0 && errno != EINTR) return 1;
        if (r <= 0) continue;
        if (fds[0].revents) return 0;
        conn_ = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (conn_ < 0) continue;
        int one = 1;
        // Output goes out in small paced portions; Nagle's algorithm would hold them back and join
        // them, and the line would lose its even speed.
        setsockopt(conn_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        End end = serve(script, cut, hang_up);
        if (conn_ >= 0) ::close(conn_);
        conn_ = -1;
        if (end == End::failed) return 1;
        if (end != End::closed || o_.once) return 0;
    }
}

}  // namespace

// Order matters here: the expected files are written before the line is announced, and the signal
// pipe exists before the handlers that write to it. Returns 2 when the files or the line cannot be
// set up, 1 for a failed pipe or poll, and 0 otherwise.
int hostsim_run(const HostSimOptions& o) {
    HostScript script = hostscript_build(o.sectors);
    // Both options share one cut; which of them was given is passed on separately as the hang-up
    // flag. The parser has refused the two together.
    HostStage cut = o.stall != HostStage::none ? o.stall : o.hangup;
    std::string error;
    if (!o.expect_dir.empty() && !hostsim_write_expected(script, cut, o.expect_dir, o.expect_base, &error)) {
        std::fprintf(stderr, "hostsim: %s\n", error.c_str());
        return 2;
    }

    if (pipe2(g_signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        std::perror("hostsim: pipe");
        return 1;
    }
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    // Handled so that the serving loop can return and the destructors run. The default action
    // would end the process at once and leave the symlink behind.
    for (int s : {SIGTERM, SIGINT, SIGHUP}) sigaction(s, &sa, nullptr);
    // A reader that goes away then makes a write fail instead of killing the process before it has
    // cleaned up.
    signal(SIGPIPE, SIG_IGN);

    if (o.serve != HostSimOptions::Serve::pty) {
        PortServer server(o);
        if (!server.open(&error)) {
            std::fprintf(stderr, "hostsim: %s\n", error.c_str());
            return 2;
        }
        return server.run(script, cut, o.hangup != HostStage::none);
    }
    Line line(o);
    if (!line.open(&error)) {
        std::fprintf(stderr, "hostsim: %s\n", error.c_str());
        return 2;
    }
    // One session serves the whole life of the pty, so programs that open the line one after
    // another continue in the menu where the last one stopped. A port gives each client a new one.
    HostSession machine(script, cut, o.login_name, o.login_word);
    return line.run(machine, cut, o.hangup != HostStage::none);
}
