// How a value from outside (an environment variable, a device path) is quoted in a message to
// the terminal: control bytes, DEL and non-ASCII bytes as \xNN, so that nothing in it can drive
// the terminal, and at most SHOWN_TEXT_LIMIT characters of it, then "...".
#pragma once
#include <cstddef>
#include <string>

constexpr size_t SHOWN_TEXT_LIMIT = 80;
constexpr size_t SHOWN_PATH_LIMIT = 1024;   // a device path is shown whole, up to this

std::string shown_text(const std::string& text, size_t limit = SHOWN_TEXT_LIMIT);
// The same in double quotes, as messages quote a value.
std::string shown_quoted(const std::string& text, size_t limit = SHOWN_TEXT_LIMIT);
// A device path as a message shows it: the same escapes, and the whole path up to
// SHOWN_PATH_LIMIT characters.
std::string shown_path(const std::string& path);
