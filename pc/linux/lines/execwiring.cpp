// The command wiring's value: options first, so that the command after them needs no quoting.
#include "pc/linux/lines/execwiring.h"

#include <cstdlib>
#include <utility>

#include "pc/linux/lines/optionlist.h"
#include "pc/linux/shown.h"

namespace {

constexpr const char* FORM = "expected exec:COMMAND, or exec,OPTIONS:COMMAND with any of ,irq=3|4 ,baud=N ,login ,nologin";

bool parse_baud(const std::string& text, long* value) {
    if (text.empty() || text.size() > 6 || text.find_first_not_of("0123456789") != std::string::npos) return false;
    const long v = std::strtol(text.c_str(), nullptr, 10);
    if (v < 50 || v > 115200) return false;
    *value = v;
    return true;
}

// The options between "exec" and the colon into `w`: "" when they are right, else why not.
std::string parse_options(const std::vector<std::string>& options, ExecWiring* w) {
    bool irq_given = false, baud_given = false, login_given = false;
    auto once = [](bool* given) { return !std::exchange(*given, true); };
    for (const std::string& option : options) {
        const std::string twice = shown_quoted(option) + " repeats an option; each is given at most once";
        if (option == "irq=3" || option == "irq=4") {
            if (!once(&irq_given)) return twice;
            w->irq_line = option[4] - '0';
        } else if (option.rfind("baud=", 0) == 0) {
            if (!parse_baud(option.substr(5), &w->baud)) return "baud=N takes a rate from 50 to 115200";
            if (!once(&baud_given)) return twice;
        } else if (option == "login" || option == "nologin") {
            if (!once(&login_given)) return twice + " (login or nologin)";
            w->login = option == "login" ? 1 : 0;
        } else {
            return "unknown option " + shown_quoted(option) + "; " + FORM;
        }
    }
    return "";
}

}  // namespace

bool execline_is_exec(const std::string& value) { return value.rfind("exec:", 0) == 0 || value.rfind("exec,", 0) == 0; }

bool execline_parse(const std::string& value, ExecWiring* wiring, std::string* problem) {
    ExecWiring w;
    std::string why;
    const size_t colon = value.find(':');
    if (!execline_is_exec(value) || colon == std::string::npos) {
        why = FORM;
    } else {
        // "exec" then ",OPTION" up to the colon; option_list takes the comma at 4 as the first.
        const std::string head = value.substr(0, colon);
        why = parse_options(option_list(head, head.size() > 4 ? 4 : std::string::npos), &w);
        w.command = value.substr(colon + 1);
        if (why.empty() && w.command.find_first_not_of(" \t\n") == std::string::npos) why = "no command; " + std::string(FORM);
    }
    if (!why.empty()) {
        *problem = shown_quoted(value) + " is malformed: " + why;
        return false;
    }
    *wiring = std::move(w);
    return true;
}

std::string execline_shown(const ExecWiring& wiring) { return "exec:" + shown_text(wiring.command); }
