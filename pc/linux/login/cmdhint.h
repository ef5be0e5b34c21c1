// What to tell a user whose command the shell could not run (exit status 127): the program's
// name, that it was not found, and, when a program of that name is in /usr/sbin or /sbin (not
// on an ordinary user's PATH, nor on cron's), its full path. Shared by every place Varnox runs
// a command of the user's through /bin/sh.
#pragma once
#include <string>

// The first word of a shell command: leading blanks, variable assignments (NAME=value) and
// `exec` skipped; "" when there is none. Quotes are not interpreted: a quoted first word is
// returned as it stands and gets no hint.
std::string cmdhint_program(const std::string& command);

// The hint for `command` having ended with status 127, to follow the failure message:
// ": \"chat\" was not found on PATH (/usr/bin:/bin); there is /usr/sbin/chat: give its full
// path". `path` is the PATH the command ran with. Without a program name it says only that
// the shell could not run the command. Every byte of the names is shown quoted (shown_text).
std::string cmdhint_not_found(const std::string& command, const std::string& path);
