// A complete run of the real varnox over a pty against the host simulator: the four files
// byte for byte, the exact bytes sent to the host, the banner, the exit status, and, headless
// as it is, one line on standard error as each capture ends; and a run without its base name,
// which must send nothing and write nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "tests/support/conversation.h"
#include "tests/support/e2e.h"
#include "tests/support/progress.h"
#include "tools/hostscript.h"

namespace {

// Generous, for sanitizer builds; a run takes about two seconds at 115200 baud.
constexpr int RUN_TIMEOUT_MS = 120000;


// BASE.INF: the blocks of the recorded commands, in the order the info script runs them.
std::string expected_info(const HostScript& s) {
    using M = HostMode;
    const std::pair<M, char> order[] = {{M::command, 'V'}, {M::tools, 'V'}, {M::command, 'I'}, {M::tools, 'X'},
                                        {M::tools, 'M'}, {M::tools, 'Y'}, {M::command, 'G'}, {M::command, 'K'},
                                        {M::team, 'A'},     {M::team, 'L'}};
    std::string info;
    for (auto [mode, c] : order) {
        const HostAnswer& a = hostscript_find(s, mode, static_cast<uint8_t>(c))->answer;
        info += hostscript_recorded_block(a, a.read_end);
    }
    return info;
}

TEST(CompleteRun, WritesTheFourFilesSendsTheScriptAndPrintsTheBanner) {
    const HostScript script = hostscript_build(120);
    ASSERT_GT(hostscript_pauses(hostscript_find(script, HostMode::command, 'G')->answer), 0);

    E2eTempDir dir;
    const std::string run = dir.sub("run"), expect = dir.sub("expect");
    E2eHostSim host;
    ASSERT_TRUE(host.start(e2e_binary("hostsim"), dir.path(), {"--once", "--expect", expect, "DATA"}));
    ASSERT_TRUE(e2e_write_config(run, 1, 4));
    // Files of an earlier run, longer than the new ones: they must be replaced, not appended to.
    for (const char* extension : E2E_EXTENSIONS) {
        ASSERT_TRUE(e2e_write_file(run + "/DATA" + extension, std::string(40000, 'x') + "\r\n"));
    }

    const auto started = std::chrono::steady_clock::now();
    E2eResult r = e2e_run(e2e_varnox_spawn(e2e_binary("varnox"), run, {"data"}, host.pty()), RUN_TIMEOUT_MS);
    const double run_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    ASSERT_FALSE(r.timed_out) << "host received so far: " << host.received().size() << " bytes";
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.out, "Varnox ( Version 2 )   By : Pelvanor\n");
    // Standard error holds the four capture-end lines, in the order of the captures, and nothing else.
    const E2eStandardError err = e2e_split_capture_ends(r.err);
    EXPECT_EQ(err.rest, "");
    ASSERT_EQ(err.captures.size(), 4u) << r.err;
    double captures_seconds = 0;
    for (size_t i = 0; i < 4; ++i) {
        const char* extension = E2E_EXTENSIONS[i];
        SCOPED_TRACE(extension);
        auto want = e2e_read_file(expect + "/DATA" + extension);
        ASSERT_TRUE(want.has_value());
        EXPECT_EQ(e2e_read_file(run + "/DATA" + extension), want);
        const E2eCaptureEnd& end = err.captures[i];
        EXPECT_EQ(end.name, std::string("DATA") + extension);
        EXPECT_EQ(end.outcome, "written");
        EXPECT_EQ(end.bytes, static_cast<long>(want->size()));
        captures_seconds += end.seconds;
    }
    // The captures follow one another within the run: together they cannot have taken longer
    // than it (each time is rounded to a tenth).
    EXPECT_LE(captures_seconds, run_seconds + 4 * 0.05) << r.err;
    EXPECT_EQ(e2e_read_file(run + "/DATA.INF"), expected_info(script));
    EXPECT_EQ(e2e_list_dir(run), (std::vector<std::string>{"DATA.FTR", "DATA.INF", "DATA.PRT", "DATA.SCT",
                                                           "varnox2.cfg"}));

    // The host leaves once varnox has let go of the line; by then it has logged everything.
    ASSERT_TRUE(host.wait_exit(10000));
    EXPECT_EQ(host.received(), conversation_sent(script));
}

// A base name beyond ASCII ("été" in UTF-8): the files get exactly that name (its ASCII
// letters upper-cased), and the lines that name them show its other bytes escaped, so that no
// name can drive the terminal.
TEST(CompleteRun, ABaseNameBeyondAsciiNamesTheFilesAsGivenAndIsShownEscaped) {
    E2eTempDir dir;
    const std::string run = dir.sub("run");
    E2eHostSim host;
    ASSERT_TRUE(host.start(e2e_binary("hostsim"), dir.path(), {"--once"}));
    ASSERT_TRUE(e2e_write_config(run, 1, 4));
    E2eResult r = e2e_run(e2e_varnox_spawn(e2e_binary("varnox"), run, {"\xC3\xA9t\xC3\xA9"}, host.pty()),
                          RUN_TIMEOUT_MS);
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_status, 0) << r.err;
    const E2eStandardError err = e2e_split_capture_ends(r.err);
    ASSERT_EQ(err.captures.size(), 4u) << r.err;
    std::vector<std::string> files;
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(err.captures[i].name, std::string("\\xC3\\xA9T\\xC3\\xA9") + E2E_EXTENSIONS[i]);
        files.push_back(std::string("\xC3\xA9T\xC3\xA9") + E2E_EXTENSIONS[i]);
    }
    files.push_back("varnox2.cfg");
    std::sort(files.begin(), files.end());
    EXPECT_EQ(e2e_list_dir(run), files);
    for (unsigned char b : r.err) EXPECT_TRUE((b >= 0x20 && b < 0x7F) || b == '\n') << r.err;
    ASSERT_TRUE(host.wait_exit(10000));
}

TEST(CompleteRun, WithoutExactlyOneBaseNameSaysSoSendsNothingAndWritesNothing) {
    const std::vector<std::vector<std::string>> cases = {{}, {"data", "more"}};
    for (const auto& args : cases) {
        SCOPED_TRACE(std::to_string(args.size()) + " arguments");
        E2eTempDir dir;
        const std::string run = dir.sub("run");
        E2eHostSim host;
        ASSERT_TRUE(host.start(e2e_binary("hostsim"), dir.path()));
        ASSERT_TRUE(e2e_write_config(run, 1, 4));

        E2eResult r = e2e_run(e2e_varnox_spawn(e2e_binary("varnox"), run, args, host.pty()), RUN_TIMEOUT_MS);
        ASSERT_FALSE(r.timed_out);
        EXPECT_EQ(r.exit_status, 1) << r.err;
        EXPECT_EQ(r.out, "Varnox needs to know the data base file name!\n");
        EXPECT_EQ(e2e_list_dir(run), std::vector<std::string>{"varnox2.cfg"});
        ASSERT_TRUE(host.stop());
        EXPECT_EQ(host.received(), "");
    }
}

}  // namespace
