// The options of a wiring value, as every kind of line takes them: "PATH,irq=4,login" or
// "telnet:HOST,baud=2400" is what comes before the first comma, then one option after each; and
// the options a network host and a command share.
#pragma once
#include <string>
#include <vector>

// The options after the comma at `comma` in `value`, in order, each as written (an empty one
// where two commas meet or the value ends in one). None when `comma` is npos.
std::vector<std::string> option_list(const std::string& value, size_t comma);

// What ",irq=N", ",baud=N", ",login" and ",nologin" say.
struct LineOptions {
    int irq_line = 0;          // 3 or 4 from ",irq=N"; 0 when not given (the port's default)
    long baud = 115200;        // ",baud=N", 50 to 115200
    bool baud_given = false;   // ",baud=N" was given
    int login = -1;            // ",login" 1, ",nologin" 0, -1 when not given
};

// Reads `options` into *o, each at most once (",login" and ",nologin" are one option): "" when
// they are right, else why not, ending with `form` (the expected form) for an unknown one.
std::string line_options_parse(const std::vector<std::string>& options, LineOptions* o, const char* form);

// A whole number from `low` to `high` written in decimal digits alone; false for anything else.
bool option_number(const std::string& text, long low, long high, long* value);
