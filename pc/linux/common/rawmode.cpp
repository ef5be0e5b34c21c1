// Raw mode set and read back (see rawmode.h).
#include "pc/linux/common/rawmode.h"

#include <errno.h>

#include <cstring>

namespace {

// Raw settings are worked out on a copy, handed to the driver, then compared with what it kept.
// rawmode_settings() edits the copy, rawmode_apply() sets it and reads it back, and
// rawmode_refused() walks FLAGS to name each difference. A flag that rawmode_settings() changes
// needs a row in FLAGS, or its refusal goes unreported; CSIZE is compared separately.
struct Flag {
    tcflag_t termios::*field;
    tcflag_t bits;   // one flag, or a field of several (CSIZE)
    const char* name;
};

// Every flag raw mode sets or clears, and the framing it may set or keep.
const Flag FLAGS[] = {
    {&termios::c_iflag, IGNBRK, "IGNBRK"}, {&termios::c_iflag, BRKINT, "BRKINT"},
    {&termios::c_iflag, PARMRK, "PARMRK"}, {&termios::c_iflag, ISTRIP, "ISTRIP"},
    {&termios::c_iflag, INLCR, "INLCR"},   {&termios::c_iflag, IGNCR, "IGNCR"},
    {&termios::c_iflag, ICRNL, "ICRNL"},   {&termios::c_iflag, IUCLC, "IUCLC"},
    {&termios::c_iflag, IXON, "IXON"},     {&termios::c_iflag, IXANY, "IXANY"},
    {&termios::c_iflag, IXOFF, "IXOFF"},   {&termios::c_iflag, IMAXBEL, "IMAXBEL"},
    {&termios::c_oflag, OPOST, "OPOST"},
    {&termios::c_lflag, ISIG, "ISIG"},     {&termios::c_lflag, ICANON, "ICANON"},
    {&termios::c_lflag, ECHO, "ECHO"},     {&termios::c_lflag, ECHOE, "ECHOE"},
    {&termios::c_lflag, ECHOK, "ECHOK"},   {&termios::c_lflag, ECHONL, "ECHONL"},
    {&termios::c_lflag, ECHOCTL, "ECHOCTL"}, {&termios::c_lflag, ECHOPRT, "ECHOPRT"},
    {&termios::c_lflag, ECHOKE, "ECHOKE"}, {&termios::c_lflag, IEXTEN, "IEXTEN"},
    {&termios::c_cflag, CREAD, "CREAD"},   {&termios::c_cflag, CLOCAL, "CLOCAL"},
    {&termios::c_cflag, HUPCL, "HUPCL"},   {&termios::c_cflag, CSTOPB, "CSTOPB"},
    {&termios::c_cflag, PARENB, "PARENB"}, {&termios::c_cflag, PARODD, "PARODD"},
    {&termios::c_cflag, CMSPAR, "CMSPAR"},
};

const char* size_name(tcflag_t cflag) {
    switch (cflag & CSIZE) {
        case CS5: return "CS5";
        case CS6: return "CS6";
        case CS7: return "CS7";
        default: return "CS8";
    }
}

void add(std::string* list, const std::string& part) {
    if (!list->empty()) *list += ", ";
    *list += part;
}

}  // namespace

termios rawmode_settings(termios t, bool keep_framing) {
    t.c_iflag &= ~tcflag_t(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IUCLC | IXON | IXANY |
                           IXOFF | IMAXBEL);
    t.c_oflag &= ~tcflag_t(OPOST);
    t.c_lflag &= ~tcflag_t(ISIG | ICANON | ECHO | ECHOE | ECHOK | ECHONL | ECHOCTL | ECHOPRT | ECHOKE | IEXTEN);
    t.c_cflag |= CREAD;
    // Stop bits are not touched even here: 7 data bits with parity and two stop bits become 8 data
    // bits, no parity and still two stop bits.
    if (!keep_framing) t.c_cflag = (t.c_cflag & ~tcflag_t(CSIZE | PARENB)) | CS8;
    // With ICANON off, these two make a blocking read wait for at least one byte, with no timer.
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    return t;
}

std::string rawmode_refused(const termios& wanted, const termios& in_effect) {
    std::string refused;
    for (const Flag& f : FLAGS) {
        const tcflag_t want = wanted.*f.field & f.bits;
        if (want != (in_effect.*f.field & f.bits)) add(&refused, std::string(f.name) + (want ? " on" : " off"));
    }
    // The word length spans several bits, so it is compared as a whole and named by the size asked
    // for: CS8 wanted and CS7 kept gives "CS8".
    if ((wanted.c_cflag & CSIZE) != (in_effect.c_cflag & CSIZE)) add(&refused, size_name(wanted.c_cflag));
    if (wanted.c_cc[VMIN] != in_effect.c_cc[VMIN]) add(&refused, "VMIN " + std::to_string(wanted.c_cc[VMIN]));
    if (wanted.c_cc[VTIME] != in_effect.c_cc[VTIME]) add(&refused, "VTIME " + std::to_string(wanted.c_cc[VTIME]));
    // Input and output speed share one entry, whichever of them differs.
    if (cfgetispeed(&wanted) != cfgetispeed(&in_effect) || cfgetospeed(&wanted) != cfgetospeed(&in_effect))
        add(&refused, "the speed");
    return refused;
}

bool rawmode_apply(int fd, const termios& wanted, termios* in_effect, std::string* problem) {
    termios now{};
    // The read-back is skipped when setting fails, so errno belongs to the call that failed, and
    // *in_effect is then left untouched.
    if (tcsetattr(fd, TCSANOW, &wanted) != 0 || tcgetattr(fd, &now) != 0) {
        *problem = std::strerror(errno);
        return false;
    }
    // Stored before the comparison, so the caller gets the real settings even when part was
    // refused.
    if (in_effect != nullptr) *in_effect = now;
    const std::string refused = rawmode_refused(wanted, now);
    if (refused.empty()) return true;
    *problem = "the driver refused " + refused;
    return false;
}
