// The host simulator's host: its menus as a state machine, and the log-in in front of them.
#include "tools/hostsim.h"

#include <algorithm>

// ---------------------------------------------------------------------------------------------
// The host's menus.

HostMachine::HostMachine(const HostScript& script, HostStage cut)
    : script_(script), cut_command_(hostscript_stage_command(script, cut)) {}

void HostMachine::receive(uint8_t byte) {
    in_.push_back(byte);
    pump();
}

// Works through the input for as long as no answer is going out; a pause takes the next
// byte as its answer (only a space lets it go on, as the program never sends another).
void HostMachine::pump() {
    for (;;) {
        if (!out_.empty()) {
            if (out_.front().kind != Item::wait || in_.empty()) return;
            uint8_t b = in_.front();
            in_.pop_front();
            if (b == ' ') out_.pop_front();
            continue;
        }
        if (in_.empty()) return;
        uint8_t b = in_.front();
        in_.pop_front();
        interpret(b);
    }
}

void HostMachine::interpret(uint8_t byte) {
    if (mode_ == HostMode::tools) {
        if (byte == HOST_REPORT_SECRET[secret_matched_]) {
            if (++secret_matched_ == sizeof HOST_REPORT_SECRET) {
                secret_matched_ = 0;
                mode_ = HostMode::report;
                answer(script_.report_entry, "enter", false);
            }
            return;
        }
        secret_matched_ = byte == HOST_REPORT_SECRET[0] ? 1 : 0;
        if (secret_matched_ != 0) return;
    }
    const HostCommand* c = hostscript_find(script_, mode_, byte);
    if (c == nullptr) return;
    mode_ = c->next;
    bool cut_here = c == cut_command_ && !cut_given_;
    if (cut_here) cut_given_ = true;
    answer(c->answer, c->stage, cut_here);
}

void HostMachine::answer(const HostAnswer& a, const char* stage, bool cut_here) {
    if (stage != nullptr && std::find(stages_seen_.begin(), stages_seen_.end(), stage) == stages_seen_.end()) {
        stages_seen_.push_back(stage);
        events_.push_back(std::string("stage: ") + stage);
    }
    size_t end = cut_here ? hostscript_half(a) : a.pieces.size();
    for (size_t i = 0; i < end; ++i) {
        const HostPiece& p = a.pieces[i];
        if (p.role == HostRole::wait) {
            out_.push_back({Item::wait, ""});
        } else if (!out_.empty() && out_.back().kind == Item::bytes) {
            out_.back().data += p.bytes;
        } else {
            out_.push_back({Item::bytes, p.bytes});
        }
    }
    if (cut_here) out_.push_back({Item::cut, ""});
}

std::string HostMachine::take_output(size_t max) {
    std::string taken;
    while (taken.size() < max && !out_.empty() && out_.front().kind == Item::bytes) {
        Item& item = out_.front();
        size_t n = std::min(max - taken.size(), item.data.size() - out_offset_);
        taken.append(item.data, out_offset_, n);
        out_offset_ += n;
        if (out_offset_ == item.data.size()) {
            out_.pop_front();
            out_offset_ = 0;
            pump();
        }
    }
    return taken;
}

bool HostMachine::has_output() const { return !out_.empty() && out_.front().kind == Item::bytes; }

bool HostMachine::waiting_for_space() const { return !out_.empty() && out_.front().kind == Item::wait; }

bool HostMachine::at_cut() const { return !out_.empty() && out_.front().kind == Item::cut; }

std::vector<std::string> HostMachine::take_events() {
    std::vector<std::string> e;
    e.swap(events_);
    return e;
}

// ---------------------------------------------------------------------------------------------
// The log-in in front of the menus.

const char* const HOSTSIM_NAME_PROMPT = "\r\nName: ";
const char* const HOSTSIM_WORD_PROMPT = "Password: ";
const char* const HOSTSIM_WELCOME = "\r\nWelcome.\r\nCommand (?=Help)? ";

HostSession::HostSession(const HostScript& script, HostStage cut, const std::string& name, const std::string& word)
    : machine_(script, cut), name_(name), word_(word), phase_(name.empty() ? Phase::host : Phase::name) {
    if (phase_ == Phase::name) out_ = HOSTSIM_NAME_PROMPT;
}

void HostSession::receive(uint8_t byte) {
    if (phase_ == Phase::host) {
        machine_.receive(byte);
        return;
    }
    if (byte == '\r') {
        field_done();
    } else if (byte == 0x08 || byte == 0x7F) {
        if (!typed_.empty()) {
            typed_.pop_back();
            if (phase_ == Phase::name) out_ += "\b \b";
        }
    } else if (byte >= 0x20 && byte != 0xFF) {
        typed_.push_back(char(byte));
        if (phase_ == Phase::name) out_.push_back(char(byte));   // the word is not shown
    }
    // LF and NUL after a CR, and other control bytes, mean nothing here.
}

void HostSession::field_done() {
    out_ += "\r\n";
    if (phase_ == Phase::name) {
        typed_name_ = typed_;
        typed_.clear();
        phase_ = Phase::word;
        out_ += HOSTSIM_WORD_PROMPT;
        return;
    }
    const bool ok = typed_name_ == name_ && typed_ == word_;
    typed_.clear();
    typed_name_.clear();
    events_.push_back(ok ? "login: ok" : "login: refused");
    if (!ok) {
        out_ += "Login incorrect.\r\n";
        out_ += HOSTSIM_NAME_PROMPT;
        phase_ = Phase::name;
        return;
    }
    out_ += HOSTSIM_WELCOME + 2;   // the line end is already out
    phase_ = Phase::host;
}

std::string HostSession::take_output(size_t max) {
    if (!out_.empty()) {
        std::string taken = out_.substr(0, max);
        out_.erase(0, taken.size());
        return taken;
    }
    return phase_ == Phase::host ? machine_.take_output(max) : std::string();
}

bool HostSession::has_output() const { return !out_.empty() || (phase_ == Phase::host && machine_.has_output()); }

std::vector<std::string> HostSession::take_events() {
    std::vector<std::string> e;
    e.swap(events_);
    for (auto& m : machine_.take_events()) e.push_back(std::move(m));
    return e;
}

