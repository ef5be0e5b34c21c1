// The simulated host's answers as data: pieces of bytes, each with what becomes of it on the
// program's side; and how they are built (the long reports of report mode, the fighter
// information, the known stations, and any short answer of text lines and a prompt), the same
// way every time from a universe size and a seed.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

// What becomes of a piece of an answer on the program's side.
enum class HostRole : uint8_t {
    kept,    // delivered and of the capture's class: in the report file, BASE.FTR and BASE.INF
    shown,   // delivered but of no filtered class ('?' marks, '(' ...): in BASE.INF only
    hidden,  // reaches no file: echoes, escape sequences, 0xFF, pause prompts, bytes a filter drops
    wait,    // no bytes: the host stops here until its "[Pause]" is answered with a space
};

struct HostPiece {
    HostRole role;
    std::string bytes;
};

struct HostAnswer {
    std::vector<HostPiece> pieces;
    // The program reads pieces [0, read_end): up to and including its stop mark. What follows
    // (a prompt's trailing space, "=Help) ") is sent but left in the ring for the next reader.
    size_t read_end = 0;
    // Indexes of the pieces that begin a line: where an answer can be cut without splitting
    // an escape sequence or a pause prompt.
    std::vector<size_t> line_starts;
};

// The prompt that ends an answer: the command prompt (with its trailing space, or bare), the
// tools menu's, the team menu's read to its '?' mark or to its ')', or none.
enum class PromptKind { main, main_bare, tools, team_mark, team_parenthesis, none };

// printf into a std::string (at most 255 bytes).
std::string hostreport_format(const char* format, ...) __attribute__((format(printf, 1, 2)));

// An answer made of the echo, a line end, `lines` and a prompt; a "[Pause]" comes before each
// line listed in `pauses`. The same seed always gives the same noise.
HostAnswer hostreport_text(uint8_t echo, const std::vector<std::string>& lines, PromptKind kind, uint32_t seed,
                           const std::vector<size_t>& pauses = {});
// Report mode's sector report: each line a sector and the sectors its links lead to.
HostAnswer hostreport_sectors(int sectors);
// Report mode's port report: sector, class letters, and three goods' quantities and percentages.
HostAnswer hostreport_ports(int sectors);
// The fighter information: where the fighters stand, a screenful at a time.
HostAnswer hostreport_fighters(int sectors);
// The known stations, with a pause half-way.
HostAnswer hostreport_stations(int sectors);
// The answer to the report-mode secret in the tools menu.
HostAnswer hostreport_mode_on();
