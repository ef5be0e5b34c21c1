// The simulated host's answers as bytes. Each is written as clean text (what a capture must
// keep) and then decorated with what real hosts add: colour sequences, bytes outside the
// capture's class, 0xFF, backspaces and "[Pause]" prompts. The pieces carry their role, so the
// files a correct run writes follow from the data alone, without filtering the bytes on the wire.
#include "tools/hostreport.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

std::string hostreport_format(const char* format, ...) {
    char buffer[256];
    va_list args;
    va_start(args, format);
    std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    return buffer;
}

namespace {


// A small fixed generator, so that the same universe size always gives the same bytes.
struct Rng {
    uint32_t state;
    explicit Rng(uint32_t seed) : state(seed != 0 ? seed : 1) {}
    uint32_t next() {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        return state;
    }
    int below(int n) { return static_cast<int>(next() % static_cast<uint32_t>(n)); }
};

std::string with_commas(long n) {
    std::string digits = std::to_string(n);
    std::string out;
    for (size_t i = 0; i < digits.size(); ++i) {
        if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
        out += digits[i];
    }
    return out;
}

std::string byte(int b) { return std::string(1, static_cast<char>(b)); }

using Noise = std::vector<HostPiece>;

class Builder {
public:
    void add(HostRole role, const std::string& bytes) {
        auto& pieces = answer_.pieces;
        if (role != HostRole::wait && bytes.empty()) return;
        if (!boundary_ && !pieces.empty() && pieces.back().role == role && role != HostRole::wait) {
            pieces.back().bytes += bytes;
            return;
        }
        pieces.push_back({role, bytes});
        boundary_ = false;
    }
    void kept(const std::string& s) { add(HostRole::kept, s); }
    void shown(const std::string& s) { add(HostRole::shown, s); }
    void hidden(const std::string& s) { add(HostRole::hidden, s); }
    void line() {
        answer_.line_starts.push_back(answer_.pieces.size());
        boundary_ = true;
    }
    void end_read() {
        answer_.read_end = answer_.pieces.size();
        boundary_ = true;
    }
    HostAnswer take() {
        if (answer_.read_end == 0) answer_.read_end = answer_.pieces.size();
        return std::move(answer_);
    }

private:
    HostAnswer answer_;
    bool boundary_ = true;
};

// Kept text with, now and then (about one character in `one_in`), a noise piece before a
// character. Noise pieces are whole: an escape sequence is never split.
void decorate(Builder& b, const std::string& clean, const Noise& noise, Rng& rng, int one_in) {
    for (char c : clean) {
        if (!noise.empty() && one_in > 0 && rng.below(one_in) == 0) {
            const HostPiece& n = noise[static_cast<size_t>(rng.below(static_cast<int>(noise.size())))];
            b.add(n.role, n.bytes);
        }
        b.kept(std::string(1, c));
    }
}

const std::vector<std::string> COLOURS = {"\x1b[0m", "\x1b[1;33m", "\x1b[0;32m", "\x1b[1;36;44m", "\x1b[35m",
                                          "\x1b[2K", "\x1b[1;37m"};

Noise hidden_pieces(const std::vector<std::string>& items) {
    Noise n;
    for (const auto& s : items) n.push_back({HostRole::hidden, s});
    return n;
}

// What the sector report carries besides digits and white space: letters, bytes from 0x80
// up, control bytes, NUL, 0xFF, punctuation other than the ':' that would end it.
Noise sector_noise() {
    Noise n = hidden_pieces(COLOURS);
    for (const char* s : {"W", "ok", "x", "Sct", "e", "\xB3", "\xC4", "\x80", "\xFE", "\xDB", "\x01", "\x07", "\x08",
                          "\x0E", "\x1F", "\x7F", "\xFF", "\xFF", ".", "?", "(", ")", "%", "-", "*", "#"}) {
        n.push_back({HostRole::hidden, s});
    }
    n.push_back({HostRole::hidden, std::string(1, '\0')});
    return n;
}

// The port report's: the same, but '%' and '-' are its own.
Noise port_noise() {
    Noise n = hidden_pieces(COLOURS);
    for (const char* s : {"q", "Z", "port", "\xB3", "\xC4", "\x80", "\xFE", "\x02", "\x08", "\x1A", "\x7F", "\xFF",
                          ".", "?", "(", ")", "*", "!", "+"}) {
        n.push_back({HostRole::hidden, s});
    }
    n.push_back({HostRole::hidden, std::string(1, '\0')});
    return n;
}

// The fighter information's: colours, 0xFF and backspaces reach no file; punctuation and
// bytes from 0x80 up are delivered, so BASE.INF records them while BASE.FTR drops them.
Noise fighter_noise() {
    Noise n = hidden_pieces({"\x1b[1;31m", "\x1b[0m", "\x1b[36m", "\x1b[1;34;47m", "\xFF", "\x08"});
    for (const char* s : {".", "*", "!", "#", "+", "~", "_", "|", "&", ";", "'", "\"", "<", ">", "\xB3", "\xC4",
                          "\xDB", "\xFE", "\x80", "\x01", "\x7F"}) {
        n.push_back({HostRole::shown, s});
    }
    return n;
}

// The recorded commands' (everything delivered is recorded there): colours and 0xFF.
Noise info_noise() {
    Noise n = hidden_pieces(COLOURS);
    n.push_back({HostRole::hidden, "\xFF"});
    return n;
}

// A "[Pause]" prompt: the prompt, a wait for the space, and the prompt wiped off the line.
void pause(Builder& b, int variant) {
    static const char* const prompts[] = {"[Pause]", "[Pa\x1b[1;33mus e]", "\x1b[32m[ P a u s e ]\x1b[0m",
                                          "\x1b[1;33m[Pause\x1b[0m]"};
    b.line();
    b.hidden(prompts[variant % 4]);
    b.add(HostRole::wait, "");
    if (variant % 2 == 0) {
        b.hidden("\b\b\b\b\b\b\b\x1b[K");
    } else {
        b.kept("\r");
        b.hidden("\x1b[K");
    }
}

// Lines of text, each ended with CR LF; a pause comes before the lines listed in `pauses`.
void text_lines(Builder& b, const std::vector<std::string>& lines, const Noise& noise, Rng& rng, int one_in,
                const std::vector<size_t>& pauses = {}) {
    int variant = 0;
    for (size_t i = 0; i < lines.size(); ++i) {
        for (size_t p : pauses) {
            if (p == i) pause(b, variant++);
        }
        b.line();
        decorate(b, lines[i], noise, rng, one_in);
        b.kept("\r\n");
    }
}

// The end of the command and tools prompts, " (?=Help)?", read up to its second '?'.
void help_marks(Builder& b) {
    b.kept(" ");
    b.shown("(");
    b.shown("?");
    b.kept("=Help");
    b.shown(")");
    b.shown("?");
    b.end_read();
}

// The command prompt: two '?' marks, and a ':' inside it.
void main_prompt(Builder& b, bool trailing_space) {
    b.line();
    b.kept("\r\n");
    b.hidden("\x1b[0;35m");
    b.kept("Command ");
    b.hidden("\x1b[1;33m");
    b.kept("[09:41]");
    b.hidden("\x1b[0;35m");
    b.kept(":");
    b.hidden("\x1b[1;37m");
    b.kept("[1234]");
    b.hidden("\x1b[0;35m");
    help_marks(b);
    if (trailing_space) b.hidden(" ");
}

// The tools menu's prompt: two marks and no ':' at all, because the program sends 'C'
// and the report-mode secret in one go and then takes the first ':' as the end of the entry.
void tools_prompt(Builder& b) {
    b.line();
    b.kept("\r\n");
    b.hidden("\x1b[1;32m");
    b.kept("Tools command ");
    b.hidden("\x1b[1;33m");
    b.kept("[1234]");
    b.hidden("\x1b[1;32m");
    help_marks(b);
    b.hidden(" ");
}

// The team menu's prompt: one mark, then the ')' the program waits for.
void team_prompt(Builder& b, bool read_to_parenthesis) {
    b.line();
    b.kept("\r\n");
    b.hidden("\x1b[1;36m");
    b.kept("Team command ");
    b.hidden("\x1b[1;33m");
    b.kept("[09:41]:[1234]");
    b.hidden("\x1b[1;36m");
    b.kept(" ");
    b.shown("(");
    b.shown("?");
    if (!read_to_parenthesis) b.end_read();
    b.kept("=Help");
    b.shown(")");
    if (read_to_parenthesis) b.end_read();
    b.hidden(" ");
}

void prompt(Builder& b, PromptKind kind) {
    switch (kind) {
    case PromptKind::main: main_prompt(b, true); break;
    case PromptKind::main_bare: main_prompt(b, false); break;
    case PromptKind::tools: tools_prompt(b); break;
    case PromptKind::team_mark: team_prompt(b, false); break;
    case PromptKind::team_parenthesis: team_prompt(b, true); break;
    case PromptKind::none: break;
    }
}

// The end of a report-mode report: colours reset, and the ':' that ends it.
HostAnswer report_end(Builder& b) {
    b.line();
    b.hidden("\x1b[0m");
    b.hidden(":");
    b.end_read();
    return b.take();
}

}  // namespace

// An answer made of the echo, a line end, some lines and a prompt.
HostAnswer hostreport_text(uint8_t echo, const std::vector<std::string>& lines, PromptKind kind, uint32_t seed,
                           const std::vector<size_t>& pauses) {
    Builder b;
    Rng rng(seed);
    b.hidden(byte(echo));
    b.kept("\r\n");
    text_lines(b, lines, info_noise(), rng, 23, pauses);
    prompt(b, kind);
    return b.take();
}

// The sector report: each line a sector and the sectors its links lead to.
HostAnswer hostreport_sectors(int sectors) {
    Builder b;
    Rng rng(0x5EC7u);
    Noise noise = sector_noise();
    b.hidden("I");
    b.kept("\r\n");
    for (int s = 1; s <= sectors; ++s) {
        int links = 1 + rng.below(6);
        std::vector<int> to;
        for (int k = 0; k < links; ++k) to.push_back(1 + rng.below(sectors));
        // Built by appending: GCC 12 at -O3 warns falsely (-Wrestrict) about "literal" +
        // std::string temporaries.
        std::string text;
        if (s % 23 == 0) {
            text = std::to_string(s);
            for (int w : to) text.append("\t").append(std::to_string(w));
        } else {
            text = hostreport_format("%5d", s);
            for (int w : to) text += hostreport_format("%6d", w);
        }
        if (s == sectors / 2) text = std::string("\f").append(text).append("\v");
        b.line();
        decorate(b, text, noise, rng, 9);
        b.kept("\r\n");
    }
    return report_end(b);
}

// The port report: sector, class letters, and for each of three goods the quantity
// (negative when the port buys) and the percentage of its capacity. A row is laid out for the
// port capture's window, 42 columns wide: 42 columns as sent, 39 shown once the class letters
// are dropped, 40 with the tab some rows end with; a 42nd column would wrap onto a row of its own.
constexpr const char* PORT_HEADING = " Sect Cls Grain    %  Wood    % Cloth    %";

HostAnswer hostreport_ports(int sectors) {
    Builder b;
    Rng rng(0x9087u);
    Noise noise = port_noise();
    b.hidden("R");
    b.kept("\r\n");
    b.line();
    // The heading's words are dropped by the capture; its spaces and '%' marks are kept.
    for (const char* c = PORT_HEADING; *c != '\0'; ++c) {
        if (*c == ' ' || *c == '%') {
            b.kept(std::string(1, *c));
        } else {
            b.hidden(std::string(1, *c));
        }
    }
    b.kept("\r\n");
    int ports = sectors / 3;
    for (int i = 0; i < ports; ++i) {
        int sector = 1 + rng.below(sectors);
        std::string cls;
        for (int k = 0; k < 3; ++k) cls += rng.below(2) ? 'B' : 'S';
        b.line();
        decorate(b, hostreport_format("%5d ", sector), noise, rng, 11);
        b.hidden(cls);
        for (int k = 0; k < 3; ++k) {
            int quantity = 100 + rng.below(3200);
            int percent = 5 + rng.below(96);
            std::string q = cls[static_cast<size_t>(k)] == 'B' ? "-" : "";
            q += std::to_string(quantity);   // appended, for the same GCC 12 warning as above
            decorate(b, hostreport_format(" %5s %3d%%", q.c_str(), percent), noise, rng, 11);
        }
        if (i % 7 == 3) b.kept("\t");
        b.kept("\r\n");
    }
    return report_end(b);
}

// The fighter information: where the fighters stand, a screenful at a time.
HostAnswer hostreport_fighters(int sectors) {
    Builder b;
    Rng rng(0xF16Eu);
    Noise noise = fighter_noise();
    static const char* const owners[] = {"Personal", "Team [7]", "Personal", "Team [12]"};
    static const char* const modes[] = {"Guard", "Patrol", "Escort"};
    b.hidden("G");
    b.kept("\r\n");
    std::vector<std::string> head = {"", "                    Fighter positions", "",
                                     " Sector    Fighters  Owner       Duty       Since",
                                     " ======    ========  ==========  =========  ==============="};
    text_lines(b, head, noise, rng, 14);
    long total = 0;
    int count = 36;
    int variant = 0;
    for (int i = 0; i < count; ++i) {
        if (i == 16 || i == 32) pause(b, variant++);
        int sector = 1 + rng.below(sectors);
        long fighters = 1 + rng.below(60000);
        total += fighters;
        std::string line = hostreport_format(" %6d  %10s  %-10s  %-9s  %02d/%02d %02d:%02d:%02d", sector, with_commas(fighters).c_str(),
                               owners[rng.below(4)], modes[rng.below(3)], 1 + rng.below(12), 1 + rng.below(28),
                               rng.below(24), rng.below(60), rng.below(60));
        b.line();
        decorate(b, line, noise, rng, 14);
        b.kept("\r\n");
    }
    text_lines(b, {"", hostreport_format(" Total  %s fighters in %d sectors", with_commas(total).c_str(), count)}, noise, rng, 14);
    main_prompt(b, true);
    return b.take();
}

// Known stations, with a pause half-way.
HostAnswer hostreport_stations(int sectors) {
    Rng rng(0x4B4Bu);
    static const char* const names[] = {"Halcyon", "Mirel", "Ostra", "Candle", "Vessa", "Thornwall",
                                        "Aubade", "Kestrel", "Lumen", "Grist"};
    std::vector<std::string> lines = {"", "Known stations", "", " Sector  Name              Class  Level",
                                      " ------  ----------------  -----  -------"};
    for (int i = 0; i < 24; ++i) {
        lines.push_back(hostreport_format(" %6d  %-16s  %c      %d", 1 + rng.below(sectors), names[rng.below(10)],
                            "MKLOCHU"[rng.below(7)], rng.below(7)));
    }
    return hostreport_text('K', lines, PromptKind::main, 0x4B01u, {18});
}

HostAnswer hostreport_mode_on() {
    Builder b;
    b.hidden("\r\n\x1b[1;31mReport mode on\x1b[0m\r\n");
    b.hidden(":");
    b.end_read();
    return b.take();
}
