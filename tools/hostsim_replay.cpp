// hostsim --replay: a transcript read back into the steps of a conversation, and played.
#include "tools/hostsim_replay.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "pc/linux/lines/transcriptcode.h"

namespace {

// The check in advance() is "more than", so 4096 held bytes still pass and the 4097th is a
// divergence.
constexpr size_t TYPE_AHEAD_LIMIT = 4096;   // program bytes held while the host still sends
constexpr size_t DIVERGENCE_SHOWN = 64;     // received bytes gathered for the divergence's message
constexpr size_t BYTES_SHOWN = 40;          // of each side, in the divergence's message
// The part both header forms share: a colon after it marks format 1, ", format N" names a later
// one.
const char RUN_HEADER[] = "# varnox line transcript";
// Begins with the space after the number, so that cutting it off a remark leaves bare digits.
const char SECRET_TAIL[] = " byte(s) sent during the log-in, not recorded";

// With a start position of 0, rfind tests the front of the string alone instead of searching all
// of it.
bool starts_with(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

// Digits, a dot and three digits at `at` ("1.250"): milliseconds, and where it ends.
bool parse_seconds(const std::string& text, size_t* at, long long* ms) {
    // Works on a copy of the position, so a failed parse leaves both *at and *ms untouched.
    // "1.250" gives whole 1 and part 250, so 1250 ms, and *at moves on by 5.
    size_t i = *at;
    long long whole = 0;
    const size_t first = i;
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])) && i - first < 9) whole = whole * 10 + (text[i++] - '0');
    // A tenth digit is left unread by the loop above and fails here as not being the dot. The
    // length test comes first so that the three digits after the dot can be indexed: in "1.250", i
    // is 1 and 1 + 4 just fits the size of 5.
    if (i == first || i + 4 > text.size() || text[i] != '.') return false;
    long long part = 0;
    for (size_t k = 1; k <= 3; ++k) {
        if (!std::isdigit(static_cast<unsigned char>(text[i + k]))) return false;
        part = part * 10 + (text[i + k] - '0');
    }
    *at = i + 4;
    *ms = whole * 1000 + part;
    return true;
}

// "+1.250 s, at 12.345 s": the pause in nanoseconds.
bool parse_pause(const std::string& remark, int64_t* ns) {
    // Starts behind the '+'. For "+1.250 s, at 12.345 s" the first number ends at 6, " s, at"
    // fills 6 to 11, the blank is at 12 and the second number starts at 13.
    size_t at = 1;
    long long pause = 0, since_open = 0;
    if (remark.empty() || remark[0] != '+' || !parse_seconds(remark, &at, &pause)) return false;
    if (remark.compare(at, 6, " s, at") != 0 || remark.size() < at + 7 || remark[at + 6] != ' ') return false;
    at += 7;
    // The time since the opening is checked for its form and then dropped; the replay needs the
    // pause alone.
    if (!parse_seconds(remark, &at, &since_open) || remark.compare(at, std::string::npos, " s") != 0) return false;
    *ns = int64_t(pause) * 1'000'000;
    return true;
}

// "line: 9600 baud 8N1": the speed and the bits of one character.
bool parse_line_settings(const std::string& remark, long* baud, int* bits) {
    long b = 0;
    int data = 0, stop = 0, used = 0;
    char parity = 0;
    // %1d takes a single digit, which is what splits "8N1" into three fields. %n is not counted in
    // the result, hence 4, and it stores how far the match reached.
    if (std::sscanf(remark.c_str(), "line: %ld baud %1d%c%1d%n", &b, &data, &parity, &stop, &used) < 4) return false;
    // A match that stops short of the remark's end means trailing text, which is refused. The
    // character's bits are then summed with its start bit: 8N1 gives 1 + 8 + 0 + 1 = 10, 7E2 gives
    // 1 + 7 + 1 + 2 = 11.
    if (used != int(remark.size()) || b <= 0 || b > 4000000 || data < 5 || data > 8 || stop < 1 || stop > 2 ||
        std::strchr("NOEMS", parity) == nullptr)
        return false;
    *baud = b;
    *bits = 1 + data + (parity == 'N' ? 0 : 1) + stop;
    return true;
}

// "9 byte(s) sent during the log-in, not recorded": the count.
bool parse_secret(const std::string& remark, size_t* count) {
    const size_t tail = sizeof SECRET_TAIL - 1;
    if (remark.size() <= tail || remark.compare(remark.size() - tail, tail, SECRET_TAIL) != 0) return false;
    const std::string digits = remark.substr(0, remark.size() - tail);
    // At most nine digits, so that stoul below can neither throw nor overflow.
    if (digits.empty() || digits.size() > 9 || digits.find_first_not_of("0123456789") != std::string::npos) return false;
    *count = size_t(std::stoul(digits));
    return true;
}

}  // namespace

// Splits the text into lines, finds the runs by their headers, picks one and turns its lines into
// steps, merging neighbours that belong together. After a failure *script may be partly filled, so
// the result has to be checked before it is used.
bool replay_parse(const std::string& text, int run, ReplayScript* script, std::string* error) {
    *script = ReplayScript{};
    std::vector<std::string> lines;
    // A single line end at the end of the text adds no empty line; a second one does.
    for (size_t at = 0; at < text.size();) {
        const size_t end = text.find('\n', at);
        lines.push_back(text.substr(at, end == std::string::npos ? std::string::npos : end - at));
        at = end == std::string::npos ? text.size() : end + 1;
    }
    std::vector<size_t> starts;   // the index of each run's first remark
    for (size_t i = 0; i < lines.size(); ++i)
        if (starts_with(lines[i], RUN_HEADER)) starts.push_back(i);
    // The very first line must be a header, which also refuses an empty file.
    if (starts.empty() || starts[0] != 0) {
        *error = "line 1: not a varnox line transcript (it begins with \"# varnox line transcript\")";
        return false;
    }
    script->runs = int(starts.size());
    if (run < 0 || run > script->runs) {
        *error = "the transcript holds " + std::to_string(script->runs) + " run(s); there is no run " + std::to_string(run);
        return false;
    }
    script->run = run == 0 ? script->runs : run;
    const size_t first = starts[size_t(script->run - 1)];
    // One past the run's last line: the next run's header, or the end of the file. With three
    // runs, run 2 spans starts[1] up to starts[2], and run 0 becomes run 3, up to lines.size().
    const size_t last = size_t(script->run) < starts.size() ? starts[size_t(script->run)] : lines.size();
    const std::string& header = lines[first];
    script->format = starts_with(header, "# varnox line transcript:") ? 1 : 0;
    if (script->format == 0) {
        const char FORMAT[] = "# varnox line transcript, format ";
        if (!starts_with(header, FORMAT) || header.size() == sizeof FORMAT - 1) {
            *error = "line " + std::to_string(first + 1) + ": a run's first remark without its format";
            return false;
        }
        // The format is a whole number up to the next comma; only those this reader knows are
        // read on: a newer one may say what this one cannot follow.
        const std::string named = header.substr(sizeof FORMAT - 1, header.find(',', sizeof FORMAT - 1) - (sizeof FORMAT - 1));
        // Two digits at most keep atoi in range. Anything else becomes 0, which the range check
        // below refuses.
        const bool digits = !named.empty() && named.size() <= 2 && named.find_first_not_of("0123456789") == std::string::npos;
        script->format = digits ? std::atoi(named.c_str()) : 0;
        if (script->format < 1 || script->format > REPLAY_FORMAT_NEWEST) {
            *error = "line " + std::to_string(first + 1) + ": transcript format \"" + transcript_escape(named, BYTES_SHOWN) +
                     "\" is not one this replay knows (1 to " + std::to_string(REPLAY_FORMAT_NEWEST) + ")";
            script->format = 0;
            return false;
        }
    }
    script->end_line = uint32_t(last + 1);

    auto& steps = script->steps;
    // Speed and framing hold from one "line: " remark to the next, across steps; 0 stands until
    // the first one.
    long baud = 0;
    int bits = 10;
    int64_t pause = 0;
    // Kept apart from the value because a recorded pause of 0 also starts a new send step.
    bool pause_given = false;
    for (size_t i = first + 1; i < last; ++i) {
        const std::string& l = lines[i];
        const uint32_t number = uint32_t(i + 1);
        auto fail = [&](const std::string& why) {
            *error = "line " + std::to_string(number) + ": " + why;
            return false;
        };
        if (l.empty() && i + 1 == lines.size()) break;   // the file's last line end
        if (starts_with(l, "# ")) {
            const std::string remark = l.substr(2);
            size_t count = 0;
            if (starts_with(remark, "+")) {
                if (!parse_pause(remark, &pause)) return fail("a time remark not of the form \"+G.GGG s, at T.TTT s\"");
                pause_given = true;
            } else if (starts_with(remark, "line: ")) {
                if (!parse_line_settings(remark, &baud, &bits)) return fail("line settings not of the form \"line: N baud 8N1\"");
            } else if (parse_secret(remark, &count)) {
                // Log-in remarks with no other step between them become one: 9 and then 3 bytes
                // wait for 12, under the first remark's line number.
                if (!steps.empty() && steps.back().kind == ReplayStep::expect_count) {
                    steps.back().count += count;
                } else {
                    ReplayStep s;
                    s.kind = ReplayStep::expect_count;
                    s.count = count;
                    s.line = number;
                    steps.push_back(s);
                }
                pause_given = false;
            } else if (starts_with(remark, "lost: ")) {
                ReplayStep s;
                s.kind = ReplayStep::hang_up;
                s.line = number;
                steps.push_back(s);
                break;   // nothing can follow on a line the far end closed
            }
            continue;   // any other remark says what happened, not what was said
        }
        if (!starts_with(l, "< ") && !starts_with(l, "> ")) return fail("neither data (\"< \", \"> \") nor a remark (\"# \")");
        std::string bytes;
        if (!transcript_unescape(l.substr(2), &bytes)) return fail("an unprintable byte or an unknown escape");
        // Skipped before pause_given is cleared, so a pause noted earlier still applies to the
        // next line with bytes.
        if (bytes.empty()) continue;
        if (l[0] == '>') {
            if (steps.empty() || steps.back().kind != ReplayStep::expect) {
                ReplayStep s;
                s.kind = ReplayStep::expect;
                s.line = number;
                steps.push_back(s);
            }
            steps.back().bytes += bytes;
            steps.back().lines.insert(steps.back().lines.end(), bytes.size(), number);
            pause_given = false;   // the program's own pause: nothing the host waits for
            continue;
        }
        ReplayStep* s = steps.empty() ? nullptr : &steps.back();
        // A send step has one pause, before its first byte, and one speed and framing throughout;
        // a new time remark or changed settings therefore begin another step.
        if (s == nullptr || s->kind != ReplayStep::send || pause_given || s->baud != baud || s->bits != bits) {
            ReplayStep next;
            next.kind = ReplayStep::send;
            next.line = number;
            next.pause_ns = pause_given ? pause : 0;
            next.baud = baud;
            next.bits = bits;
            steps.push_back(next);
            // Taken again after push_back, which may have moved the steps.
            s = &steps.back();
        }
        s->bytes += bytes;
        pause_given = false;
    }
    // A run without data or log-in remarks is accepted with no steps, and a session on it is whole
    // from the start.
    return true;
}

// ---------------------------------------------------------------------------------------------

ReplaySession::ReplaySession(const ReplayScript& script, long baud, Now now)
    : script_(script), baud_(baud), now_(std::move(now)), last_event_(now_()) {
    // Settles a script without steps at once. The session keeps a reference to the script, which
    // must outlive it; the first step's pause counts from this construction.
    advance();
}

// `what` ends where the bytes received from the diverging one on are to be shown; they are
// gathered until the events are taken, so that the message shows what came with it.
void ReplaySession::diverge(const std::string& what) {
    // The first divergence stands; a later one must not replace its message.
    if (diverged_) return;
    diverged_ = true;
    divergence_ = what;
}

// Moves past every step that is done, and matches what the program sent meanwhile.
void ReplaySession::advance() {
    const auto& steps = script_.steps;
    for (;;) {
        if (diverged_) return;
        // Reached again for each byte that comes after the end, so whole_ guards the event against
        // repeats. Such a byte still diverges, and exit_status() then gives 1 although whole_
        // stays true.
        if (step_ >= steps.size()) {
            if (!whole_) {
                whole_ = true;
                events_.push_back("replay: the conversation was replayed whole (run " + std::to_string(script_.run) + " of " +
                                  std::to_string(script_.runs) + ", " + std::to_string(steps.size()) + " steps)");
            }
            if (!received_.empty())
                diverge("after the end of the transcript (line " + std::to_string(script_.end_line) + "): received \"");
            return;
        }
        const ReplayStep& s = steps[step_];
        if (s.kind == ReplayStep::expect) {
            // offset_ keeps a partial match between calls: with "at" received of an expected "atz"
            // it stays at 2 and the next byte is compared with 'z'. A byte that differs is left at
            // the front of received_, where the message begins.
            while (offset_ < s.bytes.size() && !received_.empty()) {
                if (received_[0] != s.bytes[offset_]) {
                    diverge("at transcript line " + std::to_string(s.lines[offset_]) + ": expected \"" +
                            transcript_escape(s.bytes.substr(offset_), BYTES_SHOWN) + "\", received \"");
                    return;
                }
                received_.erase(0, 1);
                ++offset_;
            }
            if (offset_ < s.bytes.size()) return;
        } else if (s.kind == ReplayStep::expect_count) {
            // Takes no more than the step still lacks: with 9 expected and 12 held, 3 stay for the
            // next step.
            const size_t n = std::min(s.count - offset_, received_.size());
            received_.erase(0, n);
            offset_ += n;
            if (offset_ < s.count) return;
        } else if (s.kind == ReplayStep::send) {
            // While the host has bytes left to send, the program's bytes are held unmatched; they
            // are compared once the loop reaches an expect step.
            if (offset_ < s.bytes.size()) {
                if (received_.size() > TYPE_AHEAD_LIMIT)
                    diverge("at transcript line " + std::to_string(s.line) + ": the host sends there, but the program sent \"");
                return;
            }
        } else {
            return;   // the hang-up: the server makes it once everything before is out
        }
        ++step_;
        offset_ = 0;
        // The next send's pause is measured from here. A send step ends when its last byte is
        // taken by the server, which may be before that byte is written to the line.
        last_event_ = now_();
    }
}

void ReplaySession::receive(uint8_t byte) {
    if (diverged_) {
        if (received_.size() < DIVERGENCE_SHOWN) received_.push_back(char(byte));
        return;
    }
    received_.push_back(char(byte));
    advance();
}

bool ReplaySession::has_output() const {
    if (diverged_ || step_ >= script_.steps.size()) return false;
    const ReplayStep& s = script_.steps[step_];
    // For a send step, a negative wake_ms() means its pause is over or its bytes have begun to go.
    return s.kind == ReplayStep::send && wake_ms() < 0;
}

int ReplaySession::wake_ms() const {
    if (diverged_ || step_ >= script_.steps.size()) return -1;
    const ReplayStep& s = script_.steps[step_];
    // The pause stands before the step's first byte, so once part of it has been taken nothing
    // more is waited for.
    if (s.kind != ReplayStep::send || offset_ > 0) return -1;
    const auto due = last_event_ + std::chrono::nanoseconds(s.pause_ns);
    const auto now = now_();
    if (now >= due) return -1;
    // Rounded up, so that 0.2 ms left gives 1; rounding down would wake the caller before the
    // output is due.
    return int(std::ceil(std::chrono::duration<double, std::milli>(due - now).count()));
}

std::string ReplaySession::take_output(size_t max) {
    if (!has_output()) return "";
    const ReplayStep& s = script_.steps[step_];
    const std::string taken = s.bytes.substr(offset_, max);
    offset_ += taken.size();
    // Taking the last byte ends the step at once, so bytes the program sent early are matched
    // here, and this call may itself add an event or diverge.
    advance();
    return taken;
}

bool ReplaySession::pace(long* baud, int* bits) const {
    // Outside a send step the caller falls back to its own speed at 8N1.
    if (step_ >= script_.steps.size() || script_.steps[step_].kind != ReplayStep::send) return false;
    const ReplayStep& s = script_.steps[step_];
    *baud = s.baud > 0 ? s.baud : baud_;
    *bits = s.baud > 0 ? s.bits : 10;
    return true;
}

bool ReplaySession::at_cut() const {
    return !diverged_ && step_ < script_.steps.size() && script_.steps[step_].kind == ReplayStep::hang_up;
}

void ReplaySession::line_closed() {
    // advance() does not pass a hang-up by itself; it is stepped over here, which lets the
    // conversation count as whole.
    if (at_cut()) {   // the host's hang-up, as recorded
        ++step_;
        offset_ = 0;
        advance();
        return;
    }
    if (whole_ || diverged_ || closed_noted_) return;
    closed_noted_ = true;
    const uint32_t line = step_ < script_.steps.size() ? script_.steps[step_].line : script_.end_line;
    events_.push_back("replay: the line was closed at transcript line " + std::to_string(line) +
                      ", before the end of the conversation");
}

std::vector<std::string> ReplaySession::take_events() {
    if (diverged_ && !divergence_told_) {
        divergence_told_ = true;
        // Joined here instead of in diverge(), so that bytes received since the differing one
        // appear in the message too.
        events_.push_back("replay: diverged " + divergence_ + transcript_escape(received_, BYTES_SHOWN) + "\"");
    }
    std::vector<std::string> e;
    e.swap(events_);
    return e;
}
