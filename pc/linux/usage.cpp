// The machine's part of the program's usage text.
#include "pc/usage.h"

const char* pc_environment_usage(void) {
    return "  VARNOX_COM1 ... VARNOX_COM4   what a COM port is wired to: a device PATH, or\n"
           "                                tcp:HOST:PORT or telnet:HOST[:PORT] for a network\n"
           "                                host; then ,irq=N ,baud=N ,login ,nologin as needed\n"
           "                                (default /dev/ttyS0 ... /dev/ttyS3); or a command\n"
           "                                run on a pty of its own, the options before it:\n"
           "                                exec:COMMAND or exec,irq=N,baud=N:COMMAND (all after\n"
           "                                the first colon, e.g. 'exec:ssh -tt bbs.example.net')\n"
           "  VARNOX_CONNECT                a command that logs in on the line before the run\n"
           "                                (e.g. '/usr/sbin/chat -f login.chat')\n"
           "  VARNOX_LOG                    a file recording every byte received and sent\n"
           "  VARNOX_SILENCE                seconds the host may send nothing before a notice\n"
           "                                says so (default 30)\n"
           "  TERM                          the terminal the windows are shown on; unset or\n"
           "                                \"dumb\" runs without them\n";
}
