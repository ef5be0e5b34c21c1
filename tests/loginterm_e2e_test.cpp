// The log-in terminal in a real terminal (tmux), driven by tools/loginterm against the host
// simulator over telnet: the host's log-in prompt is seen, name and word typed, the hot key
// hands the same connection on, the terminal is put back; Ctrl-C and a host that hangs up end
// it with their results. Host bytes and keys are turned as a terminal program turns them. A
// terminal that does not read holds the host back, and Ctrl-C or a stop signal still end it.
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "pc/linux/login/loginterm.h"
#include "tests/support/e2e.h"
#include "tests/support/loopback.h"
#include "tests/support/terminal.h"

namespace {


// A shell in tmux that notes the terminal's settings, runs loginterm and notes them again.
struct Session {
    E2eTempDir dir;
    std::unique_ptr<TmuxServer> tmux;
    void start(const std::string& wiring, const std::string& extra = "") {
        const std::string d = dir.path();
        e2e_write_file(d + "/run.sh", "stty -g > " + d + "/before\n" + e2e_binary("loginterm") + " --log " + d +
                                          "/line.log " + extra + " " + wiring + " > " + d + "/out 2>&1\necho $? > " +
                                          d + "/rc.tmp\nstty -g > " + d + "/after\nmv " + d + "/rc.tmp " + d +
                                          "/rc\nsleep 60\n");
        tmux = std::make_unique<TmuxServer>("varnox-login", "t", 80, 24, "sh " + d + "/run.sh");
    }
    std::string screen() const { return tmux->text("t"); }
    bool shows(const std::string& text, int timeout_ms = 10000) const {
        return e2e_eventually([&] { return screen().find(text) != std::string::npos; }, timeout_ms);
    }
    // Waits for loginterm's end; its exit status.
    int exit_status() const {
        if (!e2e_eventually([&] { return e2e_read_file(dir.path() + "/rc").has_value(); })) return -1;
        return std::stoi(*e2e_read_file(dir.path() + "/rc"));
    }
    std::string file(const std::string& name) const { return e2e_read_file(dir.path() + "/" + name).value_or(""); }
};

std::string last_row(const std::string& screen) {
    std::string s = screen;
    while (!s.empty() && s.back() == '\n') s.pop_back();
    return s.substr(s.rfind('\n') + 1);
}

TEST(LoginTerminal, LogsInByHandAndHandsTheSameConnectionOn) {
    E2eProcess host;
    E2eSpawn spawn;
    spawn.argv = {e2e_binary("hostsim"), "--telnet=0", "--login=guest:pw", "--once", "--baud=921600"};
    ASSERT_TRUE(host.start(spawn));
    ASSERT_TRUE(host.wait_for_output("\n", 10000));
    const std::string port = host.out().substr(8, host.out().find('\n') - 8);

    Session s;
    s.start("telnet:127.0.0.1:" + port, "--send \"C\\xB3\\xE7\\x91\\xDA\\xA5\\xF2\"");
    ASSERT_TRUE(s.tmux->ready());
    ASSERT_TRUE(s.shows("Name:")) << s.screen();
    EXPECT_EQ(last_row(s.screen()).rfind("Log in to the host's command prompt, then press Ctrl-] to harvest", 0), 0u)
        << s.screen();
    s.tmux->keys("t", "guest Enter");
    ASSERT_TRUE(s.shows("Password:")) << s.screen();
    s.tmux->keys("t", "pw Enter");
    ASSERT_TRUE(s.shows("Command (?=Help)?")) << s.screen();
    EXPECT_EQ(s.screen().find("pw"), std::string::npos);   // the host does not echo the word
    s.tmux->keys("t", "C-]");
    EXPECT_EQ(s.exit_status(), 0) << s.file("out");
    const std::string out = s.file("out");
    EXPECT_EQ(out.rfind("result: go on\n", 0), 0u) << out;
    EXPECT_NE(out.find("Tools menu open"), std::string::npos) << out;   // the program's turn, same connection
    EXPECT_EQ(s.file("before"), s.file("after"));
    EXPECT_FALSE(s.file("before").empty());
    EXPECT_TRUE(e2e_eventually([&] { return s.screen().find("Welcome") == std::string::npos; })) << s.screen();
    const std::string log = s.file("line.log");
    EXPECT_NE(log.find("> guest\\r\n"), std::string::npos) << log;
    EXPECT_NE(log.find("> pw\\r\n"), std::string::npos) << log;
    EXPECT_NE(log.find("> C\\xB3\\xE7\\x91\\xDA\\xA5\\xF2\n"), std::string::npos) << log;
    EXPECT_TRUE(host.wait(5000));
    EXPECT_NE(host.out().find("login: ok\nstage: enter\n"), std::string::npos) << host.out();
}

TEST(LoginTerminal, CtrlCStopsAndAHostThatHangsUpIsLost) {
    LoopbackServer server;
    {
        Session s;
        s.start("tcp:127.0.0.1:" + std::to_string(server.port()));
        ASSERT_TRUE(server.accept_one());
        ASSERT_TRUE(server.send("\x1b[1;33mhello \xB0\xDB\r\n"));
        ASSERT_TRUE(s.shows("hello ░█")) << s.screen();
        s.tmux->keys("t", "x C-c");
        EXPECT_EQ(s.exit_status(), 130);
        EXPECT_EQ(s.file("out"), "result: stopped\n");
        EXPECT_EQ(server.read_for(100), "x");
        EXPECT_EQ(s.file("before"), s.file("after"));
    }
    {
        Session s;
        s.start("tcp:127.0.0.1:" + std::to_string(server.port()));
        ASSERT_TRUE(server.accept_one());
        ASSERT_TRUE(server.send("bye\r\n"));
        ASSERT_TRUE(s.shows("bye")) << s.screen();
        server.close_connection();
        EXPECT_EQ(s.exit_status(), 3);
        EXPECT_EQ(s.file("out"), "result: lost\n");
        EXPECT_EQ(s.file("before"), s.file("after"));
    }
}

TEST(LoginTerminal, ShowsHostBytesAsATerminalProgramDoes) {
    const struct {
        std::string in, shown;
    } cases[] = {
        {"plain\r\n\t\x07\x08", "plain\r\n\t\x07\x08"},
        {"\xC9\xCD\xBB \xB0\xB1\xB2 \x80\xFF", "╔═╗ ░▒▓ Ç\u00A0"},
        {"\x1b[1;31mred\x1b[0m \x1b[10;5H", "\x1b[1;31mred\x1b[0m \x1b[10;5H"},
        {std::string("a\0b\x7F", 4), "ab"},
        {"\x1b" "7\x1b" "8", "\x1b" "7\x1b" "8"},
    };
    for (const auto& c : cases) {
        int escape = 0;
        EXPECT_EQ(loginterm_render(reinterpret_cast<const unsigned char*>(c.in.data()), c.in.size(), &escape), c.shown);
        EXPECT_EQ(escape, 0);
    }
    // An escape sequence split between reads stays whole; its bytes are never turned.
    int escape = 0;
    std::string shown = loginterm_render(reinterpret_cast<const unsigned char*>("x\x1b["), 3, &escape);
    shown += loginterm_render(reinterpret_cast<const unsigned char*>("1;3"), 3, &escape);
    shown += loginterm_render(reinterpret_cast<const unsigned char*>("3m\xB0"), 3, &escape);
    EXPECT_EQ(shown, "x\x1b[1;33m░");

    // Keys: ASCII as typed, other characters as their code page 437 byte, split or not.
    std::string partial;
    const std::string typed = "ab\r\x1b[A é░€";
    std::string sent;
    for (char k : typed) sent += loginterm_keys(reinterpret_cast<const unsigned char*>(&k), 1, &partial);
    EXPECT_EQ(sent, "ab\r\x1b[A \x82\xB0");   // € has no byte
    EXPECT_TRUE(partial.empty());
}

TEST(LoginTerminal, ATerminalThatDoesNotReadHoldsTheHostBackAndCtrlCOrASignalStillEndIt) {
    const struct {
        const char* name;
        int signal_number;   // 0: Ctrl-C typed
        int status;
        const char* out;
    } cases[] = {
        {"SIGTERM", SIGTERM, 143, "result: stopped by signal 15\n"},
        {"Ctrl-C", 0, 130, "result: stopped\n"},
    };
    LoopbackServer server;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A terminal nobody reads: a pty whose master the test only writes keys to.
        int master = -1, slave = -1;
        ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
        termios before{}, after{};
        ASSERT_EQ(tcgetattr(slave, &before), 0);
        E2eProcess loginterm;
        E2eSpawn spawn;
        spawn.argv = {"/bin/sh", "-c",
                      "exec " + e2e_binary("loginterm") + " tcp:127.0.0.1:" + std::to_string(server.port()) + " <>" +
                          ttyname(slave)};
        ASSERT_TRUE(loginterm.start(spawn));
        ASSERT_TRUE(server.accept_one(20000));
        ASSERT_TRUE(e2e_eventually([&] {
            int n = 0;
            return ioctl(master, FIONREAD, &n) == 0 && n > 0;   // the screen has been set up
        }));
        // The host sends far more than the terminal and every buffer on the way hold, until it
        // is held back.
        const int small = 65536;
        ASSERT_EQ(setsockopt(server.fd(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
        constexpr size_t FAR_MORE = 64u << 20;
        const std::string chunk(65536, 'h');
        size_t sent = 0;
        while (sent < FAR_MORE) {
            const ssize_t n = send(server.fd(), chunk.data(), chunk.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n > 0) {
                sent += size_t(n);
                continue;
            }
            pollfd p{server.fd(), POLLOUT, 0};
            if (poll(&p, 1, 500) <= 0) break;   // nothing taken for a while: held back
        }
        EXPECT_LT(sent, FAR_MORE) << "the host was never held back";
        if (c.signal_number != 0) {
            loginterm.send_signal(c.signal_number);
        } else {
            ASSERT_EQ(write(master, "\x03", 1), 1);
        }
        ASSERT_TRUE(loginterm.wait(10000)) << "still running";
        EXPECT_EQ(loginterm.exit_status(), c.status) << loginterm.err();
        EXPECT_EQ(loginterm.out(), c.out);
        ASSERT_EQ(tcgetattr(slave, &after), 0);
        EXPECT_EQ(after.c_lflag, before.c_lflag);
        EXPECT_EQ(after.c_iflag, before.c_iflag);
        EXPECT_EQ(after.c_oflag, before.c_oflag);
        close(master);
        close(slave);
    }
}

}  // namespace
