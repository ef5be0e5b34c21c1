// Standard output written in full, or the failure told: the banner, the argument count's
// message and --version going to a pipe nobody reads or to a full device end the run with a
// "varnox: " line naming the reason, and a run that had nothing else wrong with status 2, as
// any failed write does. The harvest itself is not cut short by it.
#include <gtest/gtest.h>

#include <csignal>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/e2e.h"
#include "tests/support/progress.h"

namespace {

constexpr int RUN_TIMEOUT_MS = 120000;   // a whole harvest, under sanitizers too

// Where standard output goes: a FIFO whose only reader has gone (a closed pipe, as in
// `varnox DATA | true`, without the race of `true` ending first), or /dev/full.
enum class Output { closed_pipe, full_device };

// `varnox ARGS` run through /bin/sh with standard output sent to `output`; `fifo` is a path
// the FIFO may be made at.
E2eSpawn spawn_to(Output output, const std::string& dir, const std::vector<std::string>& args,
                  const std::string& device, const std::string& fifo) {
    E2eSpawn spawn = e2e_varnox_spawn(e2e_binary("varnox"), dir, args, device);
    std::string to;
    if (output == Output::closed_pipe) {
        // Opened for reading and writing (so the open for writing does not wait), then the
        // reading end closed: a write gets EPIPE.
        to = "mkfifo \"$0\" && exec 4<>\"$0\" 5>\"$0\" 4<&- && exec \"$@\" >&5 5>&-";
    } else {
        to = "exec \"$@\" > /dev/full";
    }
    std::vector<std::string> argv = {"/bin/sh", "-c", to, fifo};
    argv.insert(argv.end(), spawn.argv.begin(), spawn.argv.end());
    spawn.argv = argv;
    return spawn;
}

struct Case {
    const char* what;
    Output output;
    const char* reason;
};

const Case OUTPUTS[] = {
    {"a closed pipe", Output::closed_pipe, "Broken pipe"},
    {"a full device", Output::full_device, "No space left on device"},
};

}  // namespace

// The two runs go side by side, each with a host of its own; each is then checked in turn.
TEST(StandardOutput, ABannerThatCannotBeWrittenIsAFailedWriteAfterAWholeHarvest) {
    struct Run {
        const Case* c = nullptr;
        E2eTempDir dir;
        std::string run = dir.sub("run"), expect = dir.sub("expect");
        E2eHostSim host;
        E2eProcess varnox;
    };
    std::vector<std::unique_ptr<Run>> runs;
    for (const Case& c : OUTPUTS) {
        SCOPED_TRACE(c.what);
        Run& r = *runs.emplace_back(std::make_unique<Run>());
        r.c = &c;
        ASSERT_TRUE(r.host.start(e2e_binary("hostsim"), r.dir.path(), {"--once", "--expect", r.expect, "DATA"}));
        ASSERT_TRUE(e2e_write_config(r.run, 1, 4));
        ASSERT_TRUE(r.varnox.start(spawn_to(c.output, r.run, {"DATA"}, r.host.pty(), r.dir.path() + "/out")));
    }
    for (const std::unique_ptr<Run>& each : runs) {
        Run& r = *each;
        SCOPED_TRACE(r.c->what);
        ASSERT_TRUE(r.varnox.wait(RUN_TIMEOUT_MS));
        EXPECT_EQ(r.varnox.term_signal(), 0) << "SIGPIPE ended the run";
        EXPECT_EQ(r.varnox.exit_status(), 2) << r.varnox.err();
        // Every capture ran and was told; then the one line about standard output.
        const E2eStandardError err = e2e_split_capture_ends(r.varnox.err());
        EXPECT_EQ(err.captures.size(), 4u) << r.varnox.err();
        EXPECT_EQ(err.rest, std::string("varnox: could not write to standard output: ") + r.c->reason + "\n");
        for (const char* extension : E2E_EXTENSIONS) {
            EXPECT_EQ(e2e_read_file(r.run + "/DATA" + extension), e2e_read_file(r.expect + "/DATA" + extension))
                << extension;
        }
        EXPECT_TRUE(r.host.wait_exit(10000));
    }
}

// What is written on standard output before or instead of a harvest: the failure is told, and
// a status that already says the run failed (1, a wrong argument count) is kept.
TEST(StandardOutput, TheOtherMessagesThatCannotBeWrittenAreToldToo) {
    struct Other {
        std::vector<std::string> args;
        int status;
    };
    const Other others[] = {
        {{"--version"}, 2},
        {{"--help"}, 2},
        {{}, 1},   // "Varnox needs to know the data base file name!"
    };
    for (const Case& c : OUTPUTS) {
        for (const Other& o : others) {
            SCOPED_TRACE(std::string(c.what) + ", " + (o.args.empty() ? "no base name" : o.args[0]));
            E2eTempDir dir;
            const std::string run = dir.sub("run");
            ASSERT_TRUE(e2e_write_config(run, 1, 4));
            E2eSpawn spawn = spawn_to(c.output, run, o.args, "/nonexistent", dir.path() + "/out");
            const E2eResult r = e2e_run(spawn, RUN_TIMEOUT_MS);
            ASSERT_FALSE(r.timed_out);
            if (c.output == Output::closed_pipe && !o.args.empty()) {
                // Before a run begins SIGPIPE keeps its default, as for other tools: the pipe's
                // writer is ended by it.
                EXPECT_EQ(r.term_signal, SIGPIPE) << r.err;
                continue;
            }
            EXPECT_EQ(r.exit_status, o.status) << r.err;
            EXPECT_EQ(r.err, std::string("varnox: could not write to standard output: ") + c.reason + "\n");
        }
    }
}
