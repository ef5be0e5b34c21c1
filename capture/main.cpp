// Varnox: harvests reports from a remote text host over a serial line that is already up.
#include "capture/run.h"

int main(int argc, char** argv) { return varnox_main(argc, argv); }
