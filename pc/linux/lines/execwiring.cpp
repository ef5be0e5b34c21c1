// The command wiring's value: options first, so that the command after them needs no quoting.
#include "pc/linux/lines/execwiring.h"

#include <utility>

#include "pc/linux/common/optionlist.h"
#include "pc/linux/common/shown.h"

namespace {

constexpr const char* FORM = "expected exec:COMMAND, or exec,OPTIONS:COMMAND with any of ,irq=3|4 ,baud=N ,login ,nologin";

// The options between "exec" and the colon into `w`: "" when they are right, else why not.
std::string parse_options(const std::vector<std::string>& options, ExecWiring* w) {
    LineOptions o;
    const std::string why = line_options_parse(options, &o, FORM);
    w->irq_line = o.irq_line;
    w->baud = o.baud;
    w->login = o.login;
    return why;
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
