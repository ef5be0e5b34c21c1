// The options of a wiring value, as both kinds of line take them: "PATH,irq=4,login" or
// "telnet:HOST,baud=2400" is what comes before the first comma, then one option after each.
#pragma once
#include <string>
#include <vector>

// The options after the comma at `comma` in `value`, in order, each as written (an empty one
// where two commas meet or the value ends in one). None when `comma` is npos.
std::vector<std::string> option_list(const std::string& value, size_t comma);
