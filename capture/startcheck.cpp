// Up-front checks of the base name and of the places the output files will be written to.
#include "capture/startcheck.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "capture/capture.h"
#include "pc/dos.h"
#include "pc/notice.h"

namespace {

// Length of the part make_filename keeps: everything before the first '.' that follows the
// run of leading dots.
size_t kept_length(const char* base) {
    size_t n = std::strlen(base);
    size_t i = 0;
    while (i < n && base[i] == '.') ++i;
    const char* dot = static_cast<const char*>(std::memchr(base + i, '.', n - i));
    return dot ? static_cast<size_t>(dot - base) : n;
}

constexpr size_t SHOWN_BASE_MOST = 40;      // characters of a base name a message shows
constexpr size_t SHOWN_REASON_MOST = 400;   // characters of a reason about a path

// The first control byte (C0 or DEL) in `base`, or nullptr: no file name can hold one.
const char* control_byte(const char* base) {
    for (const char* p = base; *p != '\0'; ++p) {
        const unsigned char c = static_cast<unsigned char>(*p);
        if (c < 0x20 || c == 0x7F) return p;
    }
    return nullptr;
}

}  // namespace

int start_check_base_name(const char* base, char* why, size_t why_size) {
    size_t length = std::strlen(base);
    const size_t most = NAME_BUFFER_SIZE - 1;
    const size_t most_kept = NAME_BUFFER_SIZE - 1 - 4;
    if (length == 0) {
        std::snprintf(why, why_size, "the base name is empty; give a name such as DATA");
        return 0;
    }
    const std::string shown = pc_shown_text(base, SHOWN_BASE_MOST);
    if (const char* control = control_byte(base)) {
        std::snprintf(why, why_size, "base name \"%s\" holds a control character (\\x%02X), which no file name can hold",
                      shown.c_str(), static_cast<unsigned char>(*control));
        return 0;
    }
    if (length > most) {
        std::snprintf(why, why_size,
                      "base name \"%s\" is too long (%zu characters): at most %zu fit, "
                      "at most %zu of them before the extension",
                      shown.c_str(), length, most, most_kept);
        return 0;
    }
    size_t kept = kept_length(base);
    if (kept > most_kept) {
        std::snprintf(why, why_size,
                      "base name \"%s\" is too long before its extension (%zu characters): "
                      "at most %zu fit there, directory included",
                      shown.c_str(), kept, most_kept);
        return 0;
    }
    if (length >= 2 && base[1] == ':') {
        std::snprintf(why, why_size,
                      "base name \"%s\" has a drive prefix; drives have no meaning here: "
                      "name a directory instead, such as ..\\DATA",
                      shown.c_str());
        return 0;
    }
    return 1;
}

int start_check_output_files(const char* base, char* why, size_t why_size) {
    for (const char* extension : CAPTURE_EXTENSIONS) {
        char name[NAME_BUFFER_SIZE];
        make_filename(base, name, extension);
        std::string reason;
        if (!dos_can_create(name, &reason)) {
            std::snprintf(why, why_size, "cannot create %s: %s", pc_shown_text(name, CAPTURE_SHOWN_NAME_MOST).c_str(),
                          pc_shown_text(reason.c_str(), SHOWN_REASON_MOST).c_str());
            return 0;
        }
    }
    return 1;
}
