// The examples the package ships (examples/), run as a user would run them: harvest-all over two
// telnet hosts, each logged in to by chat(8) with examples/login.chat, one of them falling
// silent so that the script's time limit ends its run. Only the site-specific lines of the
// script are replaced: where the host directories are and what COM1 is wired to; the limit is
// set as a user sets it, in the script's environment.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <string>
#include <vector>

#include "tests/support/e2e.h"
#include "tests/support/loopback.h"
#include "tests/support/progress.h"

namespace {

constexpr int SCRIPT_TIMEOUT_MS = 240000;   // two runs, one of them until its limit; sanitizers are slow
// Each run's limit: long enough for alpha's whole harvest (under two seconds, at line rate) and
// for beta to reach the capture its host falls silent in, also under sanitizers; beta's run
// lasts exactly this long.
constexpr const char* TIME_LIMIT = "3s";

std::string replaced(std::string text, const std::string& from, const std::string& to) {
    const size_t at = text.find(from);
    if (at == std::string::npos) return "";
    return text.replace(at, from.size(), to);
}

// A telnet host simulator that asks for the example script's name and password.
struct TelnetHost {
    E2eProcess process;
    std::string wiring;   // telnet:127.0.0.1:PORT
    bool start(const std::string& dir, const std::vector<std::string>& args) {
        std::vector<std::string> all = {"--log", dir + "/hostsim.log", "--login=myname:mypassword"};
        all.insert(all.end(), args.begin(), args.end());
        return e2e_start_host_on(process, e2e_binary("hostsim"), "telnet", all, &wiring);
    }
};

// Where the examples name chat(8): by its full path, so that they work under cron's PATH.
constexpr const char* CHAT = "/usr/sbin/chat";
// cron's PATH, on which chat is not.
constexpr const char* CRON_PATH = "/usr/bin:/bin";

TEST(Examples, HarvestAllLogsInWithTheChatScriptKeepsEachStatusAndLimitsASilentHost) {
    if (e2e_find_program({CHAT}).empty()) GTEST_SKIP() << CHAT << " is not installed (Debian package ppp)";
    const std::string examples = std::string(VARNOX_SOURCE_DIR) + "/examples";
    const auto script = e2e_read_file(examples + "/harvest-all");
    const auto chat = e2e_read_file(examples + "/login.chat");
    ASSERT_TRUE(script && chat);
    ASSERT_NE(chat->find("Password: mypassword\n"), std::string::npos) << "the placeholder the host expects";

    E2eTempDir dir;
    const std::string root = dir.path() + "/harvest";
    ASSERT_EQ(mkdir(root.c_str(), 0700), 0);
    TelnetHost alpha, beta;
    const std::string expect = dir.sub("expect");
    ASSERT_TRUE(alpha.start(dir.sub("alpha-host"), {"--once", "--expect", expect, "DATA"}));
    ASSERT_TRUE(beta.start(dir.sub("beta-host"), {"--stall-in", "port"}));   // silent half-way
    for (const auto& [name, host] : {std::pair<std::string, TelnetHost*>{"alpha", &alpha}, {"beta", &beta}}) {
        const std::string at = root + "/" + name;
        ASSERT_EQ(mkdir(at.c_str(), 0700), 0);
        ASSERT_TRUE(e2e_write_config(at, 1, 4));
        ASSERT_TRUE(e2e_write_file(at + "/login.chat", *chat));
        ASSERT_EQ(chmod((at + "/login.chat").c_str(), 0600), 0);
        ASSERT_TRUE(e2e_write_file(at + "/wiring", host->wiring + ",irq=4"));
    }

    std::string site = replaced(*script, "cd \"/srv/harvest/$host\"", "cd \"" + root + "/$host\"");
    site = replaced(site, "VARNOX_COM1=\"telnet:$host.example.net,irq=4\"", "VARNOX_COM1=\"$(cat wiring)\"");
    ASSERT_FALSE(site.empty()) << "harvest-all no longer has the lines this test replaces";
    ASSERT_TRUE(e2e_write_file(dir.path() + "/harvest-all", site));

    E2eSpawn spawn;
    spawn.argv = {"/bin/sh", dir.path() + "/harvest-all"};
    // As cron runs it: its PATH, with varnox where the package puts it (here, the build's).
    spawn.env = {std::string("PATH=") + VARNOX_BINARY_DIR + ":" + CRON_PATH,
                 std::string("HARVEST_TIME_LIMIT=") + TIME_LIMIT};
    const E2eResult r = e2e_run(spawn, SCRIPT_TIMEOUT_MS);
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_status, 0) << r.err;

    // alpha: logged in, harvested, each capture's end and the banner logged, then its status.
    const std::string alpha_log = e2e_read_file(root + "/alpha/harvest.log").value_or("");
    const E2eStandardError a = e2e_split_capture_ends(alpha_log);
    ASSERT_EQ(a.captures.size(), 4u) << alpha_log;
    for (size_t i = 0; i < 4; ++i) {
        const std::string name = std::string("DATA") + E2E_EXTENSIONS[i];
        const auto want = e2e_read_file(expect + "/" + name);
        ASSERT_TRUE(want.has_value());
        EXPECT_EQ(e2e_read_file(root + "/alpha/" + name), want) << name;
        EXPECT_EQ(a.captures[i].name, name);
        EXPECT_EQ(a.captures[i].bytes, static_cast<long>(want->size())) << name;
    }
    EXPECT_EQ(a.rest.find("Varnox ( Version 2 )   By : Pelvanor\n"), 0u) << alpha_log;
    EXPECT_NE(a.rest.find(" alpha exit 0 (complete)\n"), std::string::npos) << alpha_log;
    EXPECT_TRUE(alpha.process.wait(10000));
    EXPECT_NE(alpha.process.out().find("login: ok\n"), std::string::npos);

    // beta: the sector capture logged, then stopped by the limit (SIGTERM) in the port capture.
    const std::string beta_log = e2e_read_file(root + "/beta/harvest.log").value_or("");
    const E2eStandardError b = e2e_split_capture_ends(beta_log);
    ASSERT_EQ(b.captures.size(), 1u) << beta_log;
    EXPECT_EQ(b.captures[0].name, "DATA.SCT");
    EXPECT_NE(b.rest.find("varnox: stopped by signal 15 (SIGTERM) in the port capture; DATA.PRT holds "),
              std::string::npos)
        << beta_log;
    EXPECT_NE(b.rest.find(" beta exit 124 (timed out)\n"), std::string::npos) << beta_log;
    EXPECT_EQ(b.rest.find("Varnox ( Version 2 )"), std::string::npos) << "no banner for a run cut short";
    // Each night's transcript is kept beside the files.
    for (const char* name : {"alpha", "beta"}) {
        bool transcript = false;
        for (const std::string& file : e2e_list_dir(root + "/" + name))
            transcript = transcript || (file.rfind("line-", 0) == 0 && file.size() > 9);
        EXPECT_TRUE(transcript) << name;
    }
    beta.process.send_signal(SIGTERM);
    EXPECT_TRUE(beta.process.wait(10000));
}

// The mistake the examples avoid: chat by its name alone under cron's PATH. The shell cannot
// find it; the run says where it is instead of only giving the shell's status.
TEST(Examples, AChatNamedWithoutItsPathUnderCronsPathIsNamedByItsFullPath) {
    if (e2e_find_program({CHAT}).empty()) GTEST_SKIP() << CHAT << " is not installed (Debian package ppp)";
    if (!e2e_find_program({"/usr/bin/chat", "/bin/chat"}).empty()) GTEST_SKIP() << "chat is on cron's PATH here";
    LoopbackServer server;
    ASSERT_TRUE(server.ok());
    E2eTempDir dir;
    const std::string run = dir.sub("run");
    ASSERT_TRUE(e2e_write_config(run, 1, 4));
    E2eSpawn spawn =
        e2e_varnox_spawn(e2e_binary("varnox"), run, {"DATA"}, "tcp:127.0.0.1:" + std::to_string(server.port()));
    spawn.env.push_back("VARNOX_CONNECT=chat -f x");
    spawn.env.push_back(std::string("PATH=") + CRON_PATH);
    const E2eResult r = e2e_run(spawn, 20000);
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_status, 2) << r.err;
    EXPECT_EQ(r.out, "");
    // The shell's own complaint comes first (the command's standard error is Varnox's), then
    // Varnox's one line, with the hint.
    const size_t at = r.err.find("varnox: ");
    ASSERT_NE(at, std::string::npos) << r.err;
    const std::string said = r.err.substr(at);
    EXPECT_EQ(said.rfind("varnox: the log-in command (VARNOX_CONNECT) failed on COM1 (exit status 127): \"chat\" was "
                         "not found on PATH (/usr/bin:/bin); there is /usr/sbin/chat: give its full path", 0),
              0u)
        << said;
    EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
}

}  // namespace
