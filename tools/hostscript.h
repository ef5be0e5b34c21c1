// The simulated host's script: the commands each of its menus knows and the answer each gets,
// where a run can be cut, and the files a correct run makes from those answers.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "tools/hostreport.h"

// The host's menus. It starts in command mode; 'C' opens the tools menu, whose six-byte
// secret opens report mode; 'T' opens the team menu; 'Q' goes back one menu.
enum class HostMode : uint8_t { command, tools, report, team };

// Where a run can be cut short (--stall-in, --hangup-in): half-way through the first answer
// that the capture of that name reads.
enum class HostStage : uint8_t { none, sector, port, fighter, info };

struct HostCommand {
    HostMode mode;
    uint8_t letter;
    HostMode next;
    const char* stage;   // progress name printed when this answer starts, or nullptr
    HostAnswer answer;
};

struct HostScript {
    std::vector<HostCommand> commands;
    HostAnswer report_entry;   // the answer to the secret in the tools menu
};

// The six bytes that, sent in the tools menu, open report mode.
extern const uint8_t HOST_REPORT_SECRET[6];

// Builds the host's answers for a universe of `sectors` sectors (at least 10); the same
// number always gives the same bytes.
HostScript hostscript_build(int sectors);
// The command `letter` in `mode`, or nullptr when the host ignores it there.
const HostCommand* hostscript_find(const HostScript& script, HostMode mode, uint8_t letter);
// The answer a stage is cut in, with the mode and letter that ask for it.
const HostCommand* hostscript_stage_command(const HostScript& script, HostStage stage);
const char* hostscript_stage_name(HostStage stage);   // "sector", ... ("" for none)
HostStage hostscript_stage_from_name(const std::string& name);   // none when unknown

// The piece where an answer is cut half-way: the start of the line nearest its middle.
size_t hostscript_half(const HostAnswer& answer);
// Spaces the program sends for the pause prompts among pieces [0, end).
int hostscript_pauses(const HostAnswer& answer, size_t end);
int hostscript_pauses(const HostAnswer& answer);
// Every byte sent for pieces [begin, end).
std::string hostscript_wire(const HostAnswer& answer, size_t begin, size_t end);

// A text-mode file's bytes for `text`: CR dropped, each LF stored as CR LF.
std::string hostscript_dos_text(const std::string& text);
// The kept bytes of pieces [0, end) as a file holds them (the .SCT, .PRT, .FTR content).
std::string hostscript_kept_file(const HostAnswer& answer, size_t end);
// One BASE.INF block: the kept and shown bytes of [0, end) as a file holds them, followed by
// a line end when the block is complete (end is the answer's read_end).
std::string hostscript_recorded_block(const HostAnswer& answer, size_t end);

// The files, as (extension, bytes), that a correct run leaves when the host cuts it at
// `cut`: complete ones for the captures before, what the cut capture kept, none after.
std::vector<std::pair<std::string, std::string>> hostscript_expected_files(const HostScript& script,
                                                                           HostStage cut);
