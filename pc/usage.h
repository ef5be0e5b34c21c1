// How the virtual PC is wired to this machine, in a few lines for the program's --help: the
// environment variables that say what each COM port is plugged into, and the terminal. On
// Linux in pc/linux/usage.cpp.
#pragma once

// Lines of text, each ending in a line feed, indented by two spaces.
const char* pc_environment_usage(void);
