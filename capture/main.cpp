// Varnox: harvests reports from a remote text host over a serial line that is already up.
#include <cstdio>

#include "capture/options.h"
#include "capture/run.h"
#include "config/quit.h"

int main(int argc, char** argv) {
    // Options first: asking for help must not read the configuration or touch a port.
    // The operands are left in argv[1..operands], the options and "--" taken out.
    int operands = 0;
    const int answered = varnox_options(argc, argv, stdout, stderr, &operands);
    if (answered != OPTIONS_RUN) varnox_exit(answered);   // the help or version written in full, or told
    varnox_exit(varnox_main(operands + 1, argv));
}
