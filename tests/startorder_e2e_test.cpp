// A run refused for its arguments is refused before anything outside is touched: no host is
// connected to, no log-in command runs, no transcript or output file is made, whatever the
// wiring asks for.
#include <poll.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/e2e.h"
#include "tests/support/loopback.h"

namespace {

constexpr int RUN_TIMEOUT_MS = 20000;

struct Case {
    const char* what;
    std::vector<std::string> args;
    int status;
    const char* says;   // on standard output for a wrong count, else in the "varnox: " line
};

// Whether a connection reached the server: the kernel completes it in the backlog whether or
// not anyone accepts it, so after the run has ended a look without waiting tells.
bool was_connected_to(const LoopbackServer& server) {
    pollfd p{server.listen_fd(), POLLIN, 0};
    return poll(&p, 1, 0) > 0;
}

}  // namespace

TEST(StartOrder, ARefusedRunConnectsToNothingRunsNoLogInAndCreatesNothing) {
    const std::vector<Case> cases = {
        {"no base name", {}, 1, "Varnox needs to know the data base file name!\n"},
        {"two base names", {"DATA", "MORE"}, 1, "Varnox needs to know the data base file name!\n"},
        {"a base name that is too long", {"ABCDEFGH.XYZW"}, 2, "too long"},
        {"a kept part that is too long", {"ABCDEFGHI"}, 2, "before its extension"},
        {"an output directory that does not exist", {"no/DATA"}, 2, "does not exist"},
    };
    for (const Case& c : cases) {
        for (const char* kind : {"tcp", "telnet"}) {
            SCOPED_TRACE(std::string(c.what) + " over " + kind);
            LoopbackServer server;
            ASSERT_TRUE(server.ok());
            E2eTempDir tmp;
            const std::string dir = tmp.sub("run");
            ASSERT_TRUE(e2e_write_config(dir, 1, 4));
            E2eSpawn spawn = e2e_varnox_spawn(e2e_binary("varnox"), dir, c.args, "/nonexistent");
            spawn.env.push_back(std::string("VARNOX_COM1=") + kind + ":127.0.0.1:" + std::to_string(server.port()));
            spawn.env.push_back("VARNOX_CONNECT=touch " + tmp.path() + "/login-ran");
            spawn.env.push_back("VARNOX_LOG=line.log");

            const E2eResult r = e2e_run(spawn, RUN_TIMEOUT_MS);
            ASSERT_FALSE(r.timed_out);
            EXPECT_EQ(r.exit_status, c.status) << r.err;
            if (c.status == 1) {
                EXPECT_EQ(r.out, c.says);
                EXPECT_EQ(r.err, "");
            } else {
                EXPECT_EQ(r.out, "");
                EXPECT_EQ(r.err.rfind("varnox: ", 0), 0u) << r.err;
                EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
            }
            EXPECT_FALSE(was_connected_to(server)) << "the host was connected to";
            EXPECT_EQ(e2e_list_dir(tmp.path()), std::vector<std::string>{"run"}) << "the log-in command ran";
            EXPECT_EQ(e2e_list_dir(dir), std::vector<std::string>{"varnox2.cfg"}) << "a file was created";
        }
    }
}

TEST(StartOrder, TheTranscriptMayBeNoneOfTheRunsOwnFiles) {
    const std::vector<std::string> names = {"varnox2.cfg", "DATA.SCT", "data.inf", "./DATA.PRT"};
    for (const std::string& name : names) {
        SCOPED_TRACE("VARNOX_LOG=" + name);
        LoopbackServer server;
        ASSERT_TRUE(server.ok());
        E2eTempDir tmp;
        const std::string dir = tmp.sub("run");
        ASSERT_TRUE(e2e_write_config(dir, 1, 4));
        ASSERT_TRUE(e2e_write_file(dir + "/DATA.SCT", "an earlier harvest\r\n"));
        E2eSpawn spawn = e2e_varnox_spawn(e2e_binary("varnox"), dir, {"DATA"}, "/nonexistent");
        spawn.env.push_back("VARNOX_COM1=tcp:127.0.0.1:" + std::to_string(server.port()));
        spawn.env.push_back("VARNOX_LOG=" + name);

        const E2eResult r = e2e_run(spawn, RUN_TIMEOUT_MS);
        ASSERT_FALSE(r.timed_out);
        EXPECT_EQ(r.exit_status, 2) << r.err;
        EXPECT_NE(r.err.find("VARNOX_LOG"), std::string::npos) << r.err;
        EXPECT_FALSE(was_connected_to(server)) << "the host was connected to";
        EXPECT_EQ(e2e_list_dir(dir), (std::vector<std::string>{"DATA.SCT", "varnox2.cfg"}));
        EXPECT_EQ(e2e_read_file(dir + "/varnox2.cfg"), std::string("\x01\x00\x04\x00", 4));
        EXPECT_EQ(e2e_read_file(dir + "/DATA.SCT"), "an earlier harvest\r\n");
    }
}

// What needs nothing outside is told first, and a port's wiring only once the run is to use it:
// a missing output directory before a malformed VARNOX_COM1, a wrong argument count before it
// too, and the malformed value itself once those pass.
TEST(StartOrder, AMalformedWiringIsToldAfterTheBaseNameAndTheArgumentCount) {
    struct Order {
        std::vector<std::string> args;
        int status;
        const char* says;   // in the one "varnox: " line, or on standard output for the count
    };
    const Order orders[] = {
        {{"no/DATA"}, 2, "cannot create NO/DATA.SCT: the directory NO does not exist"},
        {{}, 1, "Varnox needs to know the data base file name!\n"},
        {{"DATA"}, 2, "COM1 has no device: VARNOX_COM1 value \"tcp:127.0.0.1,irq=4\" is malformed"},
    };
    for (const Order& o : orders) {
        SCOPED_TRACE(o.args.empty() ? "no base name" : o.args[0]);
        E2eTempDir tmp;
        const std::string dir = tmp.sub("run");
        ASSERT_TRUE(e2e_write_config(dir, 1, 4));
        const E2eSpawn spawn = e2e_varnox_spawn(e2e_binary("varnox"), dir, o.args, "tcp:127.0.0.1");
        const E2eResult r = e2e_run(spawn, RUN_TIMEOUT_MS);
        ASSERT_FALSE(r.timed_out);
        EXPECT_EQ(r.exit_status, o.status) << r.err;
        if (o.status == 1) {
            EXPECT_EQ(r.out, o.says);
            EXPECT_EQ(r.err, "");
        } else {
            EXPECT_EQ(r.err.rfind("varnox: ", 0), 0u) << r.err;
            EXPECT_NE(r.err.find(o.says), std::string::npos) << r.err;
        }
        EXPECT_EQ(e2e_list_dir(dir), std::vector<std::string>{"varnox2.cfg"});
    }
}
