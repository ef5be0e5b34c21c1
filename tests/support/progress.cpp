// Parses the capture-end lines of a run's standard error.
#include "tests/support/progress.h"

#include <regex>

E2eStandardError e2e_split_capture_ends(const std::string& err) {
    static const std::regex written(R"(varnox: (\S+) written: (\d+) bytes in (\d+\.\d) s)");
    static const std::regex short_file(R"(varnox: (\S+) could not be written in full \(.+\): (-?\d+) bytes in (\d+\.\d) s)");
    static const std::regex not_created(R"(varnox: (\S+) could not be created \(.+\); its capture took (\d+\.\d) s)");
    E2eStandardError split;
    size_t from = 0;
    while (from < err.size()) {
        size_t end = err.find('\n', from);
        const bool whole = end != std::string::npos;
        if (!whole) end = err.size();
        const std::string line = err.substr(from, end - from);
        std::smatch m;
        if (whole && std::regex_match(line, m, written)) {
            split.captures.push_back({m[1], "written", std::stol(m[2]), std::stod(m[3])});
        } else if (whole && std::regex_match(line, m, short_file)) {
            split.captures.push_back({m[1], "not written in full", std::stol(m[2]), std::stod(m[3])});
        } else if (whole && std::regex_match(line, m, not_created)) {
            split.captures.push_back({m[1], "not created", -1, std::stod(m[2])});
        } else {
            split.rest += err.substr(from, whole ? end - from + 1 : end - from);
        }
        from = whole ? end + 1 : end;
    }
    return split;
}
