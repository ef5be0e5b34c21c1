// The one comma splitter of the wiring values.
#include "pc/linux/lines/optionlist.h"

std::vector<std::string> option_list(const std::string& value, size_t comma) {
    std::vector<std::string> options;
    for (size_t from = comma; from != std::string::npos && from < value.size();) {
        const size_t next = value.find(',', from + 1);
        options.push_back(value.substr(from + 1, next == std::string::npos ? std::string::npos : next - from - 1));
        from = next;
    }
    return options;
}
