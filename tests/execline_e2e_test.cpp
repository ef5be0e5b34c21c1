// Whole runs of the real varnox with COM1 wired to a command (exec:COMMAND): the host simulator
// on its own standard input and output as the command gives a harvest as exact as over a pty;
// the command's terminal is as promised; its end is a lost line that keeps what came, a command
// the shell cannot run is refused before anything is made, and a stop hangs it up and leaves
// nothing it started behind.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/conversation.h"
#include "tests/support/e2e.h"
#include "tests/support/progress.h"
#include "tests/support/transcriptread.h"
#include "tools/hostscript.h"

namespace {

constexpr int RUN_TIMEOUT_MS = 120000;   // a run takes about two seconds; sanitizer builds are slower
const char BANNER_LINE[] = "Varnox ( Version 2 )   By : Pelvanor\n";

// `text` in single quotes for /bin/sh.
std::string sh_quoted(const std::string& text) {
    std::string quoted = "'";
    for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

std::string hostsim_command(const std::string& args) { return sh_quoted(e2e_binary("hostsim")) + " --stdio " + args; }

E2eSpawn run_spawn(const std::string& run, const std::string& wiring) {
    e2e_write_config(run, 1, 4);
    E2eSpawn spawn = e2e_varnox_spawn(e2e_binary("varnox"), run, {"data"}, "/dev/null");
    spawn.env = {"VARNOX_COM1=" + wiring};
    return spawn;
}

std::vector<std::string> with_config(std::vector<std::string> names) {
    names.push_back("varnox2.cfg");
    std::sort(names.begin(), names.end());
    return names;
}

// Whether process `pid` is gone (or a zombie, ended already).
bool process_gone(pid_t pid) {
    const auto status = e2e_read_file("/proc/" + std::to_string(pid) + "/status");
    return !status || status->find("\nState:\tZ") != std::string::npos;
}

std::vector<pid_t> pids_in(const std::string& path) {
    std::vector<pid_t> pids;
    std::istringstream in(e2e_read_file(path).value_or(""));
    for (long pid; in >> pid;) pids.push_back(pid_t(pid));
    return pids;
}

TEST(CommandLine, AWholeHarvestIsExactWithCommasColonsAndQuotesInTheCommand) {
    const HostScript script = hostscript_build(120);
    E2eTempDir dir;
    // The command's own paths hold what the wiring's syntax must pass on verbatim.
    const std::string odd = dir.sub("it's,a:dir"), run = dir.sub("run"), expect = odd + "/expect";
    const std::string log = odd + "/host,log:1";
    const std::string wiring =
        "exec,irq=4,baud=115200:" + hostsim_command("--log " + sh_quoted(log) + " --expect " + sh_quoted(expect) + " DATA");
    E2eSpawn spawn = run_spawn(run, wiring);
    spawn.env.push_back("VARNOX_LOG=" + dir.path() + "/line.log");
    const E2eResult r = e2e_run(spawn, RUN_TIMEOUT_MS);
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.out, BANNER_LINE);
    const E2eStandardError err = e2e_split_capture_ends(r.err);
    EXPECT_EQ(err.rest, "");
    EXPECT_EQ(err.captures.size(), 4u) << r.err;
    e2e_expect_files(run, expect, "DATA");
    EXPECT_EQ(e2e_list_dir(run), with_config({"DATA.FTR", "DATA.INF", "DATA.PRT", "DATA.SCT"}));
    EXPECT_EQ(e2e_read_file(log).value_or(""), conversation_sent(script));
    const TranscriptRead t = transcript_read(e2e_read_file(dir.path() + "/line.log").value_or(""));
    EXPECT_EQ(t.of('>'), conversation_sent(script));
    EXPECT_NE(t.of('<').find('\xFF'), std::string::npos);   // every byte value crosses the pty
    // Named by its command, escaped and cut as messages show values.
    const std::string opened = "line opened (COM1 exec:" + sh_quoted(e2e_binary("hostsim")).substr(0, 40);
    EXPECT_TRUE(std::any_of(t.remarks.begin(), t.remarks.end(), [&](const std::string& m) { return m.rfind(opened, 0) == 0; }))
        << testing::PrintToString(t.remarks);
}

TEST(CommandLine, TheCommandsTerminalIsItsOwnRawAndItsEndIsALostLine) {
    E2eTempDir dir;
    const std::string run = dir.sub("run");
    // What the command finds, as one line it sends: TERM, the window, whether its terminal is
    // raw, whether it leads a session and process group of its own, whether standard input,
    // output and error are all its controlling terminal.
    const std::string report =
        "raw=no; stty -a | grep -q -- '-icanon' && stty -a | grep -q -- '-echo ' && raw=yes; "
        "set -- $(ps -o sid= -o pgid= -p $$); lead=no; [ \"$1\" = $$ ] && [ \"$2\" = $$ ] && lead=yes; "
        "tty=$(readlink /proc/$$/fd/0); same=no; [ \"$(readlink /proc/$$/fd/1)\" = \"$tty\" ] && "
        "[ \"$(readlink /proc/$$/fd/2)\" = \"$tty\" ] && [ \"/dev/$(ps -o tty= -p $$ | tr -d ' ')\" = \"$tty\" ] && same=yes; "
        "printf 'TERM=%s size=%s raw=%s lead=%s same=%s.' \"$TERM\" \"$(stty size)\" $raw $lead $same >&2; exit 7";
    E2eSpawn spawn = run_spawn(run, "exec,irq=4:" + report);
    spawn.env.push_back("VARNOX_LOG=" + dir.path() + "/line.log");
    spawn.env.push_back("TERM=xterm-256color");
    const E2eResult r = e2e_run(spawn, RUN_TIMEOUT_MS);
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_status, 3) << r.err;
    EXPECT_NE(r.err.find("varnox: the line was lost (the command ended with exit status 7)"), std::string::npos) << r.err;
    const TranscriptRead t = transcript_read(e2e_read_file(dir.path() + "/line.log").value_or(""));
    EXPECT_EQ(t.of('<'), "TERM=ansi size=25 80 raw=yes lead=yes same=yes.");
    EXPECT_NE(std::find(t.remarks.begin(), t.remarks.end(), "lost: the command ended with exit status 7"), t.remarks.end())
        << testing::PrintToString(t.remarks);
}

TEST(CommandLine, EndsOfTheCommandAndCommandsThatCannotRun) {
    struct Case {
        const char* name;
        std::string command;            // after "exec,irq=4:"; "HOST" is the simulator cut in the sector report
        int status;
        std::string said;               // in the one "varnox: " line
    };
    const Case cases[] = {
        {"the host exits", "HOST", 3, "the line was lost (the command ended with exit status 0) in the sector capture"},
        {"killed", "sleep 0.2; kill -9 $$", 3, "the line was lost (the command was killed by signal 9 (SIGKILL))"},
        {"closes its terminal", "exec 0<&- 1>&- 2>&-; sleep 30", 3, "the line was lost (the command closed its terminal)"},
        {"not found", "no-such-varnox-command --flag", 2,
         "COM1 is wired to a command that cannot be run (exit status 127: \"no-such-varnox-command\" was not found on "
         "PATH ("},
        {"not executable", "/dev/null", 2, "COM1 is wired to a command that cannot be run (exit status 126: "},
        {"malformed", "", 2, "VARNOX_COM1 value \"exec,irq=4:\" is malformed: no command"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        E2eTempDir dir;
        const std::string run = dir.sub("run"), expect = dir.sub("expect");
        const std::string command =
            c.command == "HOST" ? hostsim_command("--hangup-in sector --expect " + sh_quoted(expect) + " DATA") : c.command;
        const E2eResult r = e2e_run(run_spawn(run, "exec,irq=4:" + command), RUN_TIMEOUT_MS);
        ASSERT_FALSE(r.timed_out);
        EXPECT_EQ(r.exit_status, c.status) << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err.rfind("varnox: ", 0), 0u) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
        if (c.status == 2) {
            EXPECT_EQ(e2e_list_dir(run), with_config({}));   // told before anything is made
        } else if (c.command == "HOST") {
            EXPECT_EQ(e2e_read_file(run + "/DATA.SCT"), e2e_read_file(expect + "/DATA.SCT"));   // as received
        }
    }
}

TEST(CommandLine, AStopHangsTheCommandUpAndEndsEverythingItStarted) {
    E2eTempDir dir;
    const std::string run = dir.sub("run"), pids = dir.path() + "/pids", hups = dir.path() + "/hups";
    // A command that outlives a hang-up (it notes it and goes on), with a child in its group and
    // one in a session of its own, both meant to outlive it; the host stalls in the sector report.
    const std::string command = "setsid sleep 300 & echo $! > " + sh_quoted(pids) + "; sleep 301 & echo $! >> " +
                                sh_quoted(pids) + "; echo $$ >> " + sh_quoted(pids) + "; trap 'echo hup >> " +
                                sh_quoted(hups) + "' HUP; " + hostsim_command("--stall-in sector") + "; sleep 302";
    E2eProcess varnox;
    ASSERT_TRUE(varnox.start(run_spawn(run, "exec,irq=4:" + command)));
    ASSERT_TRUE(e2e_eventually([&] {
        return pids_in(pids).size() == 3 && e2e_read_file(run + "/DATA.SCT").value_or("").size() > 0;
    })) << varnox.err();
    const std::vector<pid_t> started = pids_in(pids);
    for (pid_t pid : started) EXPECT_FALSE(process_gone(pid)) << pid;
    varnox.send_signal(SIGTERM);
    ASSERT_TRUE(varnox.wait(20000));
    EXPECT_EQ(varnox.exit_status(), 128 + SIGTERM) << varnox.err();
    EXPECT_NE(varnox.err().find("stopped by signal 15 (SIGTERM) in the sector capture"), std::string::npos) << varnox.err();
    // A command does not outlive the run: the message says so, where a device keeps its line.
    EXPECT_NE(varnox.err().find("; the port was given back and its command hung up\n"), std::string::npos) << varnox.err();
    EXPECT_EQ(e2e_read_file(hups).value_or(""), "hup\n");   // hung up first, killed when it stayed
    for (pid_t pid : started) EXPECT_TRUE(e2e_eventually([&] { return process_gone(pid); }, 5000)) << pid;
}

}  // namespace
