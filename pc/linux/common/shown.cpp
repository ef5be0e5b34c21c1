// Quoting outside values in messages: escaped byte by byte, cut between whole escapes.
#include "pc/linux/common/shown.h"

#include <cstdio>

// Each byte becomes one piece, itself or a four-character escape, added only if it fits whole:
// with a limit of 5, "ab" and a newline give "ab...". The dots and shown_quoted()'s quotes come on
// top of the limit.
std::string shown_text(const std::string& text, size_t limit) {
    std::string shown;
    // Unsigned, so that a byte from 0x80 up prints as two hex digits, not sign-extended.
    for (unsigned char c : text) {
        char piece[8];
        if (c >= 0x20 && c < 0x7F) {
            piece[0] = char(c);
            piece[1] = '\0';
        } else {
            std::snprintf(piece, sizeof piece, "\\x%02X", c);
        }
        const std::string p(piece);
        if (shown.size() + p.size() > limit) return shown + "...";
        shown += p;
    }
    return shown;
}

std::string shown_quoted(const std::string& text, size_t limit) {
    std::string quoted = "\"";
    quoted += shown_text(text, limit);
    quoted += '"';
    return quoted;
}

std::string shown_path(const std::string& path) { return shown_text(path, SHOWN_PATH_LIMIT); }
