// Up-front checks of the base name and of the places the output files will be written to.
#include "capture/startcheck.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "capture/capture.h"
#include "pc/dos.h"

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

}  // namespace

int start_check_base_name(const char* base, char* why, size_t why_size) {
    size_t length = std::strlen(base);
    const size_t most = NAME_BUFFER_SIZE - 1;
    const size_t most_kept = NAME_BUFFER_SIZE - 1 - 4;
    if (length == 0) {
        std::snprintf(why, why_size, "the base name is empty; give a name such as DATA");
        return 0;
    }
    if (length > most) {
        std::snprintf(why, why_size,
                      "base name \"%s\" is too long (%zu characters): at most %zu fit, "
                      "at most %zu of them before the extension",
                      base, length, most, most_kept);
        return 0;
    }
    size_t kept = kept_length(base);
    if (kept > most_kept) {
        std::snprintf(why, why_size,
                      "base name \"%s\" is too long before its extension (%zu characters): "
                      "at most %zu fit there, directory included",
                      base, kept, most_kept);
        return 0;
    }
    if (length >= 2 && base[1] == ':') {
        std::snprintf(why, why_size,
                      "base name \"%s\" has a drive prefix; drives have no meaning here: "
                      "name a directory instead, such as ..\\DATA",
                      base);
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
            std::snprintf(why, why_size, "cannot create %s: %s", name, reason.c_str());
            return 0;
        }
    }
    return 1;
}
