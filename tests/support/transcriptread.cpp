// Reading a line transcript back (see transcriptread.h).
#include "tests/support/transcriptread.h"

#include <gtest/gtest.h>

std::string TranscriptRead::of(char direction) const {
    std::string all;
    for (const auto& r : runs)
        if (r.first == direction) all += r.second;
    return all;
}

size_t TranscriptRead::secret_count() const {
    // A remark counts only if it ends in this text with something before it, and that must begin
    // with a number, since std::stoul throws otherwise. "12" followed by this tail adds 12.
    const std::string tail = " byte(s) sent during the log-in, not recorded";
    size_t n = 0;
    for (const auto& r : remarks)
        if (r.size() > tail.size() && r.compare(r.size() - tail.size(), tail.size(), tail) == 0)
            n += std::stoul(r.substr(0, r.size() - tail.size()));
    return n;
}

TranscriptRead transcript_read(const std::string& text) {
    TranscriptRead t;
    size_t at = 0;
    while (at < text.size()) {
        const size_t end = text.find('\n', at);
        EXPECT_NE(end, std::string::npos) << "the transcript ends inside a line";
        // EXPECT_NE records the failure but does not leave the function, so the loop has to be
        // ended here.
        if (end == std::string::npos) break;
        const std::string line = text.substr(at, end - at);
        // Moved on before the line is looked at, because the branch for remarks continues the loop
        // early.
        at = end + 1;
        for (unsigned char c : line) EXPECT_TRUE(c >= 0x20 && c < 0x7F) << "unprintable byte in the file";
        if (line.rfind("# ", 0) == 0) {
            t.remarks.push_back(line.substr(2));
            continue;
        }
        EXPECT_TRUE(line.rfind("< ", 0) == 0 || line.rfind("> ", 0) == 0) << line;
        std::string bytes;
        for (size_t i = 2; i < line.size(); ++i) {
            if (line[i] != '\\') {
                bytes += line[i];
                continue;
            }
            // Steps i onto the character after the backslash. A backslash that ends the line
            // yields '?', which falls through to the unknown-escape failure.
            const char e = i + 1 < line.size() ? line[++i] : '?';
            if (e == 'r') bytes += '\r';
            else if (e == 'n') bytes += '\n';
            else if (e == 't') bytes += '\t';
            else if (e == '\\') bytes += '\\';
            else if (e == 'x' && i + 2 < line.size()) {
                // i stands on the x here: for \x0D the two digits after it give 13, and i then
                // moves to the last digit for the loop to step past.
                bytes += char(std::stoi(line.substr(i + 1, 2), nullptr, 16));
                i += 2;
            } else {
                ADD_FAILURE() << "unknown escape \\" << e;
            }
        }
        if (bytes.empty()) continue;
        // Neighbouring lines of one direction become one run: "< ab" and "< cd" give "abcd". A
        // remark between them does not split it, as remarks never enter runs.
        if (!t.runs.empty() && t.runs.back().first == line[0]) t.runs.back().second += bytes;
        else t.runs.push_back({line[0], bytes});
    }
    return t;
}
