// The command line's options, taken care of before anything else of the run happens.
#include "capture/options.h"

#include <getopt.h>

#include <cstring>

#include "pc/usage.h"

#ifndef VARNOX_VERSION
#define VARNOX_VERSION "2"
#endif

const char* const VARNOX_USAGE =
    "Usage: varnox [--] BASE\n"
    "Harvests a text host's reports over a serial line that is already connected and the\n"
    "host at its command prompt, into BASE.SCT, BASE.PRT, BASE.FTR and BASE.INF.\n"
    "\n"
    "BASE  the base name: at most 12 characters, at most 8 of them before the first dot\n"
    "      (a directory counts: sub/DATA is 8); a name that begins with '-' is given\n"
    "      after -- (varnox -- -NAME) or as ./-NAME\n"
    "\n"
    "Options:\n"
    "  -h, --help     show this help and exit\n"
    "      --version  show the version and exit\n"
    "      --         end of the options: what follows is the base name\n"
    "\n"
    "Environment:\n";

const char* const VARNOX_USAGE_END =
    "\n"
    "varnox2.cfg in the current directory holds the COM port and its IRQ; when it is\n"
    "missing a set-up screen asks for them. The manual: man varnox.\n";

namespace {

const char* const USAGE_HINT = "Try 'varnox --help' for more information.";

enum : int { OPTION_OPERAND = 1, OPTION_VERSION = 256 };

// A leading '-': every argument is returned in order, an operand as OPTION_OPERAND, so that the
// first option decides and the operands keep their order; no reordering, whatever
// POSIXLY_CORRECT says. getopt_long's own messages are off: the refusal is ours.
const char* const SHORT_OPTIONS = "-h";
const struct option LONG_OPTIONS[] = {
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, OPTION_VERSION},
    {nullptr, 0, nullptr, 0},
};

int refuse(const char* arg, FILE* err) {
    std::fprintf(err, "varnox: unknown option '%s' (a base name that begins with '-' is given after -- or as ./%s)\n%s\n",
                 arg, arg, USAGE_HINT);
    return 1;
}

}  // namespace

int varnox_options(int argc, char** argv, FILE* out, FILE* err, int* operands) {
    *operands = 0;
    optind = 0;   // a fresh scan, should the options be looked at more than once
    opterr = 0;
    for (;;) {
        // getopt_long moves on to the next argument only once it has finished one, so the
        // argument an answer is about is the one optind named before the call.
        const int scanning = optind == 0 ? 1 : optind;
        const int option = getopt_long(argc, argv, SHORT_OPTIONS, LONG_OPTIONS, nullptr);
        if (option == -1) break;
        switch (option) {
        case OPTION_OPERAND:
            // A lone "-" is no base name: it is refused like an option unless it follows "--".
            if (std::strcmp(optarg, "-") == 0) return refuse(optarg, err);
            argv[++*operands] = optarg;
            break;
        case 'h':
            std::fputs(VARNOX_USAGE, out);
            std::fputs(pc_environment_usage(), out);   // how the machine's ports are wired
            std::fputs(VARNOX_USAGE_END, out);
            return 0;
        case OPTION_VERSION:
            std::fprintf(out, "varnox %s\n", VARNOX_VERSION);
            return 0;
        default:
            return refuse(scanning < argc ? argv[scanning] : "?", err);
        }
    }
    // After "--" every argument is an operand, whatever it begins with.
    for (int i = optind; i < argc; ++i) argv[++*operands] = argv[i];
    argv[*operands + 1] = nullptr;
    return OPTIONS_RUN;
}
