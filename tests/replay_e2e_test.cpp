// Recorded conversations replayed against the real varnox: every case of tests/data/replay/
// (a transcript and the files its run made) is served by hostsim --replay over a pty, a TCP
// port, a telnet port and as the command of a command wiring (each medium a test of its own),
// and the run must make exactly those files, end with the recorded status, and the replay must
// say it went through whole. A transcript edited in one sent byte is reported at that byte; of a
// transcript holding two runs the last is replayed, or the one chosen.
#include <dirent.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "tests/support/e2e.h"

namespace {

// Cases are read from disk by corpus(), and each test plays a transcript through hostsim while the
// real varnox runs against it in a temporary directory. The order matters: the host starts first,
// because starting it fills in the wiring that varnox is given; then varnox runs to its end; then
// the host is waited for, and only after that are its exit status and its verdict judged. One test
// runs each case over three kinds of line, and the others check the corpus itself, an edited
// transcript and a transcript made by joining two.
constexpr int RUN_TIMEOUT_MS = 120000;   // a run takes about a second; sanitizer builds are slower
// This must stay above the suite's instantiation, which reads it through case_names(): globals of
// one translation unit are initialised in the order they are defined.
const std::string CORPUS = std::string(VARNOX_SOURCE_DIR) + "/tests/data/replay";

// One directory of the corpus. What case.txt leaves out keeps its default: a status of 0 and no
// log-in.
struct ReplayCase {
    std::string name, dir;
    int status = 0;
    std::string login;                   // the chat script's file name, when the run logged in
    std::vector<std::string> files;      // DATA.* as the run made them
};

// Reads the directories afresh on each call. A missing case.txt counts as an empty one, so the
// case is still listed, with the defaults.
std::vector<ReplayCase> corpus() {
    std::vector<ReplayCase> cases;
    for (const std::string& name : e2e_list_dir(CORPUS)) {
        if (name[0] == '.') continue;
        ReplayCase c;
        c.name = name;
        c.dir = CORPUS + "/" + name;
        std::istringstream lines(e2e_read_file(c.dir + "/case.txt").value_or(""));
        std::string key, value;
        // Pairs are split at white space, so a value cannot hold a space, and a last key without a
        // value ends the loop unused. Unknown keys are passed over; a status that does not begin
        // with a number makes std::stoi throw.
        while (lines >> key >> value) {
            if (key == "status") c.status = std::stoi(value);
            if (key == "login") c.login = value;
        }
        // rfind from position 0 can only match at the start, so this is a prefix test. It keeps
        // case.txt, the transcript and the chat script out of the expected output.
        for (const std::string& f : e2e_list_dir(c.dir))
            if (f.rfind("DATA.", 0) == 0) c.files.push_back(f);
        cases.push_back(c);
    }
    return cases;
}

// hostsim --replay on `kind` (pty, tcp, telnet); `wiring` is COM1's value for it.
struct Replay {
    E2eProcess process;
    std::string wiring;
    // The extra options go after the transcript's name. wiring is good for use only once this has
    // returned true.
    bool start(const std::string& transcript, const std::string& kind, const std::vector<std::string>& more = {}) {
        std::vector<std::string> args = {"--replay", transcript};
        args.insert(args.end(), more.begin(), more.end());
        return e2e_start_host_on(process, e2e_binary("hostsim"), kind, args, &wiring);
    }
};

E2eResult run_varnox(const std::string& run, const std::string& wiring, const ReplayCase* c) {
    e2e_write_config(run, 1, 4);
    E2eSpawn spawn = e2e_varnox_spawn(e2e_binary("varnox"), run, {"DATA"}, wiring);
    if (c != nullptr && !c->login.empty()) spawn.env.push_back("VARNOX_CONNECT=" + e2e_chat_path() + " -f " + c->dir + "/" + c->login);
    return e2e_run(spawn, RUN_TIMEOUT_MS);
}

// The media a recorded case is replayed over: hostsim --replay on a pty, a TCP port and a telnet
// port, and as the command of a command wiring ("exec"). Each is a test of its own.
const std::vector<std::string> MEDIA = {"pty", "tcp", "telnet", "exec"};

class RecordedConversation : public ::testing::TestWithParam<std::tuple<std::string, std::string>> {};

TEST_P(RecordedConversation, MakesTheRecordedFiles) {
    const auto& [name, kind] = GetParam();
    const std::vector<ReplayCase> cases = corpus();
    const auto found = std::find_if(cases.begin(), cases.end(), [&](const ReplayCase& c) { return c.name == name; });
    ASSERT_NE(found, cases.end());
    const ReplayCase& c = *found;
    if (!c.login.empty() && e2e_chat_path().empty()) GTEST_SKIP() << "chat(8) is not installed (Debian package ppp)";
    SCOPED_TRACE(c.name + " over " + kind);
    E2eTempDir tmp;
    const std::string run = tmp.sub("run");
    Replay host;
    // As a command, the replay's host is on the command's terminal and tells how it went on
    // its standard error, into a file.
    const std::string said = tmp.path() + "/replay.out";
    if (kind == "exec")
        host.wiring = "exec:" + e2e_binary("hostsim") + " --stdio --replay " + c.dir + "/transcript.log 2>" + said;
    else
        ASSERT_TRUE(host.start(c.dir + "/transcript.log", kind)) << host.process.err();
    const E2eResult r = run_varnox(run, host.wiring, &c);
    ASSERT_FALSE(r.timed_out) << host.process.out();
    EXPECT_EQ(r.exit_status, c.status) << r.err;
    std::vector<std::string> want = c.files;
    want.push_back("varnox2.cfg");
    std::sort(want.begin(), want.end());
    EXPECT_EQ(e2e_list_dir(run), want);
    for (const std::string& f : c.files) EXPECT_EQ(e2e_read_file(run + "/" + f), e2e_read_file(c.dir + "/" + f)) << f;
    if (kind == "exec") {   // ended with the run
        const std::string out = e2e_read_file(said).value_or("");
        EXPECT_NE(out.find("replay: the conversation was replayed whole"), std::string::npos) << out;
        EXPECT_EQ(out.find("diverged"), std::string::npos) << out;
        return;
    }
    ASSERT_TRUE(host.process.wait(20000)) << host.process.out();
    EXPECT_EQ(host.process.exit_status(), 0) << host.process.out() << host.process.err();
    EXPECT_NE(host.process.out().find("\nreplay: the conversation was replayed whole"), std::string::npos)
        << host.process.out();
    EXPECT_EQ(host.process.out().find("diverged"), std::string::npos) << host.process.out();
}

// An empty corpus gives no names and so no parameterised tests; the count in
// TheCorpusHoldsTheRecordedCases is what notices that.
std::vector<std::string> case_names() {
    std::vector<std::string> names;
    for (const ReplayCase& c : corpus()) names.push_back(c.name);
    return names;
}

// Every case of the corpus over every medium, named by the case's directory ('-' is not a test
// name's character) and the medium: plain_pty_over_telnet, login_chat_telnet_over_a_command.
INSTANTIATE_TEST_SUITE_P(Corpus, RecordedConversation,
                         ::testing::Combine(::testing::ValuesIn(case_names()), ::testing::ValuesIn(MEDIA)),
                         [](const ::testing::TestParamInfo<std::tuple<std::string, std::string>>& info) {
                             std::string name = std::get<0>(info.param);
                             std::replace(name.begin(), name.end(), '-', '_');
                             const std::string& kind = std::get<1>(info.param);
                             return name + "_over_" + (kind == "exec" ? std::string("a_command") : kind);
                         });

TEST(Replay, TheCorpusHoldsTheRecordedCases) {
    const std::vector<ReplayCase> cases = corpus();
    // A lower bound, so cases can be added without touching this test.
    EXPECT_GE(cases.size(), 7u) << "the corpus is in " << CORPUS;
    for (const ReplayCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(e2e_read_file(c.dir + "/transcript.log").has_value());
        EXPECT_FALSE(c.files.empty());
        EXPECT_TRUE(c.login.empty() || e2e_read_file(c.dir + "/" + c.login).has_value());
    }
}

TEST(Replay, ATranscriptThatDiffersInOneSentByteIsReportedAtThatByte) {
    const std::string original = e2e_read_file(CORPUS + "/plain-pty/transcript.log").value_or("");
    ASSERT_FALSE(original.empty());
    // The program's fourth sent line, its first byte changed: what it really sends there differs.
    size_t at = 0, line = 1;
    int sent = 0;
    for (size_t i = 0; i < original.size(); ++i) {
        // True at the first byte of each line. line starts at 1 and grows at every line start but
        // the first, so at the break it is the number of the line that holds the edited byte.
        if (i == 0 || original[i - 1] == '\n') {
            if (i > 0) ++line;
            if (original.compare(i, 2, "> ") == 0 && ++sent == 4) {
                // Steps over the two characters of the "> " mark to the first byte of data.
                at = i + 2;
                break;
            }
        }
    }
    // Zero means that fewer than four sent lines were found; a real position is at least 2.
    ASSERT_GT(at, 0u);
    const char real = original[at];
    std::string edited = original;
    // The new byte has to differ from the real one, so a real 'Z' becomes 'Y'. Both are printable
    // and need no escape in the transcript or in the message.
    edited[at] = real == 'Z' ? 'Y' : 'Z';
    E2eTempDir tmp;
    ASSERT_TRUE(e2e_write_file(tmp.path() + "/edited.log", edited));
    for (const std::string kind : {"pty", "telnet"}) {
        SCOPED_TRACE(kind);
        Replay host;
        ASSERT_TRUE(host.start(tmp.path() + "/edited.log", kind)) << host.process.err();
        const E2eResult r = run_varnox(tmp.sub("run-" + kind), host.wiring, nullptr);
        ASSERT_FALSE(r.timed_out);
        EXPECT_EQ(r.exit_status, 3) << "the replay hangs up where it diverged: " << r.err;
        ASSERT_TRUE(host.process.wait(20000));
        EXPECT_EQ(host.process.exit_status(), 1);
        // Stops after the first expected byte, since the message may quote more of the expected
        // text before its closing quote.
        const std::string want = "replay: diverged at transcript line " + std::to_string(line) + ": expected \"" +
                                 std::string(1, edited[at]);
        const std::string& out = host.process.out();
        const size_t said = out.find(want);
        ASSERT_NE(said, std::string::npos) << out;
        // Cut at the end of the line, so that the received byte is looked for in this message
        // alone. Without a newline the count is still larger than what is left, and substr takes
        // the rest.
        const std::string rest = out.substr(said, out.find('\n', said) - said);
        EXPECT_NE(rest.find("\", received \"" + std::string(1, real)), std::string::npos) << rest;
        EXPECT_EQ(out.find("replayed whole"), std::string::npos) << out;
    }
}

TEST(Replay, OfATranscriptThatHoldsSeveralRunsTheLastOrTheOneChosen) {
    const std::vector<ReplayCase> cases = corpus();
    // Returns a copy of the case; the name must be one of the corpus.
    auto find = [&](const std::string& name) {
        return *std::find_if(cases.begin(), cases.end(), [&](const ReplayCase& c) { return c.name == name; });
    };
    const ReplayCase first = find("hangup-port-telnet"), second = find("plain-pty");
    E2eTempDir tmp;
    const std::string both = tmp.path() + "/line.log";
    // The order of joining sets the numbers: hangup-port-telnet becomes run 1 and plain-pty run 2.
    ASSERT_TRUE(e2e_write_file(both, e2e_read_file(first.dir + "/transcript.log").value_or("") +
                                         e2e_read_file(second.dir + "/transcript.log").value_or("")));
    // want refers to first or second, which outlive the table. With no options the replay takes
    // the last run, hence second in the first row.
    const struct {
        std::vector<std::string> options;
        const ReplayCase& want;
        std::string says;
    } rows[] = {
        {{}, second, "(run 2 of 2, "},
        {{"--run", "1"}, first, "(run 1 of 2, "},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.want.name);
        Replay host;
        ASSERT_TRUE(host.start(both, "pty", r.options)) << host.process.err();
        const std::string run = tmp.sub("run-" + r.want.name);
        const E2eResult result = run_varnox(run, host.wiring, nullptr);
        ASSERT_FALSE(result.timed_out);
        EXPECT_EQ(result.exit_status, r.want.status) << result.err;
        for (const std::string& f : r.want.files)
            EXPECT_EQ(e2e_read_file(run + "/" + f), e2e_read_file(r.want.dir + "/" + f)) << f;
        ASSERT_TRUE(host.process.wait(20000));
        EXPECT_EQ(host.process.exit_status(), 0) << host.process.out();
        // The end of the message names the run, so a replay of the wrong one fails here even if
        // the files agree.
        EXPECT_NE(host.process.out().find("replay: the conversation was replayed whole " + r.says), std::string::npos)
            << host.process.out();
    }
    // Started directly, not through Replay::start, because this host refuses its arguments and
    // never has a line to offer. Its status 2 is distinct from the 1 of a replay that diverged.
    Replay none;
    ASSERT_TRUE(none.process.start(E2eSpawn{{e2e_binary("hostsim"), "--replay", both, "--run", "3"}, "", {}, {}, true}));
    ASSERT_TRUE(none.process.wait(10000));
    EXPECT_EQ(none.process.exit_status(), 2);
    EXPECT_EQ(none.process.err(), "hostsim: the transcript holds 2 run(s); there is no run 3\n");
}

}  // namespace
