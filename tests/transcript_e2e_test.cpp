// The transcript (VARNOX_LOG) in whole runs of the real varnox: a name that is a link, a FIFO
// or a directory ends the run before any line is touched and changes nothing there; a
// transcript that cannot be written to its end fails the run as a capture does, after the
// whole harvest; a second run appends to the first one's transcript, which is private.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/support/e2e.h"
#include "tests/support/filelimit.h"
#include "tests/support/loopback.h"
#include "tests/support/progress.h"
#include "tests/support/transcriptread.h"

namespace {

constexpr int RUN_TIMEOUT_MS = 120000;   // a run takes about two seconds; sanitizer builds are slower

std::string read(const std::string& path) { return e2e_read_file(path).value_or("(missing)"); }

TEST(TranscriptRun, ANameThatIsNotAPlainFileEndsTheRunBeforeTheLineAndIsLeftAlone) {
    struct Case {
        const char* name;
        std::string why;
    };
    const Case cases[] = {
        {"link", "it is a symbolic link, and Varnox never writes through a link"},
        {"dangling", "it is a symbolic link to nothing, and Varnox never writes through a link"},
        {"fifo", "it is a FIFO (named pipe), not a plain file"},   // no reader: an open would wait for ever
        {"dir", "it is a directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        E2eTempDir tmp;
        const std::string d = tmp.path(), run = tmp.sub("run");
        ASSERT_TRUE(e2e_write_file(d + "/target", "a file of the user's"));
        ASSERT_EQ(symlink((d + "/target").c_str(), (d + "/link").c_str()), 0);
        ASSERT_EQ(symlink((d + "/created").c_str(), (d + "/dangling").c_str()), 0);
        ASSERT_EQ(mkfifo((d + "/fifo").c_str(), 0600), 0);
        ASSERT_EQ(mkdir((d + "/dir").c_str(), 0700), 0);
        const std::vector<std::string> before = e2e_list_dir(d);
        LoopbackServer server;
        ASSERT_TRUE(e2e_write_config(run, 1, 4));
        E2eSpawn spawn = e2e_varnox_spawn(e2e_binary("varnox"), run, {"data"}, "tcp:127.0.0.1:" + std::to_string(server.port()));
        spawn.env.push_back("VARNOX_LOG=" + d + "/" + c.name);
        const E2eResult r = e2e_run(spawn, RUN_TIMEOUT_MS);
        ASSERT_FALSE(r.timed_out);
        EXPECT_EQ(r.exit_status, 2);
        EXPECT_EQ(r.err, "varnox: VARNOX_LOG cannot be made: " + d + "/" + c.name + ": " + c.why + "\n");
        EXPECT_FALSE(server.accept_one(200)) << "no connection was made";
        EXPECT_EQ(e2e_list_dir(d), before);
        EXPECT_EQ(e2e_list_dir(run), std::vector<std::string>{"varnox2.cfg"});
        EXPECT_EQ(read(d + "/target"), "a file of the user's");
        EXPECT_EQ(e2e_list_dir(d + "/dir"), std::vector<std::string>{});
    }
}

// A harvest over the host simulator's pty with the transcript in `log`.
E2eResult harvest(const E2eTempDir& tmp, const std::string& run, const std::string& expect, const std::string& log) {
    E2eHostSim host;
    E2eResult failed;
    if (!host.start(e2e_binary("hostsim"), tmp.sub("host"), {"--expect", expect, "DATA"})) return failed;
    if (!e2e_write_config(run, 1, 4)) return failed;
    E2eSpawn spawn = e2e_varnox_spawn(e2e_binary("varnox"), run, {"DATA"}, host.pty());
    spawn.env.push_back("VARNOX_LOG=" + log);
    return e2e_run(spawn, RUN_TIMEOUT_MS);
}

TEST(TranscriptRun, ASecondRunAppendsToTheFirstRunsPrivateTranscript) {
    E2eTempDir tmp;
    const std::string log = tmp.path() + "/line.log";
    std::string first;
    for (int n = 1; n <= 2; ++n) {
        SCOPED_TRACE(n);
        const std::string run = tmp.sub("run" + std::to_string(n)), expect = tmp.sub("expect" + std::to_string(n));
        const E2eResult r = harvest(tmp, run, expect, log);
        ASSERT_FALSE(r.timed_out);
        EXPECT_EQ(r.exit_status, 0) << r.err;
        e2e_expect_files(run, expect, "DATA");
        const std::string text = read(log);
        if (n == 1) first = text;
        EXPECT_EQ(text.compare(0, first.size(), first), 0) << "the first run's transcript is kept whole";
    }
    struct stat st {};
    ASSERT_EQ(stat(log.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const std::string text = read(log);
    const TranscriptRead t = transcript_read(text);
    EXPECT_EQ(std::count_if(t.remarks.begin(), t.remarks.end(),
                            [](const std::string& r) { return r.rfind("varnox line transcript, format 2, run of ", 0) == 0; }),
              2);
    EXPECT_EQ(t.of('>').size(), 2 * transcript_read(first).of('>').size());
}

TEST(TranscriptRun, ATranscriptCutShortByAFileSizeLimitFailsTheRunAfterTheWholeHarvest) {
    E2eTempDir tmp;
    const std::string run = tmp.sub("run"), expect = tmp.sub("expect"), log = tmp.path() + "/line.log";
    // Every capture fits under the limit; the transcript, which holds all of them and more,
    // does not.
    constexpr rlim_t LIMIT = 8 * 1024;
    E2eResult r;
    {
        FileSizeLimit limit(LIMIT);
        r = harvest(tmp, run, expect, log);
    }
    ASSERT_FALSE(r.timed_out);
    for (const char* extension : E2E_EXTENSIONS) {
        SCOPED_TRACE(extension);
        const auto want = e2e_read_file(expect + "/DATA" + extension);
        ASSERT_TRUE(want.has_value());
        ASSERT_LT(want->size(), LIMIT);
        EXPECT_EQ(e2e_read_file(run + "/DATA" + extension), want);
    }
    const std::string text = read(log);
    ASSERT_FALSE(text.empty());
    EXPECT_LE(text.size(), LIMIT);
    EXPECT_EQ(text.back(), '\n') << "the transcript ends where a whole write ended";
    EXPECT_EQ(r.exit_status, 2);
    EXPECT_EQ(r.out, "");
    const E2eStandardError err = e2e_split_capture_ends(r.err);
    EXPECT_EQ(err.captures.size(), 4u) << r.err;
    EXPECT_EQ(err.rest, "varnox: could not write the transcript " + log + " (VARNOX_LOG): File too large (it holds this run's first " +
                         std::to_string(text.size()) +
                         " bytes); every capture ran to its end and the port was given back with the line kept\n");
}

}  // namespace
