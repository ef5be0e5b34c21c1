// The wide-character curses, as the display's files include it: the build finds its header
// (pkg-config or CMake's Curses module).
#pragma once
#ifndef NCURSES_WIDECHAR
#define NCURSES_WIDECHAR 1
#endif
#include <curses.h>
