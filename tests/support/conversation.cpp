// The program's side of a whole run (see conversation.h). Built by appending: GCC 12 at -O3
// warns falsely (-Wrestrict) about chains of string temporaries joined with +.
#include "tests/support/conversation.h"

std::string conversation_sent(const HostScript& s) {
    using M = HostMode;
    std::string sent = "C\xB3\xE7\x91\xDA\xA5\xF2";
    auto plain = [&](const char* letters) { sent.append(letters); };
    auto letter = [&](M mode, char c) {
        sent.push_back(c);
        sent.append(size_t(hostscript_pauses(hostscript_find(s, mode, uint8_t(c))->answer)), ' ');
    };
    plain("IRQQ");
    letter(M::command, 'G');
    letter(M::command, 'V');
    plain("CL");
    letter(M::tools, 'V');
    plain("Q");
    letter(M::command, 'I');
    plain("C");
    letter(M::tools, 'X');
    letter(M::tools, 'M');
    letter(M::tools, 'Y');
    plain("Q");
    letter(M::command, 'G');
    letter(M::command, 'K');
    plain("T");
    letter(M::team, 'A');
    letter(M::team, 'L');
    plain("Q");
    return sent;
}
