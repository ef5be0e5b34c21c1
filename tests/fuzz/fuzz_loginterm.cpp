// Fuzz target: the log-in terminal's turning of bytes, host bytes for the screen
// (loginterm_render) and typed bytes for the line (loginterm_keys), with the input cut into
// pieces where its first byte says. Checked: a cut never changes the result (an escape sequence
// or a character split between reads stays whole), the carried state stays small, and nothing
// is made up (the screen gets at most 3 bytes per host byte, the line at most one per key).
#include <cstdint>
#include <cstdlib>
#include <string>

#include "pc/linux/login/loginterm.h"

namespace {

#define CHECK(cond)                 \
    do {                            \
        if (!(cond)) std::abort();  \
    } while (0)

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const size_t piece = size_t(data[0] % 16) + 1;
    const uint8_t* bytes = data + 1;
    const size_t count = size - 1;

    int whole_escape = 0;
    const std::string whole = loginterm_render(bytes, count, &whole_escape);
    CHECK(whole.size() <= 3 * count);
    int escape = 0;
    std::string pieces;
    for (size_t at = 0; at < count; at += piece) {
        const size_t n = std::min(piece, count - at);
        pieces += loginterm_render(bytes + at, n, &escape);
        CHECK(escape >= 0 && escape <= 2);
    }
    CHECK(pieces == whole);
    CHECK(escape == whole_escape);

    std::string partial;
    const std::string sent = loginterm_keys(bytes, count, &partial);
    CHECK(sent.size() <= count);
    CHECK(partial.size() < 4);
    std::string partial_pieces;
    std::string sent_pieces;
    for (size_t at = 0; at < count; at += piece) {
        sent_pieces += loginterm_keys(bytes + at, std::min(piece, count - at), &partial_pieces);
        CHECK(partial_pieces.size() < 4);
    }
    CHECK(sent_pieces == sent);
    CHECK(partial_pieces == partial);
    return 0;
}
