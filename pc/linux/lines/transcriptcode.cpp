// The transcript's byte code (see transcriptcode.h).
#include "pc/linux/lines/transcriptcode.h"

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

}  // namespace

size_t transcript_escape_byte(uint8_t byte, std::string* text) {
    static const char HEX[] = "0123456789ABCDEF";
    switch (byte) {
        case '\\': *text += "\\\\"; return 2;
        case '\r': *text += "\\r"; return 2;
        case '\n': *text += "\\n"; return 2;
        case '\t': *text += "\\t"; return 2;
        default:
            if (byte >= 0x20 && byte < 0x7F) {
                *text += char(byte);
                return 1;
            }
            *text += "\\x";
            *text += HEX[byte >> 4];
            *text += HEX[byte & 0x0F];
            return 4;
    }
}

std::string transcript_escape(const std::string& bytes, size_t max) {
    std::string text;
    for (size_t i = 0; i < bytes.size() && i < max; ++i) transcript_escape_byte(static_cast<uint8_t>(bytes[i]), &text);
    if (bytes.size() > max) text += "...";
    return text;
}

bool transcript_unescape(const std::string& text, std::string* bytes) {
    bytes->clear();
    for (size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c >= 0x7F) return false;
        if (c != '\\') {
            bytes->push_back(char(c));
            continue;
        }
        if (++i >= text.size()) return false;
        switch (text[i]) {
            case '\\': bytes->push_back('\\'); break;
            case 'r': bytes->push_back('\r'); break;
            case 'n': bytes->push_back('\n'); break;
            case 't': bytes->push_back('\t'); break;
            case 'x': {
                if (i + 2 >= text.size()) return false;
                const int high = hex_value(text[i + 1]), low = hex_value(text[i + 2]);
                if (high < 0 || low < 0) return false;
                bytes->push_back(char(high * 16 + low));
                i += 2;
                break;
            }
            default: return false;
        }
    }
    return true;
}
