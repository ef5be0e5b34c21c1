// The command line's options over the real binary: --help, -h and --version (or a unique prefix)
// answer and end, the first option deciding wherever it stands; anything else that begins with
// '-' before "--" is refused, and none of them reads the configuration, takes the port or sends
// a byte. varnox2.cfg is a FIFO here: reading it would block the run.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "tests/support/e2e.h"

namespace {

constexpr int RUN_TIMEOUT_MS = 120000;   // a whole run; sanitizer builds are slow
constexpr int OPTION_TIMEOUT_MS = 20000; // an option is answered at once

struct OptionCase {
    std::vector<std::string> args;
    int status;
    std::vector<std::string> out_has;   // each must be on standard output
    std::vector<std::string> err_has;   // each must be on standard error; none: it stays empty
};

TEST(Options, AnsweredOrRefusedBeforeTheConfigurationOrThePortIsTouched) {
    const std::vector<std::string> usage = {"Usage: varnox [--] BASE\n", "--help", "--version", "VARNOX_COM1",
                                            "VARNOX_SILENCE",
                                            "varnox -- -NAME", "./-NAME", "man varnox"};
    const std::vector<std::string> refused = {"Try 'varnox --help' for more information.\n"};
    const std::vector<OptionCase> cases = {
        {{"--help"}, 0, usage, {}},
        {{"-h"}, 0, usage, {}},
        {{"DATA", "--help"}, 0, usage, {}},
        {{"--version"}, 0, {"varnox 2.0\n"}, {}},
        {{"--vers"}, 0, {"varnox 2.0\n"}, {}},
        {{"-h", "-x"}, 0, usage, {}},
        {{"DATA", "--version", "--help"}, 0, {"varnox 2.0\n"}, {}},
        {{"-x"}, 1, {}, {"varnox: unknown option '-x'", refused[0]}},
        {{"--frobnicate", "DATA"}, 1, {}, {"varnox: unknown option '--frobnicate'", refused[0]}},
        {{"--help=yes"}, 1, {}, {"varnox: unknown option '--help=yes'", refused[0]}},
        {{"-"}, 1, {}, {"varnox: unknown option '-'", refused[0]}},
        {{"-xh"}, 1, {}, {"varnox: unknown option '-xh'", refused[0]}},
        {{"--versio=1"}, 1, {}, {"varnox: unknown option '--versio=1'", refused[0]}},
        {{"DATA", "-", "--help"}, 1, {}, {"varnox: unknown option '-'", refused[0]}},
    };
    // Each case's host is kept to the end, when they are all stopped together and must have
    // received nothing.
    struct Line {
        std::string shown;
        E2eTempDir dir;
        E2eHostSim host;
    };
    std::vector<std::unique_ptr<Line>> lines;
    for (const OptionCase& c : cases) {
        Line& line = *lines.emplace_back(std::make_unique<Line>());
        for (const std::string& arg : c.args) line.shown += " " + arg;
        SCOPED_TRACE(line.shown);
        const std::string run = line.dir.sub("run");
        ASSERT_EQ(mkfifo((run + "/varnox2.cfg").c_str(), 0600), 0);
        E2eHostSim& host = line.host;
        ASSERT_TRUE(host.start(e2e_binary("hostsim"), line.dir.path()));

        const E2eResult r = e2e_run(e2e_varnox_spawn(e2e_binary("varnox"), run, c.args, host.pty()), OPTION_TIMEOUT_MS);
        ASSERT_FALSE(r.timed_out) << "the run went on to read varnox2.cfg";
        EXPECT_EQ(r.exit_status, c.status) << r.err;
        for (const std::string& text : c.out_has) EXPECT_NE(r.out.find(text), std::string::npos) << r.out;
        if (c.out_has.empty()) {
            EXPECT_EQ(r.out, "");
        }
        for (const std::string& text : c.err_has) EXPECT_NE(r.err.find(text), std::string::npos) << r.err;
        if (c.err_has.empty()) {
            EXPECT_EQ(r.err, "");
        } else {
            EXPECT_EQ(r.err.rfind("varnox: ", 0), 0u) << r.err;
        }
        EXPECT_EQ(e2e_list_dir(run), std::vector<std::string>{"varnox2.cfg"});
    }
    std::vector<E2eHostSim*> hosts;
    for (const std::unique_ptr<Line>& line : lines) hosts.push_back(&line->host);
    ASSERT_TRUE(e2e_stop_hosts(hosts));
    for (const std::unique_ptr<Line>& line : lines) EXPECT_EQ(line->host.received(), "") << line->shown;
}

// A base name that really begins with '-' is given after "--" or with a directory in front of
// it; "--" also lets a name that looks like an option through.
struct DashCase {
    const char* tag;
    std::vector<std::string> args;
    std::string base;   // the files' name
};

void PrintTo(const DashCase& c, std::ostream* os) { *os << c.args.back(); }

const DashCase DASH_CASES[] = {
    {"DotSlash", {"./-d"}, "-D"}, {"AfterDoubleDash", {"--", "-d"}, "-D"}, {"Help", {"--", "--help"}, "--HELP"}};

class DashBaseName : public ::testing::TestWithParam<DashCase> {};

// Each case a whole run, apart, so that the runs go side by side.
TEST_P(DashBaseName, ABaseNameBeginningWithADashRunsAfterDoubleDashOrAsDotSlash) {
    const DashCase& c = GetParam();
    E2eTempDir dir;
    const std::string run = dir.sub("run");
    ASSERT_TRUE(e2e_write_config(run, 1, 4));
    E2eHostSim host;
    ASSERT_TRUE(host.start(e2e_binary("hostsim"), dir.path(), {"--once"}));

    const E2eResult r = e2e_run(e2e_varnox_spawn(e2e_binary("varnox"), run, c.args, host.pty()), RUN_TIMEOUT_MS);
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.out, "Varnox ( Version 2 )   By : Pelvanor\n");
    const std::string& b = c.base;
    EXPECT_EQ(e2e_list_dir(run), (std::vector<std::string>{b + ".FTR", b + ".INF", b + ".PRT", b + ".SCT",
                                                           "varnox2.cfg"}));
    EXPECT_TRUE(host.wait_exit(10000));
}

INSTANTIATE_TEST_SUITE_P(Options, DashBaseName, ::testing::ValuesIn(DASH_CASES),
                         [](const auto& info) { return std::string(info.param.tag); });

}  // namespace
