// Reads a line transcript (VARNOX_LOG) back as a person would: prefixes stripped, escapes
// undone, the lines of one direction joined into runs, remarks kept apart. Any line that is
// neither data nor a remark, an unknown escape or an unprintable byte fails the calling test.
#pragma once
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

struct TranscriptRead {
    std::vector<std::pair<char, std::string>> runs;   // ('<' received | '>' sent, bytes)
    std::vector<std::string> remarks;
    std::string of(char direction) const;             // every byte of one direction, in order
    size_t secret_count() const;                      // bytes sent during the log-in, counted only
};

TranscriptRead transcript_read(const std::string& text);
