// Fixtures for the host conversation and capture tests (see hostline.h).
#include "tests/support/hostline.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "capture/capture.h"
#include "pc/machine.h"
#include "pc/platform.h"
#include "pc/power.h"
#include "pc/video.h"
#include "screen/console.h"
#include "screen/window.h"
#include "serial/com.h"

ScreenShot screen_now() {
    ScreenShot shot;
    shot.cells.resize(VIDEO_CELLS);
    for (int i = 0; i < VIDEO_CELLS; ++i) shot.cells[i] = pc_video_read(i);
    pc_cursor_get(&shot.cursor_column, &shot.cursor_row);
    shot.cursor_column += 1;
    shot.cursor_row += 1;
    return shot;
}

std::string screen_text(const ScreenShot& shot, int row, int left, int right) {
    std::string text;
    // Cells lie row by row from index 0: with 80 columns, column 3 of row 2 is cell 1 * 80 + 2 =
    // 82.
    for (int column = left; column <= right; ++column)
        text += static_cast<char>(shot.cells[(row - 1) * VIDEO_COLUMNS + column - 1] & 0xFF);
    return text;
}

uint8_t screen_attribute(const ScreenShot& shot, int column, int row) {
    return static_cast<uint8_t>(shot.cells[(row - 1) * VIDEO_COLUMNS + column - 1] >> 8);
}

std::vector<std::string> interior_rows(const ScreenShot& shot, int left, int top, int right, int bottom) {
    std::vector<std::string> rows;
    for (int row = top + 1; row < bottom; ++row) {
        std::string text = screen_text(shot, row, left + 1, right - 1);
        // In an all-blank row the search gives npos, and npos + 1 wraps to 0, so the whole text
        // goes. The empty row is still kept, so indexes match screen rows.
        text.erase(text.find_last_not_of(' ') + 1);
        rows.push_back(text);
    }
    return rows;
}

std::string text_of(const std::vector<uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

ScriptedHost::ScriptedHost(TestLine* line, std::vector<Step> steps)
    : line_(line), steps_(std::move(steps)), actions_(steps_.size()) {
    testline_on_transmit(line_, &ScriptedHost::on_transmit, this);
}

// The line holds a bare pointer to this object, so the callback must go before the object does.
ScriptedHost::~ScriptedHost() { testline_on_transmit(line_, nullptr, nullptr); }

void ScriptedHost::after_step(size_t index, std::function<void()> action) { actions_.at(index) = std::move(action); }

std::string ScriptedHost::sent() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return sent_;
}

std::string ScriptedHost::expected() const {
    std::string bytes;
    for (const Step& step : steps_) bytes += static_cast<char>(step.expect);
    return bytes;
}

void ScriptedHost::on_transmit(uint8_t byte, void* context) {
    auto* host = static_cast<ScriptedHost*>(context);
    size_t index;
    {
        // The lock ends before the reply and the action, because an action that calls sent() takes
        // this same mutex.
        std::lock_guard<std::mutex> lock(host->mutex_);
        // The step is chosen by position alone; the byte is not compared with expect here. A test
        // does that by comparing sent() with expected().
        index = host->sent_.size();
        host->sent_ += static_cast<char>(byte);
    }
    if (index >= host->steps_.size()) return;
    const std::string& reply = host->steps_[index].reply;
    if (!reply.empty()) testline_inject(host->line_, reply.data(), reply.size());
    if (host->actions_[index]) host->actions_[index]();
}

void HostLineTest::SetUp() {
    watchdog = std::make_unique<Watchdog>(std::chrono::seconds(30), ::testing::UnitTest::GetInstance()->current_test_info()->name());
    dir = std::make_unique<TempDir>();
    pc_reset();
    line = pc_wire_test_line(1, 4);
    com_open(1, 4);
    con_init();
    if (window_stack.count == 0) win_init();
    capture_progress = CaptureProgress{};
}

void HostLineTest::TearDown() {
    testline_on_transmit(line, nullptr, nullptr);
    com_close(4, 1);
    dir.reset();
    watchdog.reset();
}

size_t HostLineTest::ring_count() {
    // The cast and mask bring a wrapped difference back into range: with a mask of 1023, head 1
    // and tail 1022 give 3.
    return static_cast<uint16_t>(rx_head.load() - rx_tail.load()) & RX_INDEX_MASK;
}

void HostLineTest::fill(const std::string& bytes) {
    // The target is taken before injecting, so bytes already unread count too. If the ring cannot
    // hold them all, the loop runs until the watchdog aborts.
    const size_t wanted = ring_count() + bytes.size();
    testline_inject(line, bytes.data(), bytes.size());
    while (ring_count() < wanted) pc_idle();
}

std::string HostLineTest::drain() {
    std::string bytes;
    int quiet = 0;
    // Three rounds in a row must find the ring empty and nothing pending, which gives a byte
    // between line and ring time to land. A byte read starts the count again.
    while (quiet < 3) {
        if (ring_count() > 0) {
            bytes += static_cast<char>(com_getc());
            quiet = 0;
        } else {
            if (testline_pending(line) == 0) ++quiet;
            pc_idle();
        }
    }
    return bytes;
}
