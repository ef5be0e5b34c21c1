// The host simulator's command line, and the files a correct run against it makes.
#include <errno.h>
#include <getopt.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tools/hostsim.h"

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
    "  --stdio             serve on standard input and output (a terminal is put in raw\n"
    "                      mode), as a command run over ssh or by the program; output is\n"
    "                      paced to --baud; what is printed goes to standard error, or\n"
    "                      nowhere when that is the line too\n"
    "  --login NAME:WORD   ask for a name and a password first; the command prompt follows\n"
    "  --replay FILE       be the host of a line transcript (VARNOX_LOG): wait for each chunk\n"
    "                      the program sent, then send what the host sent after it, at the\n"
    "                      recorded pace (--baud where it has none); exits 0 once the whole\n"
    "                      conversation was replayed, 1 at the first byte that differs\n"
    "  --run N             with --replay: the transcript's run N (1 is its first; default:\n"
    "                      the last)\n"
    "Options take their values as --opt VALUE or --opt=VALUE. On a port, each connection\n"
    "gets the conversation from its start; with --once the first one's end ends the host.\n"
    "Prints \"pty: PATH\", \"tcp: PORT\" or \"telnet: PORT\" once the line is ready,\n"
    "\"stage: NAME\" as the run goes on, \"stage: NAME half\" where it stalls or hangs up,\n"
    "\"login: ok\" or \"login: refused\" for each answered log-in, and for telnet\n"
    "\"telnet: terminal TYPE\" and \"telnet: window COLSxROWS\" as the client tells them;\n"
    "with --replay, \"replay: ...\" lines: where it diverged, or that it was replayed whole.\n";

namespace {

// Pairs a line speed as typed with its termios constant. The two have to be stored side by side
// because POSIX does not promise that B9600 has the value 9600, so a number cannot simply be cast
// to speed_t.
struct BaudRate {
    long baud;
    speed_t speed;
};

// The one list of accepted speeds: hostsim_valid_baud and hostsim_tty_speed both search it, so a
// row added here is at once accepted by --baud and translated for the tty. The order of rows does
// not matter, as the search is linear and by exact match.
const BaudRate BAUD_RATES[] = {
    {50, B50},           {75, B75},           {110, B110},         {134, B134},         {150, B150},
    {200, B200},         {300, B300},         {600, B600},         {1200, B1200},       {1800, B1800},
    {2400, B2400},       {4800, B4800},       {9600, B9600},       {19200, B19200},     {38400, B38400},
    {57600, B57600},     {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},
    {576000, B576000},   {921600, B921600},   {1000000, B1000000}, {1152000, B1152000}, {1500000, B1500000},
    {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000}, {3500000, B3500000}, {4000000, B4000000},
};

// Accepts a decimal number only if the whole text is used up and it lies in low..high, both ends
// included. With 10..100000, "120" passes while "120x", "" and "9" fail. On failure *value is left
// untouched.
bool parse_number(const char* text, long low, long high, long* value) {
    char* end = nullptr;
    // strtol reports overflow only through errno and does not clear it on success, so an old error
    // left here would make a good number fail.
    errno = 0;
    long v = std::strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || v < low || v > high) return false;
    *value = v;
    return true;
}

}  // namespace

speed_t hostsim_tty_speed(long baud) {
    for (const auto& r : BAUD_RATES) {
        if (r.baud == baud) return r.speed;
    }
    // A speed outside the table falls back to 115200, the same as the default of
    // HostSimOptions::baud. The caller cannot tell this from a real match; hostsim_valid_baud
    // answers that question.
    return B115200;
}

bool hostsim_valid_baud(long baud) {
    for (const auto& r : BAUD_RATES) {
        if (r.baud == baud) return true;
    }
    return false;
}

// Works in two passes: the loop checks each option's own value and stores it, then the tests after
// the loop reject combinations. On false, *error holds the reason and *o may be partly filled, so
// its contents count only after true.
bool hostsim_parse(int argc, char** argv, HostSimOptions* o, std::string* error) {
    *o = HostSimOptions{};
    // Numbering starts at 1000, beyond any character code, so these values cannot collide with 'h'
    // or with the ':' and '?' that getopt_long returns for errors.
    enum { BAUD = 1000, LINK, LOG, STALL, HANGUP, EXPECT, ONCE, SECTORS, TCP, TELNET, LOGIN, REPLAY, RUN, STDIO };
    static const option LONG_OPTIONS[] = {
        {"help", no_argument, nullptr, 'h'},          {"baud", required_argument, nullptr, BAUD},
        {"link", required_argument, nullptr, LINK},   {"log", required_argument, nullptr, LOG},
        {"stall-in", required_argument, nullptr, STALL}, {"hangup-in", required_argument, nullptr, HANGUP},
        {"expect", required_argument, nullptr, EXPECT}, {"once", no_argument, nullptr, ONCE},
        {"sectors", required_argument, nullptr, SECTORS}, {"tcp", required_argument, nullptr, TCP},
        {"telnet", required_argument, nullptr, TELNET}, {"login", required_argument, nullptr, LOGIN},
        {"replay", required_argument, nullptr, REPLAY}, {"run", required_argument, nullptr, RUN},
        {"stdio", no_argument, nullptr, STDIO},
        {nullptr, 0, nullptr, 0},
    };
    // Reads the global optarg, so it is valid only straight after getopt_long has returned an
    // option with a value. HostStage::none doubles as the "unknown name" result, which is why none
    // cannot be asked for by name.
    auto stage = [&](const char* name, HostStage* s) {
        *s = hostscript_stage_from_name(optarg);
        if (*s != HostStage::none) return true;
        *error = std::string(name) + ": unknown stage '" + optarg + "' (sector, port, fighter or info)";
        return false;
    };
    // '+': options end at the first other argument; ':': missing values are told apart.
    optind = 0;
    // Keeps getopt_long from printing its own messages; the reason reaches the caller through
    // *error alone.
    opterr = 0;
    for (;;) {
        // Must be noted before the call, which moves optind past the option and its value. For
        // "--baud 9600" at index 1, optind is 3 afterwards, but the messages need argv[1]. An
        // optind of 0 means scanning has not begun, and it begins at 1.
        const int previous = optind == 0 ? 1 : optind;
        const int c = getopt_long(argc, argv, "+:h", LONG_OPTIONS, nullptr);
        if (c == -1) break;
        const std::string given = previous < argc ? argv[previous] : "";
        // Drops an attached value: "--run=3" becomes "--run". Without '=', find gives npos and
        // substr keeps the whole text.
        const std::string name = given.substr(0, given.find('='));
        switch (c) {
            // Only sets a flag; parsing goes on, so a bad option elsewhere on the line still makes
            // the call fail.
            case 'h': o->help = true; break;
            case BAUD:
                // The range is just a coarse bound, the table decides: 9600 passes both tests,
                // 9601 passes the first and fails the second.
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
                // getopt_long knows of one value per option, so the second is taken by hand. In
                // "--expect out T1 --once" optind stands at T1; without the increment, scanning
                // would end there and T1 would be reported as an unexpected argument.
                o->expect_base = argv[optind++];
                break;
            case ONCE: o->once = true; break;
            case SECTORS: {
                long n = 0;
                // The lower bound matches the least universe that hostscript_build accepts, and
                // the upper one keeps the later cast to int lossless.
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
                // Serve::pty, the default, doubles as "nothing chosen yet". Any second choice is
                // therefore refused, even the same option given twice.
                if (o->serve != HostSimOptions::Serve::pty) {
                    *error = "--stdio, --tcp and --telnet cannot be used together";
                    return false;
                }
                o->serve = c == TCP ? HostSimOptions::Serve::tcp : HostSimOptions::Serve::telnet;
                o->port = static_cast<int>(n);
                break;
            }
            case STDIO:
                if (o->serve != HostSimOptions::Serve::pty) {
                    *error = "--stdio, --tcp and --telnet cannot be used together";
                    return false;
                }
                o->serve = HostSimOptions::Serve::stdio;
                break;
            case LOGIN: {
                const std::string value = optarg;
                const size_t colon = value.find(':');
                // The split is at the first colon, so "guest:a:b" gives the name "guest" and the
                // word "a:b". Neither part may be empty: an empty login_name means no log-in at
                // all.
                if (colon == std::string::npos || colon == 0 || colon + 1 == value.size() ||
                    value.find_first_of("\r\n") != std::string::npos) {
                    *error = "--login: '" + value + "' is not NAME:WORD";
                    return false;
                }
                o->login_name = value.substr(0, colon);
                o->login_word = value.substr(colon + 1);
                break;
            }
            case REPLAY: o->replay = optarg; break;
            case RUN: {
                long n = 0;
                // Starts at 1 because a replay_run of 0 is kept for "the last run", and the check
                // after the loop relies on 0 meaning that --run was not given.
                if (!parse_number(optarg, 1, 1000000, &n)) {
                    *error = std::string("--run: '") + optarg + "' is not a run number (1 is the first)";
                    return false;
                }
                o->replay_run = static_cast<int>(n);
                break;
            }
            // Returned for a missing value, instead of '?', because the option string has ':'
            // right after its '+'.
            case ':':
                *error = name + " needs " + (name == "--expect" ? "two values" : "a value");
                return false;
            default:
                *error = "unknown option '" + given + "'";
                return false;
        }
    }
    // The scan stops at the first argument that is not an option, so anything left over is an
    // error, including whatever follows it.
    if (optind < argc) {
        *error = std::string("unexpected argument '") + argv[optind] + "'";
        return false;
    }
    // The combination tests wait until every option has been read, so that the outcome does not
    // depend on the order in which they were typed.
    if (o->stall != HostStage::none && o->hangup != HostStage::none) {
        *error = "--stall-in and --hangup-in cannot be used together";
        return false;
    }
    if (!o->replay.empty() && (o->stall != HostStage::none || o->hangup != HostStage::none || !o->expect_dir.empty() ||
                               !o->login_name.empty())) {
        *error = "--replay plays the transcript's host: --stall-in, --hangup-in, --expect and --login are not for it";
        return false;
    }
    if (o->replay_run != 0 && o->replay.empty()) {
        *error = "--run is for --replay";
        return false;
    }
    if (o->serve != HostSimOptions::Serve::pty && !o->link.empty()) {
        *error = "--link is for the pty; --tcp and --telnet serve a port, --stdio its own input and output";
        return false;
    }
    return true;
}

bool hostsim_write_expected(const HostScript& script, HostStage cut, const std::string& dir, const std::string& base,
                            std::string* error) {
    // An existing path is accepted. Only the last component is created, so a missing parent
    // directory ends in an error here.
    if (mkdir(dir.c_str(), 0777) != 0 && errno != EEXIST) {
        *error = dir + ": " + std::strerror(errno);
        return false;
    }
    for (const auto& [extension, bytes] : hostscript_expected_files(script, cut)) {
        std::string path = dir + "/" + base + extension;
        FILE* f = std::fopen(path.c_str(), "wb");
        // An empty file counts as success, since zero bytes written equals zero wanted. When fopen
        // fails, the short circuit keeps fwrite from being called with a null stream.
        bool ok = f != nullptr && std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
        // Closing flushes the buffered bytes, so a full disk may show up only now. The file is
        // closed even after a short write, and ok stays false then.
        if (f != nullptr && std::fclose(f) != 0) ok = false;
        if (!ok) {
            *error = path + ": " + std::strerror(errno);
            // Stops at the first failure; files already written stay in place.
            return false;
        }
    }
    return true;
}

