// The one comma splitter of the wiring values, and the options lines share.
#include "pc/linux/common/optionlist.h"

#include <cstdlib>
#include <utility>

#include "pc/linux/common/shown.h"

// Splits a wiring value at its commas and checks the options one by one, stopping at the first
// wrong one. Results go straight into the caller's LineOptions, so what came before a bad option
// is already stored when the reason is returned.
std::vector<std::string> option_list(const std::string& value, size_t comma) {
    std::vector<std::string> options;
    for (size_t from = comma; from != std::string::npos && from < value.size();) {
        const size_t next = value.find(',', from + 1);
        // For "tty,irq=4," with the comma at 3, next is 9 and the option is "irq=4"; then from is
        // 9 and substr(10), right at the end, gives the empty option.
        options.push_back(value.substr(from + 1, next == std::string::npos ? std::string::npos : next - from - 1));
        from = next;
    }
    return options;
}

bool option_number(const std::string& text, long low, long high, long* value) {
    // Nine digits at most keep strtol within even a 32-bit long; leading zeros count towards the
    // nine.
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos || text.size() > 9) return false;
    const long v = std::strtol(text.c_str(), nullptr, 10);
    if (v < low || v > high) return false;
    *value = v;
    return true;
}

std::string line_options_parse(const std::vector<std::string>& options, LineOptions* o, const char* form) {
    bool irq_given = false, login_given = false;
    auto once = [](bool* given) { return !std::exchange(*given, true); };
    for (const std::string& option : options) {
        const std::string twice = shown_quoted(option) + " repeats an option; each is given at most once";
        if (option == "irq=3" || option == "irq=4") {
            if (!once(&irq_given)) return twice;
            o->irq_line = option[4] - '0';
        } else if (option.rfind("baud=", 0) == 0) {
            long n = 0;
            if (!option_number(option.substr(5), 50, 115200, &n)) return "baud=N takes a rate from 50 to 115200";
            // This flag lives in *o, so a record that arrives with it set refuses even a first
            // baud option.
            if (!once(&o->baud_given)) return twice;
            o->baud = n;
        } else if (option == "login" || option == "nologin") {
            if (!once(&login_given)) return twice + " (login or nologin)";
            o->login = option == "login" ? 1 : 0;
        } else {
            return "unknown option " + shown_quoted(option) + "; " + form;
        }
    }
    return "";
}
