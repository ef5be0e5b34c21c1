// Fixtures for tests of the host conversation and the captures: the real driver on COM1 over
// an in-memory test line, the console and window stack on video memory, a fresh working
// directory, a scripted host answering what the program sends, and a watchdog, since the
// program's waits have no time-out.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pc/testline.h"
#include "tests/support/tempdir.h"
#include "tests/support/watchdog.h"

// The whole text screen at one moment: cells and cursor.
struct ScreenShot {
    std::vector<uint16_t> cells;   // 80 x 25, character in the low byte
    int cursor_column = 0;         // 1-based screen coordinates
    int cursor_row = 0;
    bool operator==(const ScreenShot&) const = default;
};
ScreenShot screen_now();
// The characters of one row from column `left` to `right` (1-based, inclusive).
std::string screen_text(const ScreenShot& shot, int row, int left, int right);
uint8_t screen_attribute(const ScreenShot& shot, int column, int row);
// The interior rows of a frame rectangle, each with its trailing blanks cut off.
std::vector<std::string> interior_rows(const ScreenShot& shot, int left, int top, int right, int bottom);

std::string text_of(const std::vector<uint8_t>& bytes);

// Answers the program as a host would: each byte the program transmits takes the next step
// of the script, whose reply goes onto the line at once. Bytes sent past the script's end get
// no reply. Every transmitted byte is also recorded, in order.
class ScriptedHost {
public:
    struct Step {
        uint8_t expect;        // the byte the program should send here
        std::string reply;     // what the host sends in answer
    };
    ScriptedHost(TestLine* line, std::vector<Step> steps);
    ~ScriptedHost();
    // Called on the main line right after the reply of step `index` was queued.
    void after_step(size_t index, std::function<void()> action);
    std::string sent() const;          // the program's bytes, in order
    std::string expected() const;      // the bytes the script expects, in order

private:
    static void on_transmit(uint8_t byte, void* context);
    TestLine* line_;
    std::vector<Step> steps_;
    std::vector<std::function<void()>> actions_;
    mutable std::mutex mutex_;
    std::string sent_;
};

class HostLineTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Unread bytes in the receive ring.
    static size_t ring_count();
    // Puts bytes on the line and waits until all of them are in the receive ring.
    void fill(const std::string& bytes);
    // Waits until every injected byte has reached the ring, then reads the ring empty.
    std::string drain();

    TestLine* line = nullptr;
    std::unique_ptr<Watchdog> watchdog;
    std::unique_ptr<TempDir> dir;
};
