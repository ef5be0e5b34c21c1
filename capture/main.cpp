// Varnox: harvests reports from a remote text host over a serial line that is already up.
#include "capture/run.h"

int main(int argc, char** argv) { varnox_exit(varnox_main(argc, argv)); }
