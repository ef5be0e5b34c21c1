// hostsim: a scripted host on a pty for running varnox against (see tools/hostsim.h).
#include <cstdio>
#include <string>

#include "tools/hostsim.h"

int main(int argc, char** argv) {
    HostSimOptions options;
    std::string error;
    if (!hostsim_parse(argc, argv, &options, &error)) {
        std::fprintf(stderr, "hostsim: %s\n%s", error.c_str(), HOSTSIM_USAGE);
        return 2;
    }
    if (options.help) {
        std::fputs(HOSTSIM_USAGE, stdout);
        return 0;
    }
    return hostsim_run(options);
}
