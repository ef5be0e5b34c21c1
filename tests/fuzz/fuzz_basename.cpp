// Fuzz target: an arbitrary base name, as the program's one argument, through the checks made
// before a run (start_check_base_name, start_check_output_files), the output files' names
// (make_filename) and their mapping to host paths (dos_map_name), in a private directory that
// holds a few entries of its own for the names to meet. A refusal is a short sentence that
// shows no byte of the name raw; an accepted name gives four names that fit their buffers,
// end in their extensions and hold no control byte, and checking creates nothing.
#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "capture/capture.h"
#include "capture/startcheck.h"
#include "pc/dos.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

size_t entries_here() {
    size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(".")) ++n;
    return n;
}

bool shown_safely(const char* text, size_t size) {
    const size_t length = strnlen(text, size);
    if (length == size || length == 0) return false;   // unterminated, or no reason given
    for (size_t i = 0; i < length; ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c >= 0x7F) return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzWorkDir here;
    static const bool furnished = [] {
        // A directory, a file and a link for paths to meet, in any letter case.
        std::filesystem::create_directory("Sub");
        if (FILE* f = std::fopen("DATA.SCT", "w")) std::fclose(f);
        std::filesystem::create_symlink("nowhere", "link.prt");
        return true;
    }();
    (void)furnished;
    // An argument ends at its first NUL.
    const std::string argument(reinterpret_cast<const char*>(data), size);
    const std::string base = argument.substr(0, argument.find('\0'));
    const size_t before = entries_here();

    char why[512];
    std::memset(why, 'x', sizeof why);
    if (!start_check_base_name(base.c_str(), why, sizeof why)) {
        if (!shown_safely(why, sizeof why)) std::abort();
        return 0;
    }
    for (const char* extension : CAPTURE_EXTENSIONS) {
        // Exactly the buffer the program gives it: a byte past it is an ASan error.
        auto name = std::make_unique<char[]>(NAME_BUFFER_SIZE);
        make_filename(base.c_str(), name.get(), extension);
        const size_t length = strnlen(name.get(), NAME_BUFFER_SIZE);
        if (length == NAME_BUFFER_SIZE) std::abort();
        if (length < 4 || std::strcmp(name.get() + length - 4, extension) != 0) std::abort();
        for (size_t i = 0; i < length; ++i) {
            const unsigned char c = static_cast<unsigned char>(name[i]);
            if (c < 0x20 || c == 0x7F || (c >= 'a' && c <= 'z')) std::abort();
        }
        std::string path, reason;
        if (dos_map_name(name.get(), &path, &reason)) {
            if (path.empty() || path.find('\\') != std::string::npos) std::abort();
        } else if (reason.empty()) {
            std::abort();
        }
    }
    std::memset(why, 'x', sizeof why);
    if (!start_check_output_files(base.c_str(), why, sizeof why) && !shown_safely(why, sizeof why)) std::abort();
    if (entries_here() != before) std::abort();   // checking creates nothing
    return 0;
}
