// How the display shows a video memory cell on the user's terminal: the PC's 16 colours on
// terminals with 16, 8 or no colours, and the code page 437 glyphs with or without Unicode.
#pragma once
#include <cstdint>
#include "pc/linux/display/cursesw.h"

enum class ColourMode {
    SIXTEEN,   // 16 foregrounds as colours 0-15, 8 backgrounds: pair = 1 + 16 * bg + fg
    EIGHT,     // 8 colours, bright foregrounds in bold (see EIGHT_INKS)
    NONE,      // no colours: bright in bold, a coloured background in reverse
};

// Sets up the colour pairs the terminal can take (after newterm) and says which mode that is.
ColourMode display_init_colours(void);
// The character and attribute of `cell` as curses draws it.
void cell_to_cchar(uint16_t cell, ColourMode colours, bool unicode, cchar_t* out);
