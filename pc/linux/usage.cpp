// The machine's part of the program's usage text.
#include "pc/linux/usage.h"

const char* pc_environment_usage(void) {
    return "  VARNOX_COM1 ... VARNOX_COM4   the device a COM port is wired to, as PATH[,irq=N]\n"
           "                                (default /dev/ttyS0 ... /dev/ttyS3)\n"
           "  TERM                          the terminal the windows are shown on; unset or\n"
           "                                \"dumb\" runs without them\n";
}
