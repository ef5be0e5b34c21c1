// The display's cell cache: whatever other values took its slots before, and whatever mode
// it held, it gives for a cell exactly what converting the cell gives.
#include "pc/linux/display/displaycell.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstring>
#include <memory>
#include <string>

namespace {

struct Glyph {
    wchar_t text[CCHARW_MAX + 1] = {};
    attr_t attrs = 0;
    short pair = 0;
};

Glyph glyph_of(const cchar_t& c) {
    Glyph g;
    cchar_t copy = c;
    getcchar(&copy, g.text, &g.attrs, &g.pair, nullptr);
    return g;
}

bool same_glyph(const Glyph& a, const Glyph& b) {
    return a.attrs == b.attrs && a.pair == b.pair && std::wcscmp(a.text, b.text) == 0;
}

TEST(CellCache, GivesWhatConvertingGivesForEveryCellInEveryMode) {
    std::setlocale(LC_CTYPE, "C.UTF-8");
    auto cache = std::make_unique<CellCache>();   // one cache for all modes: it must forget between them
    for (const ColourMode colours : {ColourMode::SIXTEEN, ColourMode::EIGHT, ColourMode::NONE}) {
        for (const bool unicode : {true, false}) {
            SCOPED_TRACE("mode " + std::to_string(int(colours)) + (unicode ? ", Unicode" : ", narrow"));
            int wrong = 0;
            // In order, then in a scattered order, so that every value comes back to a slot
            // that other values have held since.
            for (int pass = 0; pass < 2; ++pass) {
                for (uint32_t i = 0; i < 0x10000; ++i) {
                    const auto cell = static_cast<uint16_t>(pass == 0 ? i : (i * 7919u + 13u) & 0xFFFFu);
                    cchar_t want;
                    std::memset(&want, 0, sizeof want);
                    cell_to_cchar(cell, colours, unicode, &want);
                    const cchar_t& got = cell_cache_get(cache.get(), cell, colours, unicode);
                    if (!same_glyph(glyph_of(got), glyph_of(want)) && ++wrong <= 5)
                        ADD_FAILURE() << "cell 0x" << std::hex << cell << " in pass " << pass;
                }
            }
            EXPECT_EQ(wrong, 0);
        }
    }
}

}  // namespace
