// The command line's options, taken care of before anything else of the run happens.
#include "capture/options.h"

#include <cstring>

#include "pc/linux/usage.h"

#ifndef VARNOX_VERSION
#define VARNOX_VERSION "2"
#endif

const char* const VARNOX_USAGE =
    "Usage: varnox BASE\n"
    "Harvests a text host's reports over a serial line that is already connected and the\n"
    "host at its command prompt, into BASE.SCT, BASE.PRT, BASE.FTR and BASE.INF.\n"
    "\n"
    "BASE  the base name: at most 12 characters, at most 8 of them before the first dot\n"
    "      (a directory counts: sub/DATA is 8); a name that begins with '-' is given as ./-NAME\n"
    "\n"
    "Options:\n"
    "  -h, --help     show this help and exit\n"
    "      --version  show the version and exit\n"
    "\n"
    "Environment:\n";

const char* const VARNOX_USAGE_END =
    "\n"
    "varnox2.cfg in the current directory holds the COM port and its IRQ; when it is\n"
    "missing a set-up screen asks for them. The manual: man varnox.\n";

namespace {

const char* const USAGE_HINT = "Try 'varnox --help' for more information.";

}  // namespace

int varnox_options(int argc, char** argv, FILE* out, FILE* err) {
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        if (arg == nullptr || arg[0] != '-') continue;
        if (std::strcmp(arg, "--help") == 0 || std::strcmp(arg, "-h") == 0) {
            std::fputs(VARNOX_USAGE, out);
            std::fputs(pc_environment_usage(), out);   // how the machine's ports are wired
            std::fputs(VARNOX_USAGE_END, out);
            return 0;
        }
        if (std::strcmp(arg, "--version") == 0) {
            std::fprintf(out, "varnox %s\n", VARNOX_VERSION);
            return 0;
        }
        std::fprintf(err, "varnox: unknown option '%s' (a base name that begins with '-' is given as ./%s)\n%s\n",
                     arg, arg, USAGE_HINT);
        return 1;
    }
    return OPTIONS_RUN;
}
