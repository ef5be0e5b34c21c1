// Varnox: harvests reports from a remote text host over a serial line that is already up.
#include <cstdio>

#include "capture/options.h"
#include "capture/run.h"

int main(int argc, char** argv) {
    // Options first: asking for help must not read the configuration or touch a port.
    const int answered = varnox_options(argc, argv, stdout, stderr);
    if (answered != OPTIONS_RUN) {
        std::fflush(stdout);
        return answered;
    }
    varnox_exit(varnox_main(argc, argv));
}
