// Code page 437, the PC's character set: the glyph a PC's colour text screen shows for each
// byte, as a Unicode code point, and back (for keys typed on a terminal).
#pragma once
#include <cstdint>

// The glyph of `ch`. 0x00 shows as a blank, 0x01-0x1F and 0x7F as the PC's symbols (☺ ... ⌂).
char32_t pc_cp437_to_unicode(uint8_t ch);
// The byte whose glyph is `glyph`, or -1 when no byte shows it. A blank gives 0x20.
int pc_cp437_from_unicode(char32_t glyph);
