// Colour mapping and glyphs of the display. A PC's text mode has 16 foreground and 8
// background colours; a terminal with 16 colours shows them as they are, one with 8 shows the
// bright foregrounds in bold, and one without colours shows brightness and reverse only.
#include "pc/linux/display/displaycell.h"

#include "pc/cp437.h"

namespace {

// PC colour number (0-7) to terminal colour number.
constexpr short PC_TO_CURSES[8] = {COLOR_BLACK, COLOR_BLUE,    COLOR_GREEN,  COLOR_CYAN,
                                   COLOR_RED,   COLOR_MAGENTA, COLOR_YELLOW, COLOR_WHITE};

// How bright each PC colour looks on a colour monitor (0-255, 0.299 R + 0.587 G + 0.114 B of
// the usual palette: 0xAA for a colour's full, 0x55 for a bright colour's added component).
constexpr int PC_LUMINANCE[16] = {0, 19, 100, 119, 51, 70, 101, 170,
                                  85, 104, 185, 204, 136, 155, 235, 255};
// Foreground and background closer than this in brightness are hard to tell apart.
constexpr int MIN_CONTRAST = 80;

// What an 8-colour terminal draws a PC foreground with: a colour (PC numbering) and bold,
// which such terminals show as the colour's bright shade.
struct Ink {
    int colour;
    bool bold;
};

// A bright foreground is its base colour in bold, except on its own base colour as background
// (bright white on light grey, yellow on brown): the terminal would draw the foreground in
// the background's own colour, and a PC shows those perfectly readably. Such a foreground is
// drawn in the grey nearest to its brightness that still stands out from the background:
// light grey, white (grey in bold), dark grey (black in bold) or black.
constexpr Ink eight_colour_ink(int fg, int bg) {
    const Ink base{fg & 7, (fg & 8) != 0};
    if ((fg & 7) != bg || fg == bg) return base;
    constexpr Ink GREYS[4] = {{0, false}, {0, true}, {7, false}, {7, true}};
    constexpr int GREY_LUMINANCE[4] = {0, 85, 170, 255};
    Ink best = base;
    int best_distance = 1000;
    for (int g = 0; g < 4; ++g) {
        if (GREYS[g].colour == bg) continue;
        const int contrast = GREY_LUMINANCE[g] - PC_LUMINANCE[bg];
        if (contrast < MIN_CONTRAST && -contrast < MIN_CONTRAST) continue;
        const int distance = GREY_LUMINANCE[g] > PC_LUMINANCE[fg] ? GREY_LUMINANCE[g] - PC_LUMINANCE[fg]
                                                                   : PC_LUMINANCE[fg] - GREY_LUMINANCE[g];
        if (distance < best_distance) {
            best = GREYS[g];
            best_distance = distance;
        }
    }
    return best;
}

struct EightInks {
    Ink ink[16][8];
    constexpr EightInks() : ink{} {
        for (int fg = 0; fg < 16; ++fg)
            for (int bg = 0; bg < 8; ++bg) ink[fg][bg] = eight_colour_ink(fg, bg);
    }
};
constexpr EightInks EIGHT_INKS;

// Every foreground that is not its background's own colour stays visible.
static_assert([] {
    for (int fg = 0; fg < 16; ++fg)
        for (int bg = 0; bg < 8; ++bg)
            if (fg != bg && EIGHT_INKS.ink[fg][bg].colour == bg) return false;
    return true;
}());

// The colour pair of a terminal foreground and background (0-7) in EIGHT mode. 64
// combinations do not fit in the 63 pairs such terminals usually offer, but a foreground equal
// to its background shows nothing but background: those cells are drawn as blanks in a pair
// with that background.
short eight_colour_pair(int fg, int bg) {
    if (fg == bg) fg = (bg == 0) ? 1 : 0;
    return static_cast<short>(1 + bg * 7 + (fg < bg ? fg : fg - 1));
}

// Without a Unicode locale: line drawing from the terminal's alternate character set, ASCII
// as it is, and '?' for the other glyphs.
chtype narrow_glyph(uint8_t ch) {
    if (ch >= 0x20 && ch < 0x7F) return ch;
    switch (ch) {
        case 0x00: case 0xFF: return ' ';
        case 0xB3: case 0xBA: return ACS_VLINE;
        case 0xC4: case 0xCD: return ACS_HLINE;
        case 0xDA: case 0xC9: case 0xD5: case 0xD6: return ACS_ULCORNER;
        case 0xBF: case 0xBB: case 0xB7: case 0xB8: return ACS_URCORNER;
        case 0xC0: case 0xC8: case 0xD3: case 0xD4: return ACS_LLCORNER;
        case 0xD9: case 0xBC: case 0xBD: case 0xBE: return ACS_LRCORNER;
        case 0xC3: case 0xCC: case 0xC6: case 0xC7: return ACS_LTEE;
        case 0xB4: case 0xB9: case 0xB5: case 0xB6: return ACS_RTEE;
        case 0xC2: case 0xCB: case 0xD1: case 0xD2: return ACS_TTEE;
        case 0xC1: case 0xCA: case 0xCF: case 0xD0: return ACS_BTEE;
        case 0xC5: case 0xCE: case 0xD7: case 0xD8: return ACS_PLUS;
        case 0xB0: case 0xB1: case 0xB2: return ACS_CKBOARD;
        case 0xDB: case 0xDC: case 0xDD: case 0xDE: case 0xDF: return ACS_BLOCK;
        default: return '?';
    }
}

}  // namespace

ColourMode display_init_colours(void) {
    if (!has_colors() || start_color() == ERR) return ColourMode::NONE;
    if (COLORS >= 16 && COLOR_PAIRS > 128) {
        for (int bg = 0; bg < 8; ++bg)
            for (int fg = 0; fg < 16; ++fg)
                init_pair(static_cast<short>(1 + bg * 16 + fg),
                          static_cast<short>(PC_TO_CURSES[fg & 7] + (fg & 8)), PC_TO_CURSES[bg]);
        return ColourMode::SIXTEEN;
    }
    if (COLORS >= 8 && COLOR_PAIRS > 56) {
        for (int bg = 0; bg < 8; ++bg)
            for (int fg = 0; fg < 8; ++fg)
                if (fg != bg) init_pair(eight_colour_pair(fg, bg), PC_TO_CURSES[fg], PC_TO_CURSES[bg]);
        return ColourMode::EIGHT;
    }
    return ColourMode::NONE;
}

void cell_to_cchar(uint16_t cell, ColourMode colours, bool unicode, cchar_t* out) {
    uint8_t ch = static_cast<uint8_t>(cell & 0xFF);
    const int fg = (cell >> 8) & 0x0F;
    const int bg = (cell >> 12) & 0x07;
    attr_t attrs = (cell & 0x8000) ? A_BLINK : A_NORMAL;
    short pair = 0;
    // Only a foreground that is the background's own colour shows nothing, as on a PC.
    if (fg == bg) ch = ' ';
    switch (colours) {
        case ColourMode::SIXTEEN:
            pair = static_cast<short>(1 + bg * 16 + fg);
            break;
        case ColourMode::EIGHT: {
            const Ink ink = EIGHT_INKS.ink[fg][bg];
            pair = eight_colour_pair(ink.colour, bg);
            if (ink.bold) attrs |= A_BOLD;
            break;
        }
        case ColourMode::NONE:
            if (fg & 8) attrs |= A_BOLD;
            if (bg != 0) attrs |= A_REVERSE;
            break;
    }
    wchar_t text[2] = {0, 0};
    if (unicode) {
        text[0] = static_cast<wchar_t>(pc_cp437_to_unicode(ch));
    } else {
        chtype glyph = narrow_glyph(ch);
        text[0] = static_cast<wchar_t>(glyph & A_CHARTEXT);
        attrs |= glyph & A_ATTRIBUTES;
    }
    setcchar(out, text, attrs, pair, nullptr);
}

const cchar_t& cell_cache_get(CellCache* cache, uint16_t cell, ColourMode colours, bool unicode) {
    if (cache->colours != colours || cache->unicode != unicode) {
        for (CellCache::Entry& entry : cache->entries) entry.cell = UINT32_MAX;
        cache->colours = colours;
        cache->unicode = unicode;
    }
    // The top bits of a multiplicative hash: the characters of one attribute, and one
    // character in several attributes, spread over the whole table.
    CellCache::Entry& entry = cache->entries[(uint32_t{cell} * 40503u & 0xFFFFu) >> 6];
    static_assert(CELL_CACHE_SIZE == 1 << 10, "the hash gives 10 bits");
    if (entry.cell != cell) {
        cell_to_cchar(cell, colours, unicode, &entry.glyph);
        entry.cell = cell;
    }
    return entry.glyph;
}
