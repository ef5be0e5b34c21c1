// The hint for a command the shell could not find: which word is the program, and that a
// program in /usr/sbin (off an ordinary user's PATH) is named with its full path.
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "pc/linux/login/cmdhint.h"

TEST(CmdHint, TheProgramIsTheFirstWordPastAssignmentsAndExec) {
    struct Case { const char* command; const char* program; };
    const Case cases[] = {
        {"chat -f login.chat", "chat"},
        {"  \tchat", "chat"},
        {"LANG=C TERM=vt100 exec chat -v", "chat"},
        {"exec /usr/sbin/chat -f x", "/usr/sbin/chat"},
        {"chat;echo x", "chat"},
        {"a|b", "a"},
        {"=x chat", "=x"},            // not an assignment: a word of its own
        {"1A=x chat", "1A=x"},
        {"", ""},
        {"   ", ""},
        {"exec", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(cmdhint_program(c.command), c.program) << c.command;
}

TEST(CmdHint, NamesThePathSearchedAndAProgramInSbin) {
    const std::string plain = cmdhint_not_found("surely-no-such-program-x -v", "/usr/bin:/bin");
    EXPECT_EQ(plain, ": \"surely-no-such-program-x\" was not found on PATH (/usr/bin:/bin)");
    if (access("/usr/sbin/chat", X_OK) != 0) GTEST_SKIP() << "no /usr/sbin/chat here (package ppp)";
    EXPECT_EQ(cmdhint_not_found("chat -f login.chat", "/usr/bin:/bin"),
              ": \"chat\" was not found on PATH (/usr/bin:/bin); there is /usr/sbin/chat: give its full path");
}

TEST(CmdHint, APathOrAQuotedWordIsNotLookedUp) {
    EXPECT_EQ(cmdhint_not_found("./missing", "/bin"), ": the shell could not run \"./missing\" (not found, or not executable)");
    EXPECT_EQ(cmdhint_not_found("'chat' -v", "/bin"), ": the shell could not run \"'chat'\" (not found, or not executable)");
    EXPECT_EQ(cmdhint_not_found("", "/bin"), ": the shell could not run it (exit status 127)");
    // A name from the environment cannot drive the terminal.
    EXPECT_EQ(cmdhint_not_found("\x1b[31mx", "/bin"), ": \"\\x1B[31mx\" was not found on PATH (/bin)");
}
