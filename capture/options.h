// The command line's options: --help, --version and the refusal of anything else that looks
// like one, with the usual conventions (getopt_long: options anywhere, "--" ends them). They are
// looked at before the run begins, so asking for help never reads the configuration, takes over
// a port or shows a screen.
#pragma once
#include <cstdio>

// What is left to do once the options have been looked at.
constexpr int OPTIONS_RUN = -1;   // no option: go on with the run

// Handles the options among argv[1..argc-1], in order, the first one found deciding: --help or
// -h prints the usage on `out`, --version the version, and either gives 0; any other argument
// beginning with '-' (a lone "-" included) before "--" is refused with a "varnox: " line and a
// hint on `err`, giving 1. Long options may be shortened to any unique prefix (--vers).
// Without options it writes nothing and gives OPTIONS_RUN, with the operands (the arguments
// that are not options, those after "--" included, in their order) moved to argv[1..*operands]
// and argv[*operands + 1] set to nullptr. A base name that begins with '-' is given after "--"
// or as ./-NAME.
int varnox_options(int argc, char** argv, FILE* out, FILE* err, int* operands);

// The usage text that --help prints.
extern const char* const VARNOX_USAGE;       // the usage up to its environment lines
