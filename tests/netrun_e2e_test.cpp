// Whole runs of the real varnox with COM1 wired to the host simulator on a loopback port: over
// TCP and telnet a run writes the files and sends the bytes it does over a pty, and its
// transcript holds exactly what crossed the line; connections that cannot be made or are lost;
// the log-in terminal in a real terminal (tmux); a chat(8) script logging in headless.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/conversation.h"
#include "tests/support/e2e.h"
#include "tests/support/loopback.h"
#include "tests/support/progress.h"
#include "tests/support/terminal.h"
#include "tests/support/transcriptread.h"
#include "tools/hostscript.h"
#include "tools/hostsim.h"

namespace {


constexpr int RUN_TIMEOUT_MS = 120000;   // a run takes about two seconds; sanitizer builds are slower
const char BANNER_LINE[] = "Varnox ( Version 2 )   By : Pelvanor\n";

// The host simulator on a pty, a raw TCP port or a telnet port; `wiring` is COM1's value for it.
struct Host {
    E2eProcess process;
    std::string wiring;
    std::string log;
    bool start(const std::string& kind, const std::string& dir, const std::vector<std::string>& args) {
        log = dir + "/hostsim.log";
        std::vector<std::string> all = {"--log", log};
        all.insert(all.end(), args.begin(), args.end());
        return e2e_start_host_on(process, e2e_binary("hostsim"), kind, all, &wiring);
    }
    std::string received() const { return e2e_read_file(log).value_or(""); }
};

using Transcript = TranscriptRead;

Transcript read_transcript(const std::string& text) { return transcript_read(text); }

// Replays the transcript's sent bytes into the host's own conversation machine: what the host
// says in answer, in order, must be exactly what the transcript says was received, and no
// received byte may come before the sent byte it answers. The program reads the answer to its
// last command up to the prompt's second '?' and then gives the line back: what the host says
// after that mark (the prompt's trailing space) may reach the line only after the run has let
// go of it, and is then rightly not in the transcript. Everything before it must be.
void expect_transcript_is_the_conversation(const HostScript& script, const Transcript& t) {
    HostMachine host(script, HostStage::none);
    std::string said, received;
    for (const auto& [direction, bytes] : t.runs) {
        if (direction == '>') {
            for (unsigned char c : bytes) {
                host.receive(c);
                said += host.take_output(size_t(1) << 20);
            }
        } else {
            received += bytes;
            ASSERT_EQ(said.compare(0, received.size(), received), 0)
                << "received before it was asked for, at byte " << received.size() << "\nhost said:\n"
                << testing::PrintToString(said) << "\nreceived:\n" << testing::PrintToString(received);
        }
    }
    const size_t waited_for = said.rfind('?') + 1;
    ASSERT_GT(waited_for, 0u);
    EXPECT_GE(received.size(), waited_for) << "the transcript ends before the last byte the program waited for";
    EXPECT_LE(received.size(), said.size());
}

std::vector<std::string> with_config(std::vector<std::string> names) {
    names.push_back("varnox2.cfg");
    std::sort(names.begin(), names.end());
    return names;
}

// The three runs go side by side, each with a host of its own; each is then checked in turn.
TEST(NetworkRun, OverTcpAndTelnetTheSameFilesAndBytesAsOverAPtyAndAnExactTranscript) {
    const HostScript script = hostscript_build(120);
    struct Medium {
        std::string kind;
        E2eTempDir dir;
        std::string run = dir.sub("run"), expect = dir.sub("expect");
        Host host;
        E2eProcess varnox;
    };
    std::vector<std::unique_ptr<Medium>> media;
    for (const std::string kind : {"pty", "tcp", "telnet"}) {
        SCOPED_TRACE(kind);
        Medium& m = *media.emplace_back(std::make_unique<Medium>());
        m.kind = kind;
        ASSERT_TRUE(m.host.start(kind, m.dir.path(), {"--once", "--expect", m.expect, "DATA"}));
        ASSERT_TRUE(e2e_write_config(m.run, 1, 4));
        E2eSpawn spawn = e2e_varnox_spawn(e2e_binary("varnox"), m.run, {"data"}, m.host.wiring);
        spawn.env.push_back("VARNOX_LOG=" + m.dir.path() + "/line.log");
        ASSERT_TRUE(m.varnox.start(spawn));
    }
    for (const std::unique_ptr<Medium>& medium : media) {
        Medium& m = *medium;
        SCOPED_TRACE(m.kind);
        ASSERT_TRUE(m.varnox.wait(RUN_TIMEOUT_MS)) << "host received so far: " << m.host.received().size() << " bytes";
        EXPECT_EQ(m.varnox.exit_status(), 0) << m.varnox.err();
        EXPECT_EQ(m.varnox.out(), BANNER_LINE);
        const E2eStandardError err = e2e_split_capture_ends(m.varnox.err());
        EXPECT_EQ(err.rest, "");
        EXPECT_EQ(err.captures.size(), 4u) << m.varnox.err();   // one line as each capture ends
        // Negotiation on connect and commands inside the host's data never reach a capture.
        e2e_expect_files(m.run, m.expect, "DATA");
        EXPECT_EQ(e2e_list_dir(m.run), with_config({"DATA.FTR", "DATA.INF", "DATA.PRT", "DATA.SCT"}));
        ASSERT_TRUE(m.host.process.wait(10000));
        // The mode-entry sequence, all high bytes, arrives as it was sent.
        EXPECT_EQ(m.host.received(), conversation_sent(script));

        const Transcript t = read_transcript(e2e_read_file(m.dir.path() + "/line.log").value_or(""));
        EXPECT_EQ(t.of('>'), conversation_sent(script));
        expect_transcript_is_the_conversation(script, t);
        // The host's data byte 0xFF came through the telnet stream as data, and left it whole.
        EXPECT_NE(t.of('<').find('\xFF'), std::string::npos);
        ASSERT_FALSE(t.remarks.empty());
        EXPECT_NE(std::find(t.remarks.begin(), t.remarks.end(), "line opened (COM1 " + m.host.wiring + ")"),
                  t.remarks.end());
    }
}

TEST(NetworkRun, ConnectionsThatCannotBeMadeOrThatTheHostCloses) {
    struct Case {
        const char* name;
        std::string wiring;             // empty: the host simulator, hanging up in the sector report
        int status;
        std::vector<std::string> said;  // in the one "varnox: " line
    };
    const uint16_t unused = loopback_unused_port();
    const Case cases[] = {
        {"refused", "tcp:127.0.0.1:" + std::to_string(unused), 2,
         {"COM1 is wired to a host that cannot be reached (cannot connect to 127.0.0.1 port " + std::to_string(unused) +
          ": Connection refused)"}},
        {"unknown host", "telnet:no-such-host.invalid", 2,
         {"COM1 is wired to a host that cannot be reached (cannot connect to no-such-host.invalid port 23: "}},
        {"malformed", "tcp:127.0.0.1", 2, {"VARNOX_COM1 value \"tcp:127.0.0.1,irq=4\" is malformed"}},
        {"closed mid-run", "", 3, {"the line was lost", "in the sector capture; DATA.SCT holds "}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        E2eTempDir dir;
        const std::string run = dir.sub("run"), expect = dir.sub("expect");
        Host host;
        std::string wiring = c.wiring;
        if (wiring.empty()) {
            ASSERT_TRUE(host.start("telnet", dir.path(), {"--hangup-in", "sector", "--expect", expect, "DATA"}));
            wiring = host.wiring;
        }
        ASSERT_TRUE(e2e_write_config(run, 1, 4));
        E2eSpawn spawn = e2e_varnox_spawn(e2e_binary("varnox"), run, {"data"}, wiring);
        spawn.env.push_back("VARNOX_LOG=" + dir.path() + "/line.log");
        const E2eResult r = e2e_run(spawn, RUN_TIMEOUT_MS);
        ASSERT_FALSE(r.timed_out);
        EXPECT_EQ(r.exit_status, c.status) << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err.rfind("varnox: ", 0), 0u) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        for (const std::string& s : c.said) EXPECT_NE(r.err.find(s), std::string::npos) << r.err;
        const std::string log = e2e_read_file(dir.path() + "/line.log").value_or("");
        if (c.status == 2) {
            EXPECT_EQ(e2e_list_dir(run), with_config({}));   // nothing else touched
            // The one file such a run writes: the transcript, saying why there was no line; a
            // malformed wiring is refused before any line is tried.
            if (std::string(c.name) == "malformed") EXPECT_EQ(log, "");
            else EXPECT_NE(log.find("\n# line not opened (COM1 "), std::string::npos) << log;
            continue;
        }
        // Every byte received before the host closed is in the file that was being written.
        const auto kept = e2e_read_file(run + "/DATA.SCT");
        ASSERT_TRUE(kept.has_value());
        EXPECT_FALSE(kept->empty());
        EXPECT_EQ(kept, e2e_read_file(expect + "/DATA.SCT"));
        EXPECT_NE(log.find("\n# lost: the far end closed the line\n"), std::string::npos) << log;
    }
}

// Whether a socket of this machine is sending its SYN to 127.0.0.1:`port` and waits for the
// answer (TCP state SYN_SENT in /proc/net/tcp).
bool connecting_to(uint16_t port) {
    char wanted[16];
    std::snprintf(wanted, sizeof wanted, "0100007F:%04X", port);
    const std::string table = e2e_read_file("/proc/net/tcp").value_or("");
    for (size_t at = table.find('\n'); at != std::string::npos && at + 1 < table.size(); at = table.find('\n', at + 1)) {
        char local[64], remote[64], state[8];
        if (std::sscanf(table.c_str() + at + 1, " %*[^:]: %63s %63s %7s", local, remote, state) == 3 &&
            std::strcmp(remote, wanted) == 0 && std::strcmp(state, "02") == 0)
            return true;
    }
    return false;
}

TEST(NetworkRun, AStopSignalWhileConnectingEndsTheRunAsAStop) {
    // A listener whose queue is full drops every new SYN: the connection is neither made nor
    // refused, and only the connect time-out would end the wait.
    FullListener full;
    ASSERT_TRUE(full.ok());
    ASSERT_FALSE(connecting_to(full.port()));
    const struct {
        const char* name;
        const char* connect;   // VARNOX_CONNECT: the connection is made for the log-in command
        int signal_number;
        const char* says;
    } cases[] = {
        {"taking the port over", nullptr, SIGTERM, "stopped by signal 15 (SIGTERM) "},
        {"for the log-in command", "true", SIGINT, "stopped by signal 2 (SIGINT) "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        E2eTempDir dir;
        const std::string run = dir.sub("run");
        ASSERT_TRUE(e2e_write_config(run, 1, 4));
        E2eSpawn spawn = e2e_varnox_spawn(e2e_binary("varnox"), run, {"data"}, "tcp:127.0.0.1:" + std::to_string(full.port()));
        if (c.connect) spawn.env.push_back(std::string("VARNOX_CONNECT=") + c.connect);
        E2eProcess varnox;
        ASSERT_TRUE(varnox.start(spawn));
        ASSERT_TRUE(e2e_eventually([&] { return connecting_to(full.port()) || varnox.wait(0); }, 10000));
        ASSERT_FALSE(varnox.exited()) << varnox.err();
        varnox.send_signal(c.signal_number);
        // Without the stop the run would end only at the connect time-out, with "no answer".
        ASSERT_TRUE(varnox.wait(10000));
        EXPECT_EQ(varnox.exit_status(), 128 + c.signal_number) << varnox.err();
        EXPECT_EQ(varnox.err().rfind(std::string("varnox: ") + c.says, 0), 0u) << varnox.err();
        EXPECT_EQ(std::count(varnox.err().begin(), varnox.err().end(), '\n'), 1) << varnox.err();
        EXPECT_EQ(e2e_list_dir(run), with_config({}));
        EXPECT_TRUE(e2e_eventually([&] { return !connecting_to(full.port()); }, 5000));
    }
}

TEST(NetworkRun, ATranscriptThatCannotBeMadeEndsTheRunBeforeTheLineIsTouched) {
    E2eTempDir dir;
    const std::string run = dir.sub("run");
    LoopbackServer server;
    ASSERT_TRUE(e2e_write_config(run, 1, 4));
    E2eSpawn spawn = e2e_varnox_spawn(e2e_binary("varnox"), run, {"data"}, "tcp:127.0.0.1:" + std::to_string(server.port()));
    spawn.env.push_back("VARNOX_LOG=" + dir.path() + "/no/such/dir/line.log");
    const E2eResult r = e2e_run(spawn, RUN_TIMEOUT_MS);
    EXPECT_EQ(r.exit_status, 2);
    EXPECT_EQ(r.err, "varnox: VARNOX_LOG cannot be made: " + dir.path() + "/no/such/dir/line.log: No such file or directory\n");
    EXPECT_FALSE(server.accept_one(200)) << "no connection was made";
    EXPECT_EQ(e2e_list_dir(run), with_config({}));
}

// ---- Logging in before the harvest ---------------------------------------------------------------

TEST(NetworkLogIn, AChatScriptLogsInHeadlessAndOneThatFailsEndsTheRun) {
    if (e2e_chat_path().empty()) GTEST_SKIP() << "chat(8) is not installed (Debian package ppp)";
    const HostScript script = hostscript_build(120);
    for (const std::string word : {"pw", "wrong"}) {
        SCOPED_TRACE(word);
        E2eTempDir dir;
        const std::string run = dir.sub("run"), expect = dir.sub("expect");
        Host host;
        ASSERT_TRUE(host.start("telnet", dir.path(), {"--login=guest:pw", "--once", "--expect", expect, "DATA"}));
        ASSERT_TRUE(e2e_write_file(dir.path() + "/login.chat", "TIMEOUT 5\nABORT \"Login incorrect\"\nName: guest\n"
                                                               "Password: " + word + "\n\"Help)?\" \\c\n"));
        ASSERT_TRUE(e2e_write_config(run, 1, 4));
        E2eSpawn spawn = e2e_varnox_spawn(e2e_binary("varnox"), run, {"data"}, host.wiring);
        spawn.env.push_back("VARNOX_CONNECT=" + e2e_chat_path() + " -f " + dir.path() + "/login.chat");
        spawn.env.push_back("VARNOX_LOG=" + dir.path() + "/line.log");
        const E2eResult r = e2e_run(spawn, RUN_TIMEOUT_MS);
        ASSERT_FALSE(r.timed_out);
        const Transcript t = read_transcript(e2e_read_file(dir.path() + "/line.log").value_or(""));
        if (word == "wrong") {
            EXPECT_EQ(r.exit_status, 2);
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(r.err, "varnox: the log-in command (VARNOX_CONNECT) failed on COM1 (exit status 4); "
                             "nothing was harvested\n");
            EXPECT_EQ(e2e_list_dir(run), with_config({}));
            // What the script sent is counted, never kept; the host's prompts are.
            EXPECT_EQ(t.of('>'), "");
            EXPECT_EQ(t.secret_count(), 12u);
            EXPECT_NE(t.of('<').find("Password: "), std::string::npos);
            continue;
        }
        EXPECT_EQ(r.exit_status, 0) << r.err;
        EXPECT_EQ(r.out, BANNER_LINE);
        e2e_expect_files(run, expect, "DATA");
        ASSERT_TRUE(host.process.wait(10000));
        EXPECT_NE(host.process.out().find("login: ok\n"), std::string::npos);
        EXPECT_EQ(host.received(), "guest\rpw\r" + conversation_sent(script));
        // The log-in's traffic is in the transcript (what was sent only counted), then the
        // program's, on the same connection.
        EXPECT_EQ(t.of('>'), conversation_sent(script));
        EXPECT_EQ(t.secret_count(), 9u);
        EXPECT_EQ(t.of('<').rfind(std::string(HOSTSIM_NAME_PROMPT) + "guest\r\n" + HOSTSIM_WORD_PROMPT, 0), 0u);
        EXPECT_NE(std::find(t.remarks.begin(), t.remarks.end(), "the log-in command succeeded: the program starts on this line"),
                  t.remarks.end());
    }
}

// varnox in a tmux pane of its own, COM1 wired to `wiring`; the pane's shell notes the
// terminal's settings before and after, and varnox's exit status.
struct TerminalRun {
    E2eTempDir dir;
    std::string run;
    std::unique_ptr<TmuxServer> tmux;
    void start(const std::string& wiring) {
        run = dir.sub("run");
        e2e_write_config(run, 1, 4);
        const std::string d = dir.path();
        // The inner shell becomes varnox (exec), so its process id is varnox's.
        e2e_write_file(d + "/varnox.sh", "echo $$ > " + d + "/pid\nexec env VARNOX_COM1=" + wiring + " VARNOX_LOG=" + d +
                                             "/line.log " + e2e_binary("varnox") + " data > " + d + "/out 2> " + d +
                                             "/err\n");
        e2e_write_file(d + "/run.sh", "cd " + run + "\nstty -g > " + d + "/before\nsh " + d + "/varnox.sh\necho $? > " +
                                          d + "/rc.tmp\nstty -g > " + d + "/after\nmv " + d + "/rc.tmp " + d +
                                          "/rc\nsleep 120\n");
        tmux = std::make_unique<TmuxServer>("varnox-netlogin", "t", 80, 25, "sh " + d + "/run.sh");
    }
    std::string screen() const { return tmux->text("t"); }
    bool shows(const std::string& text) const {
        return e2e_eventually([&] { return screen().find(text) != std::string::npos; }, 20000);
    }
    std::string file(const std::string& name) const { return e2e_read_file(dir.path() + "/" + name).value_or(""); }
    int exit_status() const {
        if (!e2e_eventually([&] { return e2e_read_file(dir.path() + "/rc").has_value(); }, RUN_TIMEOUT_MS)) return -1;
        return std::stoi(file("rc"));
    }
};

TEST(NetworkLogIn, ByHandInTheLogInTerminalThenTheHarvestAndTheTerminalIsRestored) {
    const HostScript script = hostscript_build(120);
    E2eTempDir hostdir;
    const std::string expect = hostdir.sub("expect");
    Host host;
    ASSERT_TRUE(host.start("telnet", hostdir.path(), {"--login=guest:pw", "--once", "--expect", expect, "DATA"}));
    TerminalRun t;
    t.start(host.wiring);
    ASSERT_TRUE(t.tmux->ready());
    ASSERT_TRUE(t.shows("Name:")) << t.screen();
    EXPECT_NE(t.screen().find("press Ctrl-] to harvest"), std::string::npos) << t.screen();
    t.tmux->keys("t", "guest Enter");
    ASSERT_TRUE(t.shows("Password:")) << t.screen();
    t.tmux->keys("t", "pw Enter");
    ASSERT_TRUE(t.shows("Command (?=Help)?")) << t.screen();
    t.tmux->keys("t", "C-]");
    EXPECT_EQ(t.exit_status(), 0) << t.file("err");
    EXPECT_EQ(t.file("out"), BANNER_LINE);
    // Once the windows are gone, each capture's line, as a headless run prints them.
    const E2eStandardError err = e2e_split_capture_ends(t.file("err"));
    EXPECT_EQ(err.rest, "");
    EXPECT_EQ(e2e_written_ends_differ(err, t.run, "DATA", 4), "") << t.file("err");
    e2e_expect_files(t.run, expect, "DATA");
    EXPECT_FALSE(t.file("before").empty());
    EXPECT_EQ(t.file("before"), t.file("after"));
    ASSERT_TRUE(host.process.wait(10000));
    EXPECT_EQ(host.received(), "guest\rpw\r" + conversation_sent(script));
    const Transcript log = read_transcript(t.file("line.log"));
    EXPECT_EQ(log.of('>'), conversation_sent(script));   // what the user typed is only counted
    EXPECT_EQ(log.secret_count(), 9u);
    EXPECT_NE(std::find(log.remarks.begin(), log.remarks.end(),
                        "log-in terminal left with the hot key: the program starts on this line"),
              log.remarks.end());
}

TEST(NetworkLogIn, CtrlCASignalOrTheHostHangingUpEndTheLogInWithoutAFile) {
    struct Case {
        const char* name;
        int status;
        const char* said;
    };
    const Case cases[] = {
        {"Ctrl-C", 130, "varnox: stopped by signal 2 (SIGINT)"},
        {"SIGTERM", 143, "varnox: stopped by signal 15 (SIGTERM)"},
        {"hang-up", 3, "varnox: the line was lost"},
    };
    LoopbackServer server;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TerminalRun t;
        t.start("tcp:127.0.0.1:" + std::to_string(server.port()));
        ASSERT_TRUE(server.accept_one(20000));
        ASSERT_TRUE(server.send("\r\nName: "));
        ASSERT_TRUE(t.shows("Name:")) << t.screen();
        if (c.status == 130) t.tmux->keys("t", "C-c");
        if (c.status == 143) kill(pid_t(std::stoi(t.file("pid"))), SIGTERM);
        if (c.status == 3) server.close_connection();
        EXPECT_EQ(t.exit_status(), c.status) << t.file("err");
        const std::string err = t.file("err");
        EXPECT_EQ(err.rfind(c.said, 0), 0u) << err;
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
        EXPECT_EQ(t.file("out"), "");
        EXPECT_EQ(e2e_list_dir(t.run), with_config({}));
        EXPECT_EQ(t.file("before"), t.file("after"));
    }
}

}  // namespace
