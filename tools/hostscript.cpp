// The simulated host's script: the commands it knows in each of its menus, with the answer
// each gets, and the files a correct run makes from those answers.
#include "tools/hostscript.h"

// The header's extern declaration is what gives this constant external linkage; without it a
// namespace-scope const would be private to this source and the menu state machine could not link
// to it. The six bytes differ from one another. That matters to the matcher, which after a
// mismatch only has to ask whether the wrong byte is itself the first one; a repeated byte would
// need real backtracking.
const uint8_t HOST_REPORT_SECRET[6] = {0xB3, 0xE7, 0x91, 0xDA, 0xA5, 0xF2};

namespace {

// Takes the answer by value and moves it into the entry, so a long report is not copied here. The
// stage pointer is stored as it is, so it has to be a string literal or something else that
// outlives the script.
HostCommand command(HostMode mode, uint8_t letter, HostMode next, const char* stage, HostAnswer answer) {
    return HostCommand{mode, letter, next, stage, std::move(answer)};
}

}  // namespace

// Fills the command table once; lookups afterwards hand out pointers into it, so nothing may be
// added after the function returns. Sizes below 10 are raised to 10. With the default 120 sectors
// the depot count is 120 / 3 = 40.
HostScript hostscript_build(int sectors) {
    if (sectors < 10) sectors = 10;
    const int ports = sectors / 3;
    // Each short answer below ends in the prompt of the menu its command leads to: 'T' moves to
    // the team menu and ends with a team prompt, 'Q' in report mode ends with the tools prompt.
    // Keep the prompt and the next mode in step when changing an entry.
    HostScript s;
    using M = HostMode;
    using P = PromptKind;
    // The parentheses matter: this is fifty copies of one byte, while braces would build a string
    // of two characters.
    const std::string rule(50, '\xC4');

    // Command mode.
    s.commands.push_back(command(
        M::command, 'V', M::command, "info",
        hostreport_text('V',
                    {"", "Northwind Report Host - release 4.2 (build 311)", rule, "Host settings",
                     "   Sessions per day ..... 250", "   Starting balance ..... 2,500",
                     "   Idle limit ........... 30 days", hostreport_format("   Map size ............. %d sectors", sectors),
                     hostreport_format("   Depots ............... %d", ports), "   Fighters per sector .. 900",
                     "   Relay beacons ........ off"},
                    P::main, 0x5601u)));
    // The last argument lists one pause, so the host stops inside this answer until a space comes.
    // A client that reads on without answering it never sees the prompt.
    s.commands.push_back(command(
        M::command, 'I', M::command, nullptr,
        hostreport_text('I',
                    {"", "Member name ...... Orsolya Venn", "Standing ......... 5,120 points",
                     "Vehicle .......... 12 Hauler [Blue Heron]", "Sessions left .... 187",
                     "Balance .......... 48,210", "Current sector ... 37",
                     "Holds ............ 75 - Grain 20, Timber 15, Cloth 40", "Fighters ......... 1,200",
                     "Reserve .......... 400", "Team ............. Far Reach [7]"},
                    P::main, 0x4901u, {7})));
    // This answer is used twice by a complete run: its kept bytes alone make the .FTR file, and
    // its kept and shown bytes make one block of the .INF file.
    s.commands.push_back(command(M::command, 'G', M::command, "fighter", hostreport_fighters(sectors)));
    s.commands.push_back(command(M::command, 'K', M::command, nullptr, hostreport_stations(sectors)));
    s.commands.push_back(command(M::command, 'T', M::team, nullptr,
                                 hostreport_text('T', {"", "<Team menu>"}, P::team_parenthesis, 0x5401u)));
    s.commands.push_back(command(M::command, 'C', M::tools, nullptr,
                                 hostreport_text('C', {"", "<Tools menu open>"}, P::tools, 0x4301u)));

    // The tools menu. The answer to 'L' comes between "CL" and the next 'V', whose echo the
    // program waits for: it holds no 'V'.
    s.commands.push_back(command(
        M::tools, 'L', M::tools, nullptr,
        hostreport_text('L',
                    {"", "Fleet catalogue", "  Hauler ................... 75 holds",
                     "  Courier .................. 25 holds", "  Barge .................... 250 holds",
                     "  Tender ................... 60 holds", "  Long Freighter ........... 150 holds"},
                    P::tools, 0x4C01u)));
    // The multiplication comes before the division: 120 * 3 / 5 gives 72, while 3 / 5 taken first
    // would be 0 in integers.
    s.commands.push_back(command(
        M::tools, 'V', M::tools, nullptr,
        hostreport_text('V',
                    {"", "Map statistics", hostreport_format("  Sectors explored ...... %d of %d", sectors * 3 / 5, sectors),
                     "  Depots visited ........ 41", "  Members active ........ 17", "  Teams ................. 4",
                     "  Fighters placed ....... 61,480", "  Stations .............. 58"},
                    P::tools, 0x5602u)));
    s.commands.push_back(command(
        M::tools, 'X', M::tools, nullptr,
        hostreport_text('X',
                    {"", "Depot class cross-reference", "  Class 1 ........... 14 depots",
                     "  Class 2 ........... 11 depots", "  Class 3 ........... 9 depots", "  Class 4 ........... 12 depots",
                     "  Class 5 ........... 8 depots", "  Class 6 ........... 10 depots", "  Class 7 ........... 2 depots",
                     "  Class 8 ........... 3 depots"},
                    P::tools, 0x5801u)));
    s.commands.push_back(command(
        M::tools, 'M', M::tools, nullptr,
        hostreport_text('M', {"", "Course from sector 37 to sector 1", "  37 > 12 > 205 > 5 > 1", "  4 hops, 8 turns"},
                    P::tools, 0x4D01u)));
    s.commands.push_back(command(
        M::tools, 'Y', M::tools, nullptr,
        hostreport_text('Y',
                    {"", "Standings", "   1  Orsolya Venn ............. 5,120",
                     "   2  Dax Morrow ............... 4,870", "   3  Ilse Karan ............... 3,905",
                     "   4  The Quiet Lantern ........ 2,240", "   5  Bram Oduya ............... 1,016"},
                    P::tools, 0x5901u)));
    s.commands.push_back(command(M::tools, 'Q', M::command, nullptr,
                                 hostreport_text('Q', {"<Tools menu closed>"}, P::main_bare, 0x5101u)));

    // Report mode.
    s.commands.push_back(command(M::report, 'I', M::report, "sector", hostreport_sectors(sectors)));
    s.commands.push_back(command(M::report, 'R', M::report, "port", hostreport_ports(sectors)));
    s.commands.push_back(
        command(M::report, 'Q', M::tools, "leave", hostreport_text('Q', {"Report mode off"}, P::tools, 0x5102u)));

    // The team menu.
    s.commands.push_back(command(
        M::team, 'A', M::team, nullptr,
        hostreport_text('A',
                    {"", "Team assets - Far Reach [7]", "  Team fund ............... 212,400",
                     "  Stations ................ 6", "  Fighters ................ 84,000",
                     "  Beacons ................. 120"},
                    P::team_mark, 0x4101u, {4})));
    s.commands.push_back(command(
        M::team, 'L', M::team, nullptr,
        hostreport_text('L',
                    {"", "Team members - Far Reach [7]", "  Orsolya Venn .............. leader",
                     "  Ilse Karan ................ member", "  Bram Oduya ................ member"},
                    P::team_mark, 0x4C02u)));
    s.commands.push_back(
        command(M::team, 'Q', M::command, nullptr, hostreport_text('Q', {"<Team menu closed>"}, P::main, 0x5103u)));

    // Kept outside the command table because six bytes in a row lead to it, not one letter, so a
    // lookup by menu and letter cannot find it.
    s.report_entry = hostreport_mode_on();
    return s;
}

// Linear search that returns the first match, so a second entry with the same menu and letter
// would be unreachable. The same letter may appear in several menus: 'V' has one answer in command
// mode and another in the tools menu. The pointer stays good only while the script lives and its
// table is unchanged.
const HostCommand* hostscript_find(const HostScript& script, HostMode mode, uint8_t letter) {
    for (const auto& c : script.commands) {
        if (c.mode == mode && c.letter == letter) return &c;
    }
    return nullptr;
}

// Gives nullptr for none, which callers use as "no cut": it compares unequal to every real
// command.
const HostCommand* hostscript_stage_command(const HostScript& script, HostStage stage) {
    switch (stage) {
    case HostStage::sector: return hostscript_find(script, HostMode::report, 'I');
    case HostStage::port: return hostscript_find(script, HostMode::report, 'R');
    case HostStage::fighter: return hostscript_find(script, HostMode::command, 'G');
    case HostStage::info: return hostscript_find(script, HostMode::command, 'K');
    case HostStage::none: break;
    }
    return nullptr;
}

const char* hostscript_stage_name(HostStage stage) {
    switch (stage) {
    case HostStage::sector: return "sector";
    case HostStage::port: return "port";
    case HostStage::fighter: return "fighter";
    case HostStage::info: return "info";
    case HostStage::none: break;
    }
    return "";
}

// Compares with the names the printing function returns, so the option values and the progress
// lines cannot drift apart. A new stage has to be added to this list as well as to that function.
HostStage hostscript_stage_from_name(const std::string& name) {
    for (HostStage s : {HostStage::sector, HostStage::port, HostStage::fighter, HostStage::info}) {
        if (name == hostscript_stage_name(s)) return s;
    }
    return HostStage::none;
}

// Measures in bytes sent, not in pieces, because pieces differ widely in length. With 100 bytes up
// to the stop mark and lines starting after 30, 48 and 55 bytes, the distances from 50 are 20, 2
// and 5, so the cut falls at 48. On a tie the earlier line wins.
size_t hostscript_half(const HostAnswer& answer) {
    size_t total = hostscript_wire(answer, 0, answer.read_end).size();
    size_t best = 0;
    size_t best_distance = total + 1;
    for (size_t start : answer.line_starts) {
        // Cutting at piece 0 would send nothing, and a line at or after the stop mark is not part
        // of what the program reads. Skipping 0 also leaves it free to mean "none found" at the
        // end.
        if (start == 0 || start >= answer.read_end) continue;
        size_t before = hostscript_wire(answer, 0, start).size();
        // The larger value is on the left in both branches, since a negative difference would wrap
        // round in size_t.
        size_t distance = before > total / 2 ? before - total / 2 : total / 2 - before;
        if (distance < best_distance) {
            best = start;
            best_distance = distance;
        }
    }
    // With no usable line start the cut falls back to the middle piece by count, which may be 0
    // for a very short answer.
    return best != 0 ? best : answer.read_end / 2;
}

int hostscript_pauses(const HostAnswer& answer, size_t end) {
    int n = 0;
    for (size_t i = 0; i < end && i < answer.pieces.size(); ++i) {
        if (answer.pieces[i].role == HostRole::wait) ++n;
    }
    return n;
}

int hostscript_pauses(const HostAnswer& answer) { return hostscript_pauses(answer, answer.read_end); }

std::string hostscript_wire(const HostAnswer& answer, size_t begin, size_t end) {
    std::string out;
    for (size_t i = begin; i < end && i < answer.pieces.size(); ++i) out += answer.pieces[i].bytes;
    return out;
}

// Both "a\r\nb" and "a\nb" become "a\r\nb": a CR in the input is dropped first, then one is put
// before each LF. A CR that has no LF after it disappears.
std::string hostscript_dos_text(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '\r') continue;
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
}

std::string hostscript_kept_file(const HostAnswer& answer, size_t end) {
    std::string text;
    for (size_t i = 0; i < end && i < answer.pieces.size(); ++i) {
        if (answer.pieces[i].role == HostRole::kept) text += answer.pieces[i].bytes;
    }
    return hostscript_dos_text(text);
}

// Differs from the kept-only file in taking shown pieces too, and in the closing line end. That
// line end is added before the conversion, so it comes out as CR LF.
std::string hostscript_recorded_block(const HostAnswer& answer, size_t end) {
    std::string text;
    for (size_t i = 0; i < end && i < answer.pieces.size(); ++i) {
        HostRole r = answer.pieces[i].role;
        if (r == HostRole::kept || r == HostRole::shown) text += answer.pieces[i].bytes;
    }
    if (end >= answer.read_end) text += '\n';
    return hostscript_dos_text(text);
}

std::vector<std::pair<std::string, std::string>> hostscript_expected_files(const HostScript& script,
                                                                           HostStage cut) {
    std::vector<std::pair<std::string, std::string>> files;
    // Appends one filtered file and returns whether the run goes on past it. When the cut is in
    // this stage, the file still gets its first half.
    auto filtered = [&](HostStage stage, const char* extension) {
        const HostAnswer& a = hostscript_stage_command(script, stage)->answer;
        files.push_back({extension, hostscript_kept_file(a, cut == stage ? hostscript_half(a) : a.read_end)});
        return cut != stage;
    };
    // The order of the tests is the order of the captures, and || stops at the first false. A cut
    // in port leaves a whole .SCT and half a .PRT, and .FTR is never built.
    if (!filtered(HostStage::sector, ".SCT") || !filtered(HostStage::port, ".PRT") ||
        !filtered(HostStage::fighter, ".FTR")) {
        return files;
    }

    // The recorded commands of the info script, in the order it runs them.
    static const struct {
        HostMode mode;
        uint8_t letter;
    } blocks[] = {{HostMode::command, 'V'}, {HostMode::tools, 'V'}, {HostMode::command, 'I'},
                  {HostMode::tools, 'X'}, {HostMode::tools, 'M'}, {HostMode::tools, 'Y'},
                  {HostMode::command, 'G'},  {HostMode::command, 'K'},  {HostMode::team, 'A'},
                  {HostMode::team, 'L'}};
    const HostCommand* cut_at = hostscript_stage_command(script, cut);
    std::string info;
    // Each listed block must exist in the script, because the lookup result is used without a null
    // test. Removing a command from the table means removing it here too.
    for (const auto& block : blocks) {
        const HostCommand* c = hostscript_find(script, block.mode, block.letter);
        if (cut == HostStage::info && c == cut_at) {
            info += hostscript_recorded_block(c->answer, hostscript_half(c->answer));
            break;
        }
        info += hostscript_recorded_block(c->answer, c->answer.read_end);
    }
    files.push_back({".INF", info});
    return files;
}
