// Parses the capture-end lines of a run's standard error.
#include "tests/support/progress.h"

#include <cstdio>

#include "tests/support/e2e.h"

namespace {

// "N bytes in S s" (bytes given) or "S s" (bytes null), and nothing after it.
bool parse_tail(const std::string& text, long* bytes, double* seconds) {
    // Stays -1 unless sscanf gets as far as %n, which then stores how many characters were used.
    // "12 bytes in 0.5 s" uses all 17 and passes; with a full stop added the text has 18 and is
    // refused.
    int used = -1;
    if (bytes != nullptr) {
        // %n does not count as a conversion, so a full match returns 2.
        if (std::sscanf(text.c_str(), "%ld bytes in %lf s%n", bytes, seconds, &used) != 2) return false;
    } else if (std::sscanf(text.c_str(), "%lf s%n", seconds, &used) != 1) {
        return false;
    }
    return used == static_cast<int>(text.size());
}

bool starts(const std::string& text, const std::string& prefix) { return text.compare(0, prefix.size(), prefix) == 0; }

// One line, without its line feed: a capture-end line, or false.
bool parse_capture_end(const std::string& line, E2eCaptureEnd* end) {
    // Fills *end as it goes, so after a false return its fields may be partly set and must not be
    // used.
    const std::string lead = "varnox: ";
    if (!starts(line, lead)) return false;
    const size_t space = line.find(' ', lead.size());
    // Refuses a line with no space after the name, or with an empty name.
    if (space == std::string::npos || space == lead.size()) return false;
    // In "varnox: DATA.SCT written: ..." the lead takes 8 characters and the space is at 16, so
    // the name is the 8 characters from position 8 and the rest begins at 17.
    end->name = line.substr(lead.size(), space - lead.size());
    const std::string rest = line.substr(space + 1);
    const std::string written = "written: ", short_file = "could not be written in full (",
                      not_created = "could not be created (";
    if (starts(rest, written)) {
        end->outcome = "written";
        return parse_tail(rest.substr(written.size()), &end->bytes, &end->seconds);
    }
    if (starts(rest, short_file)) {
        // Searched from the end, because the reason in the brackets may itself contain the same
        // characters. The test on close below also demands a reason of at least one character.
        const size_t close = rest.rfind("): ");
        end->outcome = "not written in full";
        return close != std::string::npos && close > short_file.size() &&
               parse_tail(rest.substr(close + 3), &end->bytes, &end->seconds);
    }
    if (starts(rest, not_created)) {
        const std::string took = "); its capture took ";
        const size_t close = rest.rfind(took);
        end->outcome = "not created";
        // This form gives no size, so parse_tail is called without a place for one and reads only
        // the seconds.
        end->bytes = -1;
        return close != std::string::npos && close > not_created.size() &&
               parse_tail(rest.substr(close + took.size()), nullptr, &end->seconds);
    }
    return false;
}

}  // namespace

// Each line goes to exactly one side, and those in rest keep their line feeds. A last line without
// a line feed goes to rest even if it reads like a capture end, since it may have been cut short.
E2eStandardError e2e_split_capture_ends(const std::string& err) {
    E2eStandardError split;
    size_t from = 0;
    while (from < err.size()) {
        const size_t feed = err.find('\n', from);
        const size_t end = feed == std::string::npos ? err.size() : feed + 1;
        // New for each line, so nothing from a half-parsed line carries over.
        E2eCaptureEnd capture;
        if (feed != std::string::npos && parse_capture_end(err.substr(from, feed - from), &capture)) {
            split.captures.push_back(capture);
        } else {
            split.rest += err.substr(from, end - from);
        }
        from = end;
    }
    return split;
}

// Reports only the first difference found. count must not exceed the number of entries in
// E2E_EXTENSIONS, which gives the expected order.
std::string e2e_written_ends_differ(const E2eStandardError& err, const std::string& dir, const std::string& base,
                                    size_t count) {
    // Checked first, so that the loop can index captures up to count.
    if (err.captures.size() != count)
        return std::to_string(err.captures.size()) + " capture-end lines, not " + std::to_string(count);
    for (size_t i = 0; i < count; ++i) {
        const E2eCaptureEnd& end = err.captures[i];
        const std::string name = base + E2E_EXTENSIONS[i];
        const auto file = e2e_read_file(dir + "/" + name);
        if (end.name != name || end.outcome != "written" || !file || end.bytes != static_cast<long>(file->size()) ||
            end.seconds < 0)
            return "line " + std::to_string(i + 1) + " names " + end.name + " " + end.outcome + " with " +
                   std::to_string(end.bytes) + " bytes; " + name + " holds " +
                   (file ? std::to_string(file->size()) : std::string("nothing (missing)"));
    }
    return "";
}
