// How the line transcript writes a byte in a data line's text, and reads it back: printable
// ASCII stands for itself; a backslash is "\\", CR "\r", LF "\n", tab "\t", and every other byte
// "\xNN" (two upper-case hex digits on writing; either case is read). The transcript writes with
// it, the host simulator's replay reads with it.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

// Appends the text of one byte to *text; gives how many characters that was (1, 2 or 4).
size_t transcript_escape_byte(uint8_t byte, std::string* text);

// The text of at most `max` of `bytes`, with "..." after it when some were left out.
std::string transcript_escape(const std::string& bytes, size_t max);

// The bytes a data line's text (after its prefix) stands for. False, with *bytes unspecified,
// at an unprintable character or an escape the transcript does not write.
bool transcript_unescape(const std::string& text, std::string* bytes);
