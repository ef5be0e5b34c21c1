// The program's side of a whole run (see conversation.h).
#include "tests/support/conversation.h"

std::string conversation_sent(const HostScript& s) {
    using M = HostMode;
    auto letter = [&](M mode, char c) {
        return std::string(1, c) +
               std::string(size_t(hostscript_pauses(hostscript_find(s, mode, uint8_t(c))->answer)), ' ');
    };
    return std::string("C\xB3\xE7\x91\xDA\xA5\xF2") + "I" + "R" + "QQ" + letter(M::command, 'G') +
           letter(M::command, 'V') + "CL" + letter(M::tools, 'V') + "Q" + letter(M::command, 'I') + "C" +
           letter(M::tools, 'X') + letter(M::tools, 'M') + letter(M::tools, 'Y') + "Q" + letter(M::command, 'G') +
           letter(M::command, 'K') + "T" + letter(M::team, 'A') + letter(M::team, 'L') + "Q";
}
