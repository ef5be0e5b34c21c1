// The "not found" hint for a command of the user's that /bin/sh could not run.
#include "pc/linux/login/cmdhint.h"

#include <unistd.h>

#include "pc/linux/common/shown.h"

namespace {

bool blank(char c) { return c == ' ' || c == '\t' || c == '\n'; }

// Where a word ends: at a blank or at a byte the shell treats as an operator.
bool word_end(char c) { return blank(c) || c == ';' || c == '&' || c == '|' || c == '<' || c == '>' || c == '(' || c == ')'; }

// The name before the first '=' must be a shell variable name: "A1=x" passes, while "1A=x" and
// "=x" do not and count as program names.
bool is_assignment(const std::string& word) {
    size_t eq = word.find('=');
    if (eq == std::string::npos || eq == 0) return false;
    for (size_t i = 0; i < eq; ++i) {
        char c = word[i];
        bool ok = c == '_' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (i > 0 && c >= '0' && c <= '9');
        if (!ok) return false;
    }
    return true;
}

} // namespace

std::string cmdhint_program(const std::string& command) {
    size_t i = 0;
    for (;;) {
        while (i < command.size() && blank(command[i])) ++i;
        size_t start = i;
        while (i < command.size() && !word_end(command[i])) ++i;
        std::string word = command.substr(start, i - start);
        // Empty at the end of the command and also at an operator: "A=1; chat" stops at the ';'
        // and yields no name.
        if (word.empty()) return "";
        // The word is not empty, so `i` has moved on and the loop ends: "TZ=UTC exec chat -v"
        // takes three passes and returns "chat".
        if (is_assignment(word) || word == "exec") continue;
        return word;
    }
}

std::string cmdhint_not_found(const std::string& command, const std::string& path) {
    std::string program = cmdhint_program(command);
    if (program.empty()) return ": the shell could not run it (exit status 127)";
    // With quotes or expansions the word may differ from the name the shell looked up (`A="x y"
    // chat` yields `y"`), and a slash bypasses PATH, so neither gets the PATH wording.
    bool quoted = program.find_first_of("'\"\\$`") != std::string::npos;
    if (quoted || program.find('/') != std::string::npos)
        return ": the shell could not run " + shown_quoted(program) + " (not found, or not executable)";
    std::string hint = ": " + shown_quoted(program) + " was not found on PATH (" + shown_text(path, SHOWN_PATH_LIMIT) + ")";
    // `program` has no slash here, so it names an entry directly in these directories; the first
    // executable match wins.
    for (const char* dir : {"/usr/sbin/", "/sbin/"}) {
        std::string full = dir + program;
        if (access(full.c_str(), X_OK) == 0)
            return hint + "; there is " + shown_path(full) + ": give its full path";
    }
    return hint;
}
