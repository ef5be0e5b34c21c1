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

// The cells last converted, each kept with its value: a screen shows a few characters in a few
// attributes over and over, so most cells of a frame are a look-up here instead of a wide
// character conversion. Direct-mapped on the cell value; it forgets all when the mode changes.
constexpr int CELL_CACHE_SIZE = 1024;
struct CellCache {
    struct Entry {
        uint32_t cell = UINT32_MAX;   // the value this entry holds (UINT32_MAX: none)
        cchar_t glyph{};
    };
    ColourMode colours = ColourMode::NONE;
    bool unicode = true;
    Entry entries[CELL_CACHE_SIZE];
};
// What cell_to_cchar gives for `cell`, from the cache when it holds it.
const cchar_t& cell_cache_get(CellCache* cache, uint16_t cell, ColourMode colours, bool unicode);
