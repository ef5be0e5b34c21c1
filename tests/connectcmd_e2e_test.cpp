// The log-in command on a real pty bridged to a network line: chat(8) logs in to the host
// simulator over telnet and the same connection goes on; a chat script that fails gives its
// status; the command sees a terminal, its standard error is ours, signals give 128 + N.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "pc/linux/connectcmd.h"
#include "pc/linux/netline.h"
#include "tests/support/e2e.h"
#include "tests/support/loopback.h"
#include "tools/hostscript.h"

namespace {

const std::string SECRET = "C\xB3\xE7\x91\xDA\xA5\xF2";

bool have_chat() { return access("/usr/sbin/chat", X_OK) == 0 || access("/usr/bin/chat", X_OK) == 0; }

struct NetHost {
    E2eProcess process;
    uint16_t port = 0;
    bool start(const std::vector<std::string>& args) {
        E2eSpawn spawn;
        spawn.argv = {e2e_binary("hostsim"), "--baud=921600"};
        spawn.argv.insert(spawn.argv.end(), args.begin(), args.end());
        if (!process.start(spawn) || !process.wait_for_output("\n", 10000)) return false;
        port = uint16_t(std::stoi(process.out().substr(process.out().find(": ") + 2)));
        return true;
    }
};

NetWiring wiring(bool telnet, uint16_t port) { return loopback_wiring(telnet, port); }

// Runs the command with our standard error going to a file; the file's text in *err.
ConnectResult run_capturing_stderr(Line& line, const std::string& command, const std::string& path, std::string* err) {
    const int file = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int saved = dup(STDERR_FILENO);
    dup2(file, STDERR_FILENO);
    ConnectResult r = connectcmd_run(line, command);
    dup2(saved, STDERR_FILENO);
    close(saved);
    close(file);
    *err = e2e_read_file(path).value_or("");
    return r;
}

std::string chat_script(const std::string& word) {
    return "TIMEOUT 5\nABORT \"Login incorrect\"\nName: guest\nPassword: " + word + "\n\"Help)?\" \\c\n";
}

TEST(ConnectCommand, AChatScriptLogsInHeadlessAndTheConnectionGoesOn) {
    if (!have_chat()) GTEST_SKIP() << "chat(8) is not installed (Debian package ppp)";
    E2eTempDir dir;
    NetHost host;
    ASSERT_TRUE(host.start({"--telnet=0", "--login=guest:pw", "--once"}));
    ASSERT_TRUE(e2e_write_file(dir.path() + "/login.chat", chat_script("pw")));
    NetLine line(wiring(true, host.port));
    std::string problem;
    ASSERT_TRUE(line.open(&problem)) << problem;
    ConnectResult r = connectcmd_run(line, "chat -f " + dir.path() + "/login.chat");
    ASSERT_TRUE(r.ran) << r.problem;
    EXPECT_EQ(r.status, 0);
    EXPECT_LE(r.unread.size(), 1u) << r.unread;   // at most the prompt's trailing space
    // The program's turn on the same connection: the host is at its command prompt.
    for (unsigned char c : SECRET) line.transmit(c);
    const HostScript script = hostscript_build(120);
    const HostAnswer& tools = hostscript_find(script, HostMode::command, 'C')->answer;
    std::string want = std::string(" ").substr(0, 1 - r.unread.size()) + hostscript_wire(tools, 0, 3);
    std::string got;
    for (int i = 0; i < 500 && got.size() < want.size(); ++i) {
        uint8_t buffer[256];
        got.append(reinterpret_cast<char*>(buffer), line.receive(buffer, std::min(sizeof buffer, want.size() - got.size())));
        if (got.size() < want.size()) usleep(10000);
    }
    EXPECT_EQ(got, want);
    line.modem_control(true, true);
    line.modem_control(false, true);
    ASSERT_TRUE(host.process.wait(5000));
    EXPECT_NE(host.process.out().find("login: ok\nstage: enter\n"), std::string::npos) << host.process.out();
}

TEST(ConnectCommand, AChatScriptThatFailsGivesItsStatus) {
    if (!have_chat()) GTEST_SKIP() << "chat(8) is not installed (Debian package ppp)";
    E2eTempDir dir;
    NetHost host;
    ASSERT_TRUE(host.start({"--tcp=0", "--login=guest:pw", "--once"}));
    ASSERT_TRUE(e2e_write_file(dir.path() + "/login.chat", chat_script("wrong")));
    NetLine line(wiring(false, host.port));
    std::string problem;
    ASSERT_TRUE(line.open(&problem)) << problem;
    ConnectResult r = connectcmd_run(line, "chat -f " + dir.path() + "/login.chat");
    ASSERT_TRUE(r.ran) << r.problem;
    EXPECT_EQ(r.status, 4);   // chat: the ABORT string came
    line.modem_control(true, true);
    line.modem_control(false, true);
    ASSERT_TRUE(host.process.wait(5000));
    EXPECT_NE(host.process.out().find("login: refused\n"), std::string::npos);
}

TEST(ConnectCommand, TheCommandTalksOnATerminalWithOurStandardError) {
    E2eTempDir dir;
    LoopbackServer server;
    NetLine line(wiring(false, server.port()));
    std::string problem;
    ASSERT_TRUE(line.open(&problem)) << problem;
    ASSERT_TRUE(server.accept_one());
    ASSERT_TRUE(server.send(std::string("ok\xFF\n") + "rest"));
    std::string err;
    ConnectResult r = run_capturing_stderr(
        line,
        "test -t 0 && test -t 1 && echo on-a-terminal >&2; printf 'AT\\r'; "
        "IFS= read -r answer; printf '%s' \"$answer\" | od -An -tx1 >&2; exit 7",
        dir.path() + "/err", &err);
    ASSERT_TRUE(r.ran) << r.problem;
    EXPECT_EQ(r.status, 7);
    EXPECT_EQ(server.read_exactly(3), "AT\r");
    EXPECT_NE(err.find("on-a-terminal"), std::string::npos) << err;
    EXPECT_NE(err.find("6f 6b ff"), std::string::npos) << err;   // the line's bytes, every value intact
    // What the command never read stays ours.
    EXPECT_EQ(r.unread, "rest");

    ConnectResult killed = connectcmd_run(line, "kill -TERM $$");
    EXPECT_EQ(killed.status, 128 + 15);
    ConnectResult missing = run_capturing_stderr(line, "no-such-command-here", dir.path() + "/err", &err);
    EXPECT_EQ(missing.status, 127);
    EXPECT_NE(err.find("no-such-command-here"), std::string::npos) << err;
}

}  // namespace
