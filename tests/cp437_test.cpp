// The code page 437 table: known glyphs, every glyph one terminal column wide, no two printable
// bytes with the same glyph, and the C library's own converter agreeing where it has glyphs.
#include "pc/cp437.h"

#include <gtest/gtest.h>
#include <iconv.h>

#include <clocale>
#include <cwchar>
#include <set>
#include <string>

namespace {

TEST(Cp437, KnownGlyphs) {
    struct Case {
        uint8_t code;
        char32_t glyph;
    };
    const Case cases[] = {
        {0x00, U' '},      {0x01, U'\u263A'}, {0x03, U'\u2665'}, {0x07, U'\u2022'},
        {0x0A, U'\u25D9'}, {0x0D, U'\u266A'}, {0x1B, U'\u2190'}, {0x1F, U'\u25BC'},
        {0x20, U' '},      {0x41, U'A'},      {0x5C, U'\\'},     {0x7E, U'~'},
        {0x7F, U'\u2302'}, {0x80, U'\u00C7'}, {0x82, U'\u00E9'}, {0x9E, U'\u20A7'},
        {0xB0, U'\u2591'}, {0xBA, U'\u2551'}, {0xBB, U'\u2557'}, {0xBC, U'\u255D'},
        {0xC8, U'\u255A'}, {0xC9, U'\u2554'}, {0xCD, U'\u2550'}, {0xDB, U'\u2588'},
        {0xE1, U'\u00DF'}, {0xE6, U'\u00B5'}, {0xFE, U'\u25A0'}, {0xFF, U'\u00A0'},
    };
    for (const Case& c : cases)
        EXPECT_EQ(pc_cp437_to_unicode(c.code), c.glyph) << "byte " << int(c.code);
}

TEST(Cp437, EveryGlyphIsOneCodePointOneColumnWide) {
    const std::string previous = std::setlocale(LC_CTYPE, nullptr);
    ASSERT_NE(std::setlocale(LC_CTYPE, "C.UTF-8"), nullptr);
    for (int code = 0; code < 256; ++code) {
        const char32_t glyph = pc_cp437_to_unicode(static_cast<uint8_t>(code));
        EXPECT_TRUE(glyph >= 0x20 && glyph <= 0x10FFFF && !(glyph >= 0xD800 && glyph <= 0xDFFF))
            << "byte " << code;
        EXPECT_EQ(wcwidth(static_cast<wchar_t>(glyph)), 1) << "byte " << code;
    }
    std::setlocale(LC_CTYPE, previous.c_str());
}

TEST(Cp437, PrintableBytesHaveDistinctGlyphsThatMapBack) {
    std::set<char32_t> seen;
    for (int code = 0x20; code < 256; ++code) {
        const char32_t glyph = pc_cp437_to_unicode(static_cast<uint8_t>(code));
        EXPECT_TRUE(seen.insert(glyph).second) << "byte " << code << " repeats a glyph";
        EXPECT_EQ(pc_cp437_from_unicode(glyph), code);
    }
    EXPECT_EQ(pc_cp437_from_unicode(U'\u20AC'), -1);   // the euro sign is not in the set
    EXPECT_EQ(pc_cp437_from_unicode(U'\u263A'), 0x01);
}

// The C library's converter has no glyphs for the control bytes and 0x7F; everywhere else
// the two must agree.
TEST(Cp437, AgreesWithTheCLibraryConverter) {
    iconv_t convert = iconv_open("UTF-32LE", "IBM437");
    ASSERT_NE(convert, reinterpret_cast<iconv_t>(-1)) << "no IBM437 converter in the C library";
    for (int code = 0x20; code < 256; ++code) {
        if (code == 0x7F) continue;
        char in = static_cast<char>(code);
        unsigned char out[4] = {};
        char* in_ptr = &in;
        char* out_ptr = reinterpret_cast<char*>(out);
        size_t in_left = 1, out_left = sizeof out;
        ASSERT_NE(iconv(convert, &in_ptr, &in_left, &out_ptr, &out_left), static_cast<size_t>(-1))
            << "byte " << code;
        const char32_t expected = out[0] | out[1] << 8 | out[2] << 16 | char32_t(out[3]) << 24;
        EXPECT_EQ(pc_cp437_to_unicode(static_cast<uint8_t>(code)), expected) << "byte " << code;
    }
    iconv_close(convert);
}

}  // namespace
