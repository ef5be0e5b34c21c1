// How a value from outside (an environment variable, a device path) is quoted in a message to
// the terminal: control bytes, DEL and non-ASCII bytes as \xNN, so that nothing in it can drive
// the terminal, and at most SHOWN_TEXT_LIMIT characters of it, then "...".
#pragma once
#include <cstddef>
#include <string>

constexpr size_t SHOWN_TEXT_LIMIT = 80;

std::string shown_text(const std::string& text, size_t limit = SHOWN_TEXT_LIMIT);
// The same in double quotes, as messages quote a value.
std::string shown_quoted(const std::string& text, size_t limit = SHOWN_TEXT_LIMIT);
