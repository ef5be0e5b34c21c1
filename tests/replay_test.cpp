// A transcript read back as the steps of a conversation (hostsim --replay): runs told apart and
// chosen, pauses and the line's pace kept with the host's bytes, the log-in's counts, the
// hang-up; a file that is not a transcript refused at its line. The session plays the steps:
// waits for what the program sends, reports the first byte that differs where it stands in
// the file, matches the log-in by length, waits out recorded pauses, and tells a line closed
// early from a conversation replayed whole.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "tools/hostsim.h"
#include "tools/hostsim_replay.h"

namespace {

// Two runs in one text, the second with a remark of each kind the parser turns into a step, a
// pause or a pace. The numbers at the right are lines of the whole text, and the tests below
// expect exactly those, so a line added or taken out shifts them.
const std::string TWO_RUNS =
    "# varnox line transcript, format 2, run of 2026-12-24 03:15:00 +0000; wired: COM1 tcp:h:1\n"   // 1
    "# \"< \" received, \"> \" sent, \"# \" remarks; \\\\ \\r \\n \\t \\xNN escapes; see varnox(1)\n"
    "# line opened (COM1 tcp:h:1)\n"
    "< first\r\n"   // 4: a CR in the file is not the transcript's: refused
    "# varnox line transcript, format 2, run of 2026-12-25 03:15:00 +0000; wired: COM1 tcp:h:1\n"   // 5
    "# line opened (COM1 tcp:h:1)\n"
    "# +0.412 s, at 0.412 s\n"
    "< Name: \n"                                        // 8
    "# 6 byte(s) sent during the log-in, not recorded\n"
    "< guest\\r\\n\n"                                   // 10
    "< Password: \n"
    "# 3 byte(s) sent during the log-in, not recorded\n"
    "# 2 byte(s) sent during the log-in, not recorded\n"
    "# line: 2400 baud 7E1\n"
    "< Command? \n"                                     // 15
    "# +1.250 s, at 3.000 s\n"
    "> C\\xB3\n"                                        // 17
    "> \\\\Q\n"                                         // 18
    "# +0.100 s, at 3.100 s\n"
    "< \\x1B[0m\\r\\n\n"                                // 20
    "# lost: the far end closed the line\n";

TEST(ReplayParse, TakesTheLastRunOrTheOneChosenIntoStepsWithTheirPacesAndLines) {
    ReplayScript s;
    std::string error;
    ASSERT_TRUE(replay_parse(TWO_RUNS, 0, &s, &error)) << error;
    EXPECT_EQ(s.runs, 2);
    EXPECT_EQ(s.run, 2);
    EXPECT_EQ(s.format, 2);
    ASSERT_EQ(s.steps.size(), 8u);
    const auto& st = s.steps;
    EXPECT_EQ(st[0].kind, ReplayStep::send);
    EXPECT_EQ(st[0].bytes, "Name: ");
    // The remark "+0.412 s" stands before the host's bytes, so it becomes the pause of that send
    // step, in nanoseconds: 0.412 s is 412,000,000.
    EXPECT_EQ(st[0].pause_ns, 412'000'000);
    EXPECT_EQ(st[0].baud, 0);   // not known yet: --baud
    EXPECT_EQ(st[1].kind, ReplayStep::expect_count);
    EXPECT_EQ(st[1].count, 6u);
    EXPECT_EQ(st[2].kind, ReplayStep::send);
    EXPECT_EQ(st[2].bytes, "guest\r\nPassword: ");   // lines joined, escapes undone
    EXPECT_EQ(st[2].line, 10u);
    EXPECT_EQ(st[3].kind, ReplayStep::expect_count);
    EXPECT_EQ(st[3].count, 5u);   // counts in a row are one
    EXPECT_EQ(st[4].kind, ReplayStep::send);
    EXPECT_EQ(st[4].bytes, "Command? ");
    EXPECT_EQ(st[4].baud, 2400);
    EXPECT_EQ(st[4].bits, 10);   // start, 7 data, parity, stop
    // No time remark stands between the log-in counts and this prompt. The +1.250 s comes after
    // it, before the program's bytes, and must not be added here.
    EXPECT_EQ(st[4].pause_ns, 0);
    EXPECT_EQ(st[5].kind, ReplayStep::expect);
    EXPECT_EQ(st[5].bytes, "C\xB3\\Q");
    EXPECT_EQ(st[5].lines, (std::vector<uint32_t>{17, 17, 18, 18}));   // a pause before the program's bytes is its own
    EXPECT_EQ(st[6].kind, ReplayStep::send);
    EXPECT_EQ(st[6].pause_ns, 100'000'000);
    EXPECT_EQ(st[6].bytes, "\x1B[0m\r\n");
    EXPECT_EQ(st[7].kind, ReplayStep::hang_up);   // where the host closed the line
    EXPECT_EQ(st[7].line, 21u);
    // One past the last of the 21 lines: the place reported for bytes that come after everything
    // was played.
    EXPECT_EQ(s.end_line, 22u);
    // The same script is filled again, so 8 steps and not 16 also shows that a parse replaces what
    // was there.
    ASSERT_TRUE(replay_parse(TWO_RUNS, 2, &s, &error));
    EXPECT_EQ(s.steps.size(), 8u);

    // The first run has a line no transcript writes.
    EXPECT_FALSE(replay_parse(TWO_RUNS, 1, &s, &error));
    // The same text that parsed above fails once the run with the bad line is the one chosen.
    EXPECT_EQ(error, "line 4: an unprintable byte or an unknown escape");
    EXPECT_FALSE(replay_parse(TWO_RUNS, 3, &s, &error));
    EXPECT_EQ(error, "the transcript holds 2 run(s); there is no run 3");
}

TEST(ReplayParse, AnOldTranscriptWithoutTimesAndWhatIsRefused) {
    ReplayScript s;
    std::string error;
    const std::string old = "# varnox line transcript: \"< \" received, \"> \" sent; \\\\ \\r \\n \\t \\xNN escapes\n"
                            "# line opened (COM1 /dev/ttyS0)\n< Name: \n> guest\\r\n< \\r\\n\n";
    ASSERT_TRUE(replay_parse(old, 0, &s, &error)) << error;
    // A first remark with a colon after "transcript" and no format number is read as format 1.
    // With a comma there, a format must follow, as the "formatless" row below shows.
    EXPECT_EQ(s.format, 1);
    ASSERT_EQ(s.steps.size(), 3u);
    EXPECT_EQ(s.steps[0].baud, 0);
    EXPECT_EQ(s.steps[1].bytes, "guest\r");   // sent in the clear, matched exactly

    const std::string head = "# varnox line transcript, format 2, run of x; wired: nothing\n";
    // The error is compared whole, so a refused format is quoted as it was written. "2x" must not
    // pass as 2, and the twenty nines, too large for 64 bits, must not wrap round to a known
    // number.
    const struct {
        std::string text;
        std::string error;
    } refused[] = {
        {"< hello\n", "line 1: not a varnox line transcript (it begins with \"# varnox line transcript\")"},
        {"# varnox line transcript, formatless\n", "line 1: a run's first remark without its format"},
        // Formats this replay does not know are named, not read as the newest one.
        {"# varnox line transcript, format 9, run of x\n< hi\n",
         "line 1: transcript format \"9\" is not one this replay knows (1 to 2)"},
        {"# varnox line transcript, format -1, run of x\n",
         "line 1: transcript format \"-1\" is not one this replay knows (1 to 2)"},
        {"# varnox line transcript, format 0\n", "line 1: transcript format \"0\" is not one this replay knows (1 to 2)"},
        {"# varnox line transcript, format 2x, run of x\n",
         "line 1: transcript format \"2x\" is not one this replay knows (1 to 2)"},
        {"# varnox line transcript, format 99999999999999999999\n",
         "line 1: transcript format \"99999999999999999999\" is not one this replay knows (1 to 2)"},
        {"# varnox line transcript, format 2\n# varnox line transcript, format 3\n",
         "line 2: transcript format \"3\" is not one this replay knows (1 to 2)"},
        {head + "hello\n", "line 2: neither data (\"< \", \"> \") nor a remark (\"# \")"},
        {head + "< \\q\n", "line 2: an unprintable byte or an unknown escape"},
        {head + "< \\x4\n", "line 2: an unprintable byte or an unknown escape"},
        {head + "# +1.5 s, at 2.000 s\n", "line 2: a time remark not of the form \"+G.GGG s, at T.TTT s\""},
        {head + "# line: fast\n", "line 2: line settings not of the form \"line: N baud 8N1\""},
        {head + "# line: 9600 baud 9N1\n", "line 2: line settings not of the form \"line: N baud 8N1\""},
    };
    for (const auto& r : refused) {
        SCOPED_TRACE(r.text);
        EXPECT_FALSE(replay_parse(r.text, 0, &s, &error));
        EXPECT_EQ(error, r.error);
    }
}

// Feeds bytes as the program would send them.
void send(ReplaySession& session, const std::string& bytes) {
    // Goes on feeding after the session has found a difference, so a report can also show what
    // came behind the wrong byte. The unsigned type keeps bytes such as \xB3 from turning
    // negative.
    for (unsigned char c : bytes) session.receive(c);
}

// Drains the host's whole turn: it stops when the program is to speak, a pause is still running or
// nothing is left to send. A test that wants to see output pending must ask before calling this.
std::string all_output(ReplaySession& session) {
    std::string out;
    while (session.has_output()) out += session.take_output(3);
    return out;
}

// EXPECT and not ASSERT, because ASSERT returns without a value and cannot stand in a function
// that returns one. A text that fails to parse marks the test failed and the script is still
// handed back.
ReplayScript parse(const std::string& text) {
    ReplayScript s;
    std::string error;
    EXPECT_TRUE(replay_parse(text, 0, &s, &error)) << error;
    return s;
}

const std::string HEAD = "# varnox line transcript, format 2, run of x; wired: nothing\n";

TEST(ReplaySession, WaitsForWhatTheProgramSendsThenAnswersAndEndsWhole) {
    const ReplayScript script = parse(HEAD + "< Name: \n# 6 byte(s) sent during the log-in, not recorded\n< ok\\r\\n\n"
                                             "> C\\xB3\n< menu\n> Q\n");
    ReplaySession session(script, 115200);
    EXPECT_EQ(all_output(session), "Name: ");
    EXPECT_FALSE(session.has_output());
    send(session, "guest");
    EXPECT_FALSE(session.has_output()) << "six bytes, by length";
    send(session, "\r");
    EXPECT_EQ(all_output(session), "ok\r\n");
    send(session, "C");
    EXPECT_FALSE(session.has_output());
    send(session, "\xB3");
    EXPECT_EQ(all_output(session), "menu");
    // The host has said its last, but the Q is still owed by the program, so the conversation is
    // not whole yet.
    EXPECT_FALSE(session.whole());
    send(session, "Q");
    EXPECT_TRUE(session.whole());
    // Closing the line after the last step is the ordinary end and leaves status 0; closed
    // earlier, the same call makes it 1.
    session.line_closed();
    EXPECT_EQ(session.exit_status(), 0);
    EXPECT_EQ(session.take_events(),
              (std::vector<std::string>{"replay: the conversation was replayed whole (run 1 of 1, 6 steps)"}));
    long baud = 0;
    int bits = 0;
    EXPECT_FALSE(session.pace(&baud, &bits));   // nothing left to send
}

TEST(ReplaySession, TheFirstByteThatDiffersIsToldWithItsLineAndTheServerStops) {
    const ReplayScript script = parse(HEAD + "< go\n> AB\n> C\\xFF\n< never\n");
    ReplaySession session(script, 115200);
    EXPECT_EQ(all_output(session), "go");
    send(session, "ABC\x01rest");
    EXPECT_TRUE(session.finished());
    EXPECT_FALSE(session.has_output());
    EXPECT_EQ(session.exit_status(), 1);
    EXPECT_EQ(session.take_events(),
              (std::vector<std::string>{"replay: diverged at transcript line 4: expected \"\\xFF\", received \"\\x01rest\""}));
}

TEST(ReplaySession, PacesAndPausesAsRecordedAndTheHangUpIsTheCut) {
    const ReplayScript script = parse(HEAD + "# line: 300 baud 8N2\n# +5.000 s, at 5.000 s\n< late\n"
                                             "# lost: the far end closed the line\n");
    // Time moves only where the test adds to it: the session reads this variable through the
    // function passed to it, so the pauses are checked to the nanosecond without sleeping.
    ReplaySession::Clock::time_point now{};
    ReplaySession session(script, 115200, [&now] { return now; });
    EXPECT_FALSE(session.has_output()) << "the recorded pause comes first";
    EXPECT_EQ(session.wake_ms(), 5000);
    now += std::chrono::milliseconds(1500);
    EXPECT_EQ(session.wake_ms(), 3500);
    now += std::chrono::milliseconds(3500) - std::chrono::nanoseconds(1);
    // One nanosecond is left. Rounded down it would be 0, and a caller that sleeps for this long
    // would wake at once, again and again, with nothing to send yet.
    EXPECT_EQ(session.wake_ms(), 1) << "a part of a millisecond left is waited for";
    EXPECT_FALSE(session.has_output());
    now += std::chrono::nanoseconds(1);
    // -1 means there is no pause to wait out. It is given both when output is ready, as here, and
    // when the program's bytes are awaited, as further down.
    EXPECT_EQ(session.wake_ms(), -1);
    EXPECT_TRUE(session.has_output());
    long baud = 0;
    int bits = 0;
    ASSERT_TRUE(session.pace(&baud, &bits));
    EXPECT_EQ(baud, 300);
    // Start bit, 8 data bits, no parity and 2 stop bits make 11 bits on the line for each byte.
    EXPECT_EQ(bits, 11);
    EXPECT_FALSE(session.at_cut());
    session.line_closed();   // the program gave up during the pause
    EXPECT_EQ(session.exit_status(), 1);
    EXPECT_EQ(session.take_events(),
              (std::vector<std::string>{"replay: the line was closed at transcript line 4, before the end of the conversation"}));

    // A pause after the program's bytes counts from when they came, however late.
    const ReplayScript answer = parse(HEAD + "< a\n> b\n# +0.250 s, at 1.000 s\n< c\n");
    ReplaySession later(answer, 115200, [&now] { return now; });
    EXPECT_EQ(all_output(later), "a");
    now += std::chrono::seconds(10);
    EXPECT_EQ(later.wake_ms(), -1) << "nothing to send before the program's bytes";
    send(later, "b");
    // Counted from the program's "b", the full 250 ms are still to come. Counted from the host's
    // "a", ten seconds back, the pause would be long over.
    EXPECT_EQ(later.wake_ms(), 250);
    now += std::chrono::milliseconds(250);
    EXPECT_EQ(all_output(later), "c");

    const ReplayScript hang = parse(HEAD + "< bye\n# lost: the far end closed the line\n> never sent\n");
    ReplaySession ends(hang, 9600);
    ASSERT_TRUE(ends.pace(&baud, &bits));
    EXPECT_EQ(baud, 9600);   // no speed recorded: the one given
    EXPECT_EQ(all_output(ends), "bye");
    // The cut is reached only after the bytes before it have been taken; in the first session,
    // with output still pending, at_cut() was false.
    EXPECT_TRUE(ends.at_cut());
    ends.line_closed();      // the server hung up there
    // The recorded hang-up is the end of the conversation, so the line after it does not keep the
    // replay from being whole.
    EXPECT_TRUE(ends.whole());
    EXPECT_EQ(ends.exit_status(), 0);
}

TEST(ReplaySession, BytesAfterTheEndOrTooManyWhileTheHostSendsAreADivergence) {
    const ReplayScript script = parse(HEAD + "> Q\n");
    ReplaySession session(script, 115200);
    send(session, "QX");
    EXPECT_TRUE(session.finished());
    const std::vector<std::string> events = session.take_events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1], "replay: diverged after the end of the transcript (line 3): received \"X\"");

    const ReplayScript long_answer = parse(HEAD + "< " + std::string(90, 'a') + "\n> Q\n");
    ReplaySession flood(long_answer, 115200);
    send(flood, std::string(5000, 'Q'));   // type-ahead has a bound
    EXPECT_TRUE(flood.finished());
    const std::vector<std::string> said = flood.take_events();
    ASSERT_EQ(said.size(), 1u);
    // A match at position 0 tests the beginning only; how many Qs the report goes on to quote is
    // left open.
    EXPECT_EQ(said[0].rfind("replay: diverged at transcript line 2: the host sends there, but the program sent \"QQQ", 0), 0u)
        << said[0];
}

TEST(HostSimReplayOptions, TheReplayAndItsRunAndWhatCannotGoWithThem) {
    auto parse_args = [](std::vector<std::string> args, HostSimOptions* o, std::string* error) {
        std::vector<char*> argv;
        // The program name goes in before the pointers are collected, since an insertion can move
        // the strings and leave earlier pointers dangling.
        args.insert(args.begin(), "hostsim");
        for (auto& a : args) argv.push_back(a.data());
        return hostsim_parse(int(argv.size()), argv.data(), o, error);
    };
    HostSimOptions o;
    std::string error;
    ASSERT_TRUE(parse_args({"--replay", "line.log", "--run=2", "--telnet", "0"}, &o, &error)) << error;
    EXPECT_EQ(o.replay, "line.log");
    EXPECT_EQ(o.replay_run, 2);
    // 0 is what replay_parse takes to mean the last run, so it is refused as a number given by the
    // user; leaving --run out is the way to get the last one.
    EXPECT_FALSE(parse_args({"--replay", "x", "--run", "0"}, &o, &error));
    EXPECT_EQ(error, "--run: '0' is not a run number (1 is the first)");
    EXPECT_FALSE(parse_args({"--run", "1"}, &o, &error));
    EXPECT_EQ(error, "--run is for --replay");
    EXPECT_FALSE(parse_args({"--replay", "x", "--login", "a:b"}, &o, &error));
    EXPECT_EQ(error, "--replay plays the transcript's host: --stall-in, --hangup-in, --expect and --login are not for it");
}

}  // namespace
