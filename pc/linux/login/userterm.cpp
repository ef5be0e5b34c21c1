// The "usable terminal" probe, shared by the display and the log-in terminal.
#include "pc/linux/login/userterm.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

int linux_open_user_terminal(void) {
    const char* term = std::getenv("TERM");
    if (term == nullptr || term[0] == '\0' || std::strcmp(term, "dumb") == 0) return -1;
    const int fd = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return -1;
    const pid_t group = tcgetpgrp(fd);
    if (!isatty(fd) || group == -1 || group != getpgrp()) {
        close(fd);
        return -1;
    }
    return fd;
}
