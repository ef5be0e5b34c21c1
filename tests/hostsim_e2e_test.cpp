// The host simulator on its own: a client on the pty's slave side sends what varnox sends and
// checks that the host answers with its script, waits at its pauses, cuts runs where asked,
// logs what it got, and that the expected files have the shape of their captures.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "tests/support/e2e.h"
#include "tools/hostscript.h"

namespace {

const std::string SECRET = "C\xB3\xE7\x91\xDA\xA5\xF2";

// The program's end of the line.
class Client {
public:
    explicit Client(const std::string& path) : fd_(open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK)) {}
    ~Client() {
        if (fd_ >= 0) close(fd_);
    }
    bool ok() const { return fd_ >= 0; }
    void send(const std::string& bytes) {
        sent_ += bytes;
        ASSERT_EQ(write(fd_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    const std::string& sent() const { return sent_; }
    // Exactly `n` bytes, or what came before the time-out or the end of the line.
    std::string read_exactly(size_t n, int timeout_ms = 5000) {
        std::string got;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (got.size() < n) {
            int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                            deadline - std::chrono::steady_clock::now())
                                            .count());
            if (left <= 0 || !wait_readable(left)) break;
            char buffer[4096];
            ssize_t r = read(fd_, buffer, std::min(sizeof buffer, n - got.size()));
            if (r <= 0) break;
            got.append(buffer, static_cast<size_t>(r));
        }
        return got;
    }
    // Whatever arrives within `ms`.
    std::string read_for(int ms) {
        std::string got;
        char buffer[4096];
        while (wait_readable(ms)) {
            ssize_t r = read(fd_, buffer, sizeof buffer);
            if (r <= 0) break;
            got.append(buffer, static_cast<size_t>(r));
        }
        return got;
    }
    // The far end hung up: the slave reads end of file or fails.
    bool hung_up(int timeout_ms) {
        pollfd p = {fd_, POLLIN, 0};
        if (poll(&p, 1, timeout_ms) <= 0) return false;
        char c;
        return (p.revents & (POLLHUP | POLLERR)) || read(fd_, &c, 1) <= 0;
    }

private:
    bool wait_readable(int ms) {
        pollfd p = {fd_, POLLIN, 0};
        return poll(&p, 1, ms) > 0 && (p.revents & POLLIN);
    }
    int fd_;
    std::string sent_;
};

// Reads pieces [0, end) of an answer, answering each pause with a space. With `check_pauses`,
// also checks that the host is silent while a pause waits.
void read_answer(Client& c, const HostAnswer& a, size_t end, bool check_pauses) {
    size_t from = 0;
    for (size_t i = 0; i <= end; ++i) {
        if (i < end && a.pieces[i].role != HostRole::wait) continue;
        std::string want = hostscript_wire(a, from, i);
        ASSERT_EQ(c.read_exactly(want.size()), want) << "pieces " << from << " to " << i;
        if (i < end) {
            if (check_pauses) {
                ASSERT_EQ(c.read_for(150), "") << "the host went on before its pause was answered";
            }
            c.send(" ");
        }
        from = i + 1;
    }
}

// What varnox sends in a complete run, and which answers come back for it ('\0': the entry
// into report mode).
struct Step {
    std::string send;
    std::vector<std::pair<HostMode, char>> answers;
};
using M = HostMode;
const std::vector<Step> RUN = {
    {SECRET, {{M::command, 'C'}, {M::tools, '\0'}}},
    {"I", {{M::report, 'I'}}},
    {"R", {{M::report, 'R'}}},
    {"QQ", {{M::report, 'Q'}, {M::tools, 'Q'}}},
    {"G", {{M::command, 'G'}}},
    {"V", {{M::command, 'V'}}},
    {"CL", {{M::command, 'C'}, {M::tools, 'L'}}},
    {"V", {{M::tools, 'V'}}},
    {"Q", {{M::tools, 'Q'}}},
    {"I", {{M::command, 'I'}}},
    {"C", {{M::command, 'C'}}},
    {"X", {{M::tools, 'X'}}},
    {"M", {{M::tools, 'M'}}},
    {"Y", {{M::tools, 'Y'}}},
    {"Q", {{M::tools, 'Q'}}},
    {"G", {{M::command, 'G'}}},
    {"K", {{M::command, 'K'}}},
    {"T", {{M::command, 'T'}}},
    {"A", {{M::team, 'A'}}},
    {"L", {{M::team, 'L'}}},
    {"Q", {{M::team, 'Q'}}},
};

// Plays the run; stops after the first half of `cut_at` when it is given.
void play(Client& c, const HostScript& script, const HostCommand* cut_at, bool check_pauses) {
    for (const Step& step : RUN) {
        c.send(step.send);
        for (auto [mode, letter] : step.answers) {
            const HostCommand* command = letter ? hostscript_find(script, mode, static_cast<uint8_t>(letter)) : nullptr;
            const HostAnswer& a = command ? command->answer : script.report_entry;
            SCOPED_TRACE(std::string("answer to '") + (letter ? letter : '#') + "'");
            if (command != nullptr && command == cut_at) {
                read_answer(c, a, hostscript_half(a), false);
                return;
            }
            read_answer(c, a, a.pieces.size(), check_pauses);
            if (::testing::Test::HasFatalFailure()) return;
        }
    }
}

TEST(HostSim, AnswersAWholeRunWithItsScriptWaitsAtPausesAndLogsWhatItGot) {
    E2eTempDir dir;
    const HostScript script = hostscript_build(120);
    E2eHostSim host;
    const std::string link = dir.path() + "/com1";
    ASSERT_TRUE(host.start(e2e_binary("hostsim"), dir.path(), {"--baud", "921600", "--link", link, "--once"}));
    {
        Client c(link);
        ASSERT_TRUE(c.ok());
        c.send(SECRET);
        const HostAnswer& tools = hostscript_find(script, M::command, 'C')->answer;
        read_answer(c, tools, tools.pieces.size(), false);
        ASSERT_FALSE(HasFatalFailure());
        // The program flushes after the entry's ':'; nothing may follow it.
        std::string entry = hostscript_wire(script.report_entry, 0, script.report_entry.pieces.size());
        ASSERT_EQ(entry.back(), ':');
        ASSERT_EQ(c.read_exactly(entry.size()), entry);
        EXPECT_EQ(c.read_for(200), "");

        Client second(link);   // a second opener, which --once must wait for too
        std::vector<Step> after(RUN.begin() + 1, RUN.end());
        for (const Step& step : after) {
            c.send(step.send);
            for (auto [mode, letter] : step.answers) {
                const HostAnswer& a = hostscript_find(script, mode, static_cast<uint8_t>(letter))->answer;
                SCOPED_TRACE(std::string("answer to '") + letter + "'");
                read_answer(c, a, a.pieces.size(), true);
                ASSERT_FALSE(HasFatalFailure());
            }
        }
        EXPECT_EQ(c.read_for(100), "");
        // The last bytes reach the host before the line is given up.
        ASSERT_FALSE(c.sent().empty());
        EXPECT_TRUE(e2e_eventually([&] { return host.received().size() >= c.sent().size(); }))
            << host.received().size() << " of " << c.sent().size() << " bytes logged";
        EXPECT_EQ(host.received(), c.sent());
    }
    // Both openers have closed the line: with --once the host leaves and takes its link along.
    ASSERT_TRUE(host.wait_exit(5000));
    EXPECT_EQ(host.process().exit_status(), 0);
    EXPECT_EQ(access(link.c_str(), F_OK), -1);
    EXPECT_EQ(host.process().out(), "pty: " + host.pty() +
                                        "\nstage: enter\nstage: sector\nstage: port\nstage: leave\n"
                                        "stage: fighter\nstage: info\n");
}

TEST(HostSim, CutsTheRunHalfWayThroughTheAnswerOfTheStage) {
    const HostScript script = hostscript_build(120);
    const struct {
        const char* option;
        const char* stage;
    } cases[] = {{"--stall-in", "sector"}, {"--hangup-in", "port"}, {"--stall-in", "fighter"}, {"--hangup-in", "info"}};
    for (const auto& k : cases) {
        SCOPED_TRACE(std::string(k.option) + " " + k.stage);
        E2eTempDir dir;
        E2eHostSim host;
        ASSERT_TRUE(host.start(e2e_binary("hostsim"), dir.path(), {"--baud", "921600", k.option, k.stage}));
        Client c(host.pty());
        ASSERT_TRUE(c.ok());
        const HostCommand* cut = hostscript_stage_command(script, hostscript_stage_from_name(k.stage));
        play(c, script, cut, false);
        ASSERT_FALSE(HasFatalFailure());
        ASSERT_TRUE(host.wait_for_line(std::string("stage: ") + k.stage + " half", 5000));
        if (std::string(k.option) == "--stall-in") {
            EXPECT_EQ(c.read_for(300), "");
            c.send(" QI");   // a stalled host answers nothing, but still logs
            EXPECT_EQ(c.read_for(200), "");
            EXPECT_TRUE(host.stop());
            EXPECT_EQ(host.received(), c.sent());
        } else {
            EXPECT_TRUE(c.hung_up(3000));
            EXPECT_TRUE(host.wait_exit(5000));
        }
    }
}

bool only_of(const std::string& text, const std::string& allowed) {
    return text.find_first_not_of(allowed) == std::string::npos;
}

bool crlf_lines(const std::string& text) {
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r' && (i + 1 == text.size() || text[i + 1] != '\n')) return false;
        if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) return false;
    }
    return true;
}

TEST(HostSim, ExpectedFilesHoldOnlyWhatTheirCapturesKeep) {
    const std::string white = "\t\n\v\f\r ", digits = "0123456789";
    const std::string letters = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    const HostScript script = hostscript_build(120);
    auto files = hostscript_expected_files(script, HostStage::none);
    ASSERT_EQ(files.size(), 4u);
    const struct {
        const char* extension;
        std::string allowed;
        std::string must_hold;
    } shapes[] = {
        {".SCT", digits + white, "\t\v\f"},
        {".PRT", digits + white + "%-", "%-\t"},
        {".FTR", letters + digits + white + "/=:[],", "/=:[],"},
    };
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(shapes[i].extension);
        EXPECT_EQ(files[i].first, shapes[i].extension);
        EXPECT_GT(files[i].second.size(), 1000u);
        EXPECT_TRUE(only_of(files[i].second, shapes[i].allowed));
        for (char c : shapes[i].must_hold) EXPECT_NE(files[i].second.find(c), std::string::npos) << int(c);
        EXPECT_TRUE(crlf_lines(files[i].second));
    }
    // BASE.INF: ten blocks, each through its last '?' and one line end.
    const std::string& info = files[3].second;
    EXPECT_EQ(files[3].first, ".INF");
    EXPECT_TRUE(crlf_lines(info));
    size_t blocks = 0;
    for (size_t at = info.find("?\r\n"); at != std::string::npos; at = info.find("?\r\n", at + 1)) ++blocks;
    EXPECT_EQ(blocks, 10u);
    EXPECT_EQ(info.substr(info.size() - 3), "?\r\n");

    // A cut run: the captures before are whole, the cut one holds a part ending at a line's
    // end, and none after it ran.
    const HostStage stages[] = {HostStage::sector, HostStage::port, HostStage::fighter, HostStage::info};
    for (size_t s = 0; s < 4; ++s) {
        SCOPED_TRACE(hostscript_stage_name(stages[s]));
        auto cut = hostscript_expected_files(script, stages[s]);
        ASSERT_EQ(cut.size(), s + 1);
        for (size_t i = 0; i < s; ++i) EXPECT_EQ(cut[i], files[i]);
        const std::string& part = cut[s].second;
        EXPECT_GT(part.size(), files[s].second.size() / 4);
        EXPECT_LT(part.size(), files[s].second.size());
        EXPECT_EQ(files[s].second.compare(0, part.size(), part), 0);
        EXPECT_EQ(part.substr(part.size() - 2), "\r\n");
    }

    // The binary writes the same files.
    E2eTempDir dir;
    E2eHostSim host;
    ASSERT_TRUE(host.start(e2e_binary("hostsim"), dir.path(), {"--expect", dir.path() + "/x", "RUN", "--stall-in", "port"}));
    EXPECT_EQ(e2e_list_dir(dir.path() + "/x"), (std::vector<std::string>{"RUN.PRT", "RUN.SCT"}));
    auto cut = hostscript_expected_files(script, HostStage::port);
    EXPECT_EQ(e2e_read_file(dir.path() + "/x/RUN.SCT"), cut[0].second);
    EXPECT_EQ(e2e_read_file(dir.path() + "/x/RUN.PRT"), cut[1].second);
}

TEST(HostSim, RefusesACommandLineItCannotUse) {
    const std::vector<std::vector<std::string>> bad = {
        {"--baud", "12345"}, {"--baud"}, {"--stall-in", "nowhere"}, {"--stall-in", "sector", "--hangup-in", "port"},
        {"--expect", "dir"}, {"--sectors", "3"}, {"--frobnicate"},
    };
    for (const auto& args : bad) {
        E2eSpawn spawn;
        spawn.argv = {e2e_binary("hostsim")};
        spawn.argv.insert(spawn.argv.end(), args.begin(), args.end());
        E2eResult r = e2e_run(spawn, 10000);
        SCOPED_TRACE(args[0]);
        EXPECT_EQ(r.exit_status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err.rfind("hostsim: ", 0), 0u) << r.err;
    }
}

}  // namespace
