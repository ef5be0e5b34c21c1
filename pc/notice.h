// A notice for the user from outside the program's screen (the machine's own word, as a PC's
// status light would be): on the terminal's status row or title while the display runs,
// otherwise one "varnox: " line on standard error. On Linux in pc/linux/notice.cpp.
#pragma once

// Shows `text`; nullptr clears what the display shows (a line already written stays written).
void pc_notice(const char* text);
