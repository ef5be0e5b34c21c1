// Notices for the user beside the program's screen.
#include "pc/notice.h"

#include <cstdio>

#include "pc/linux/display/display.h"
#include "pc/linux/common/shown.h"

// Sends a notice to the display's status while a display is active, else to stderr, where a null
// text prints nothing.
void pc_notice(const char* text) {
    if (pc_display_active()) {
        pc_display_status(text);
        return;
    }
    if (text != nullptr) std::fprintf(stderr, "varnox: %s\n", text);
}

void pc_report(const char* text) {
    if (text == nullptr) return;
    pc_display_print_after(("varnox: " + std::string(text) + "\n").c_str());
}

std::string pc_shown_text(const char* text, size_t most) { return shown_text(text != nullptr ? text : "", most); }
