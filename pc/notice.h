// A notice for the user from outside the program's screen (the machine's own word, as a PC's
// status light would be): on the terminal's status row or title while the display runs,
// otherwise one "varnox: " line on standard error. On Linux in pc/linux/notice.cpp.
#pragma once
#include <cstddef>
#include <string>

// Shows `text`; nullptr clears what the display shows (a line already written stays written).
void pc_notice(const char* text);
// A line for the run's record: "varnox: " and `text` on standard error, at once when no display
// runs, else as soon as the display has given the terminal back (the power-off), so that the
// user sees it once the windows are gone.
void pc_report(const char* text);
// An outside value (an argument, a name made from one) as a notice or message quotes it: every
// byte that is not printable ASCII as \xNN, so that nothing in it can drive the terminal, and
// at most `most` characters of it, then "...".
std::string pc_shown_text(const char* text, size_t most);
