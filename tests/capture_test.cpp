// The four captures against a scripted host on the test line: what each keeps, shows and
// writes, where it stops, what it leaves unread, its windows, and its output file on disk.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>

#include "capture/capture.h"
#include "capture/host.h"
#include "pc/bus.h"
#include "screen/window.h"
#include "serial/com.h"
#include "tests/support/filelimit.h"
#include "tests/support/hostline.h"

namespace {

using namespace std::chrono_literals;

TEST(CaptureFilters, KeepExactlyTheirClasses) {
    const std::string white("\t\n\v\f\r ", 6);
    const std::string digits = "0123456789";
    std::string letters;
    for (char c = 'A'; c <= 'Z'; ++c) letters += {c, static_cast<char>(c - 'A' + 'a')};
    struct Case {
        const char* name;
        int (*filter)(uint8_t);
        std::string members;
    } cases[] = {
        {"sector", sector_filter, digits + white},
        {"port", port_filter, digits + white + "%-"},
        {"fighter", fighter_filter, letters + digits + white + "/=:[],"},
    };
    for (const Case& c : cases) {
        for (int b = 0; b < 256; ++b) {
            bool member = c.members.find(static_cast<char>(b)) != std::string::npos;
            EXPECT_EQ(c.filter(static_cast<uint8_t>(b)) != 0, member) << c.name << " byte " << b;
        }
    }
}

struct Rect {
    int left, top, right, bottom;
};

struct FilteredCase {
    const char* what;
    void (*capture)(const char*);
    const char* file;
    const char* header;
    Rect body;
    uint8_t body_attribute;
    std::string stale;                         // in the ring before the capture: emptied
    std::vector<ScriptedHost::Step> script;   // the host's answers before the stop mark
    std::string stop;                          // the stop mark and what follows it
    std::string written;                       // the file's bytes
    std::vector<std::string> shown;            // the body window's first rows
    int cursor_column, cursor_row;             // in the body window's interior, 1-based
    std::string unread;                        // left on the line after the capture
};

class CaptureTest : public HostLineTest {};

TEST_F(CaptureTest, FilteredCapturesKeepShowWriteAndStop) {
    const FilteredCase cases[] = {
        {"sector", capture_sectors, "DATA.SCT", "Finding Sector Information.     Writing to file : DATA.SCT",
         {21, 4, 57, 25}, 0x2E, "77:",
         {{'I', "I\r\n12 a3\r\n"}},
         ":45\r\n",
         "\x0d\x0a\x31\x32\x20\x33\x0d\x0a",
         {"", "12 3", ""}, 1, 3,
         "45\r\n"},
        {"port", capture_ports, "DATA.PRT", "Finding Port Information.       Writing to file : DATA.PRT",
         {19, 4, 62, 25}, 0x71, "88:",
         {{'R', "R\r\nSum 12 -5%\tx\x01\x85\xff\x1b[1;32m7\r\n"}},
         ":\r\nR",
         "\r\n 12 -5%\t7\r\n",
         {"", " 12 -5%\t7", ""}, 1, 3,
         "\r\nR"},
        {"fighter", capture_fighters, "DATA.FTR", "Finding Fighter Information.    Writing to file : DATA.FTR",
         {6, 4, 75, 25}, 0x74, "G?x?",
         {{'G', "a?b\x1b[0mG\r\nName: Zed [12], a/b=3;x!\n[Pa\x1b[33mus e]"}, {' ', "more\x1b[0m ? end "}},
         "?tail",
         "\r\nName: Zed [12], a/b=3x\r\nmore  end ",
         {"", "Name: Zed [12], a/b=3x", "more  end"}, 11, 3,
         "tail"},
    };
    for (const FilteredCase& c : cases) {
        SCOPED_TRACE(c.what);
        write_bytes(c.file, bytes_of("an older and longer file of the same name\r\n"));
        fill(c.stale);
        const ScreenShot before = screen_now();
        const Rect& b = c.body;
        std::vector<std::string> rows = c.shown;
        rows.resize(b.bottom - b.top - 1);
        const int cursor_column = b.left + c.cursor_column, cursor_row = b.top + c.cursor_row;

        ScriptedHost host(line, c.script);
        CaptureProgress during{};
        host.after_step(0, [&] { during = capture_progress; });

        // The stop mark is held back until the window shows everything before it, so that
        // the window can be seen while the capture still runs.
        ScreenShot seen;
        std::thread observer([&] {
            const auto deadline = std::chrono::steady_clock::now() + 10s;
            do {
                std::this_thread::sleep_for(2ms);
                seen = screen_now();
            } while (!(ring_count() == 0 && testline_pending(line) == 0 &&
                       interior_rows(seen, b.left, b.top, b.right, b.bottom) == rows &&
                       seen.cursor_column == cursor_column && seen.cursor_row == cursor_row) &&
                     std::chrono::steady_clock::now() < deadline);
            testline_inject(line, c.stop.data(), c.stop.size());
        });
        c.capture("data");
        observer.join();

        EXPECT_EQ(host.sent(), host.expected());
        EXPECT_EQ(text_of(read_bytes(c.file)), c.written);
        EXPECT_EQ(interior_rows(seen, b.left, b.top, b.right, b.bottom), rows);
        EXPECT_EQ(seen.cursor_column, cursor_column);
        EXPECT_EQ(seen.cursor_row, cursor_row);
        EXPECT_EQ(screen_attribute(seen, b.left + 1, b.top + 1), c.body_attribute);
        EXPECT_EQ(screen_text(seen, 2, 6, 5 + static_cast<int>(strlen(c.header))), c.header);
        EXPECT_EQ(screen_text(seen, 2, 2, 5), "    ");
        EXPECT_EQ(screen_attribute(seen, 6, 2), 0x4F);

        EXPECT_STREQ(during.stage, (std::string(c.what) + " capture").c_str());
        EXPECT_STREQ(during.file_name, c.file);
        EXPECT_NE(during.file, nullptr);
        EXPECT_EQ(capture_progress.stage, nullptr);
        EXPECT_EQ(capture_progress.file, nullptr);
        EXPECT_EQ(capture_progress.failed, 0);

        EXPECT_EQ(window_stack.count, 1);
        EXPECT_EQ(screen_now(), before) << "the screen is restored";
        EXPECT_EQ(drain(), c.unread);
    }
}

// A sector report three and a half times the ring's size, sent by the host all at once: the
// ring fills faster than the capture empties it and wraps round again and again, and every
// byte reaches the file, none dropped at a full ring.
struct RingWatch {
    uint16_t fullest = 0;   // the most unread bytes seen in the ring
    uint16_t last_head = 0;
    int wraps = 0;          // times the handler's index went round
};

void watch_ring(uint16_t, void* context) {
    RingWatch& w = *static_cast<RingWatch*>(context);
    const uint16_t head = rx_head.load(), tail = rx_tail.load();
    w.fullest = std::max<uint16_t>(w.fullest, uint16_t((head - tail) & RX_INDEX_MASK));
    if (head < w.last_head) ++w.wraps;
    w.last_head = head;
}

TEST_F(CaptureTest, ReportLongerThanTheRingLosesNothing) {
    std::string clean, sent_by_host = "I";
    for (int i = 0; clean.size() < 30000; ++i) {
        std::string line_text = std::to_string(i) + "   " + std::to_string(i * 7 % 1000) + "\t" +
                                std::to_string(i % 13) + "\r\n";
        clean += line_text;
        // The noise the filter and the escape removal must take out again.
        sent_by_host += "\x1b[1;3" + std::to_string(i % 8) + "m";
        sent_by_host += line_text.substr(0, 2) + "Sx\x8f" + line_text.substr(2);
    }
    sent_by_host += ":";

    ScriptedHost host(line, {{'I', ""}});
    host.after_step(0, [&] { testline_inject(line, sent_by_host.data(), sent_by_host.size()); });
    RingWatch watch;
    pc_bus_on_read(watch_ring, &watch);
    capture_sectors("long");
    pc_bus_on_read(nullptr, nullptr);

    const std::string written = text_of(read_bytes("LONG.SCT"));
    EXPECT_EQ(written.size(), clean.size());
    EXPECT_TRUE(written == clean) << "the file differs from the report";
    EXPECT_GE(watch.wraps, 3) << "the report went round the ring";
    EXPECT_GE(watch.fullest, RX_BUFFER_SIZE / 8) << "bytes came faster than the capture took them";
    EXPECT_EQ(rx_overflow.load(), 0);
}

// The info script against a host that answers each command as a real one would: echoes,
// prompt marks, a pause prompt in two recorded blocks, and the ')' some commands end with.
TEST_F(CaptureTest, InfoScriptRecordsTenBlocksInOrder) {
    ScriptedHost host(line, {
        {'V', "\x1b[2J\x1b[1;1HV\r\nOmega host 4.2\r\n[Pause]"},
        {' ', "Uptime 3 days?\r\nCommand?"},
        {'C', "C"},
        {'L', "L\r\nScreen cleared.\r\nCommand?"},
        {'V', "V\r\nOmega host 4.2?\r\nCommand?"},
        {'Q', "Q\r\nBack? Command?"},
        {'I', "I\r\nYou have 12 turns.\r\nSector 5?\r\nCommand?"},
        {'C', "C\r\nTools? Command?"},
        {'X', "X\r\nTransport: none?\r\nTools?"},
        {'M', "M\r\nMessages: 0?\r\nTools?"},
        {'Y', "Y\r\nYour ships: 1, 2/3 = 40%?\r\nTools?"},
        {'Q', "Q\r\nBack? Command?"},
        {'G', "G\r\nFighters deployed:\x1b[33m 120 [Pause]"},
        {' ', "\r\nTotal 120?\r\nCommand?"},
        {'K', "K\r\nKnown sectors: 1-50?\r\nCommand?"},
        {'T', "T\r\nTeam menu (2 members)"},
        {'A', "A\r\nAlliance: none\r\nTeam?(A,L,Q)"},
        {'L', "L\r\nList: Ann, Bo\r\nTeam?(A,L,Q)"},
        {'Q', "Q\r\nCommand? [00:10]?"},
    });
    capture_info("data.txt");

    EXPECT_EQ(host.sent(), "V CLVQICXMYQG KTALQ");
    EXPECT_EQ(host.sent(), host.expected());
    EXPECT_EQ(text_of(read_bytes("DATA.INF")),
              "\r\nOmega host 4.2\r\nUptime 3 days?\r\nCommand?\r\n"          // V
              "\r\nOmega host 4.2?\r\nCommand?\r\n"                           // V
              "\r\nYou have 12 turns.\r\nSector 5?\r\nCommand?\r\n"           // I
              "\r\nTransport: none?\r\nTools?\r\n"                         // X
              "\r\nMessages: 0?\r\nTools?\r\n"                             // M
              "\r\nYour ships: 1, 2/3 = 40%?\r\nTools?\r\n"                // Y
              "\r\nFighters deployed: 120 \r\nTotal 120?\r\nCommand?\r\n"     // G
              "\r\nKnown sectors: 1-50?\r\nCommand?\r\n"                      // K
              "\r\nAlliance: none\r\nTeam?\r\n"                               // A
              "\r\nList: Ann, Bo\r\nTeam?\r\n");                              // L
    EXPECT_EQ(window_stack.count, 1);
    EXPECT_EQ(drain(), "");
}

// An output file that cannot be created: the exchange still runs, so the host ends where
// the next step expects it, and the first such name is kept for the entry routine.
TEST_F(CaptureTest, FileThatCannotBeCreatedStillRunsTheExchange) {
    const ScreenShot before = screen_now();
    {
        ScriptedHost host(line, {{'R', "R\r\n12 -3%\r\n:left"}});
        capture_ports("no\\data");
        EXPECT_EQ(host.sent(), "R");
    }
    EXPECT_EQ(drain(), "left");
    {
        ScriptedHost host(line, {{'I', "I\r\n4:"}});
        capture_sectors("no\\other");
        EXPECT_EQ(host.sent(), "I");
    }
    EXPECT_EQ(capture_progress.failed, 2);
    EXPECT_STREQ(capture_progress.failures[0].name, "NO\\DATA.PRT");
    EXPECT_EQ(capture_progress.failures[0].created, 0);
    EXPECT_STREQ(capture_progress.failures[0].why, "the directory NO does not exist");
    EXPECT_STREQ(capture_progress.failures[1].name, "NO\\OTHER.SCT");
    EXPECT_EQ(capture_progress.file, nullptr);
    EXPECT_EQ(capture_progress.stage, nullptr);
    EXPECT_EQ(window_stack.count, 1);
    EXPECT_EQ(screen_now(), before);
    EXPECT_TRUE(std::filesystem::is_empty(".")) << "nothing was created";
}

// Writes that fail part of the way through (a file-size limit here, a full disk in a run): the
// exchange still runs to its end and leaves the rest of the line to the next reader, the file
// ends at the last line written whole, and the failure is noted with what the file holds and
// the system's reason. A later capture whose file is fine adds nothing.
TEST_F(CaptureTest, AWriteThatFailsIsNotedAndTheExchangeStillRunsToItsEnd) {
    FileSizeLimit limit(20);
    const ScreenShot before = screen_now();
    {
        ScriptedHost host(line, {{'I', "I\r\n1 2 3 4\r\n5 6 7 8\r\n9 10 11 12\r\n13:next"}});
        capture_sectors("data");
        EXPECT_EQ(host.sent(), "I");
    }
    EXPECT_EQ(drain(), "next");
    EXPECT_EQ(text_of(read_bytes("DATA.SCT")), "\r\n1 2 3 4\r\n5 6 7 8\r\n");
    ASSERT_EQ(capture_progress.failed, 1);
    const CaptureFailure& f = capture_progress.failures[0];
    EXPECT_STREQ(f.name, "DATA.SCT");
    EXPECT_EQ(f.created, 1);
    EXPECT_EQ(f.kept, 20);
    EXPECT_STREQ(f.why, "File too large");
    EXPECT_EQ(window_stack.count, 1);
    EXPECT_EQ(screen_now(), before);

    {
        ScriptedHost host(line, {{'R', "R\r\n1%\r\n:"}});
        capture_ports("data");
    }
    EXPECT_EQ(text_of(read_bytes("DATA.PRT")), "\r\n1%\r\n");
    EXPECT_EQ(capture_progress.failed, 1);

    char text[512];
    capture_failure_text(text, sizeof text);
    EXPECT_STREQ(text, "could not write DATA.SCT: File too large (it holds the first 20 bytes)");
    capture_progress.failures[1] = {"NO\\DATA.FTR", 0, -1, "the directory NO does not exist"};
    capture_progress.failures[2] = {"DATA.INF", 1, 0, "No space left on device"};
    capture_progress.failed = 3;
    capture_failure_text(text, sizeof text);
    EXPECT_STREQ(text,
                 "could not write DATA.SCT: File too large (it holds the first 20 bytes); "
                 "could not create NO\\DATA.FTR: the directory NO does not exist; "
                 "could not write DATA.INF: No space left on device (it is empty)");
}

}  // namespace
