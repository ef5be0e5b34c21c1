// Fixtures for the configuration file and set-up screen tests (see configtest.h).
#include "tests/support/configtest.h"

#include "tests/support/haltwatch.h"

#include <chrono>

#include "capture/run.h"
#include "config/config.h"
#include "pc/keyboard.h"
#include "pc/machine.h"
#include "pc/power.h"
#include "screen/console.h"
#include "screen/window.h"

namespace {

// Bounds each step's wait for its screen and, separately, the wait after the last keys.
constexpr auto STEP_WAIT = std::chrono::seconds(5);

struct ExitThrown {
    int status;
};
struct AbortThrown {
    int reason;
};

// Neither hook returns: the exception unwinds out of the program code to ConfigTest::run, which
// turns it into a RunOutcome, so code that may end the run has to be called through run().
[[noreturn]] void throw_exit(int status) { throw ExitThrown{status}; }
[[noreturn]] void throw_abort(int reason) { throw AbortThrown{reason}; }

}  // namespace

// Both result vectors get their full size here, so the thread only assigns elements and never
// reallocates; it starts in the body, once every member is built.
KeyTypist::KeyTypist(std::vector<Step> steps)
    : steps_(std::move(steps)), shots_(steps_.size()), missed_(steps_.size(), 0) {
    thread_ = std::thread([this] { run(); });
}

KeyTypist::~KeyTypist() { finish(); }

// Setting done_ first cuts short any wait in run(), so the join is quick. Call this before reading
// shots() or missed(), which the thread writes until then. A second call does nothing more.
void KeyTypist::finish() {
    done_ = true;
    if (thread_.joinable()) thread_.join();
}

// A snapshot of the screen as the program left it when it began to wait for a key: taken
// while the main line halts with the key buffer empty, and only kept when that same halt is
// still on afterwards (a screen caught mid-drawing could pass a test's check by chance).
bool settled_screen(ScreenShot* shot) {
    // An odd sequence number means a halt is on. With 7 before and 7 after the snapshot it is
    // kept; with 8 before, or 7 then 9, it is refused, though `shot` may already be overwritten.
    const uint32_t before = haltwatch_sequence();
    if (before % 2 == 0 || pc_key_pending() != 0) return false;
    *shot = screen_now();
    return haltwatch_sequence() == before;
}

void KeyTypist::run() {
    for (size_t i = 0; i < steps_.size(); ++i) {
        auto until = std::chrono::steady_clock::now() + STEP_WAIT;
        ScreenShot shot = screen_now();
        if (steps_[i].ready) {
            // The order matters: `ready` only judges a settled screen. On a timeout the step is
            // marked missed, yet its keys are still typed.
            while (!(settled_screen(&shot) && steps_[i].ready(shot)) && !done_) {
                if (std::chrono::steady_clock::now() > until) {
                    missed_[i] = 1;
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        }
        shots_[i] = shot;
        pc_key_push_str(steps_[i].keys.c_str());
    }
    auto until = std::chrono::steady_clock::now() + STEP_WAIT;
    while (!done_ && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    if (!done_) pc_keyboard_set_present(0);
}

void ConfigTest::SetUp() {
    watchdog = std::make_unique<Watchdog>(std::chrono::seconds(60), ::testing::UnitTest::GetInstance()->current_test_info()->name());
    dir = std::make_unique<TempDir>();
    pc_reset();
    haltwatch_install();
    con_init();
    if (window_stack.count == 0) win_init();
    pc_key_clear();
    pc_keyboard_set_present(1);
    varnox_exit_hook = throw_exit;
    pc_set_abort_handler(throw_abort);
}

// The watchdog goes last, so a cleanup that hangs is still under its watch.
void ConfigTest::TearDown() {
    if (config_port_taken()) config_close_port();
    win_close_all();
    pc_set_abort_handler(nullptr);
    varnox_exit_hook = nullptr;
    pc_keyboard_set_present(0);
    dir.reset();
    watchdog.reset();
}

RunOutcome ConfigTest::run(const std::function<void()>& body) {
    RunOutcome outcome;
    ::testing::internal::CaptureStderr();
    try {
        body();
    } catch (const ExitThrown& e) {
        outcome.exit_status = e.status;
    } catch (const AbortThrown& e) {
        outcome.abort_reason = e.reason;
    }
    outcome.message = ::testing::internal::GetCapturedStderr();
    return outcome;
}

// For a five-letter text at column 10, `end` is 15: columns 10 to 14 must match and the cursor
// must be at 15.
bool prompt_shown(const ScreenShot& shot, int column, int row, const std::string& text) {
    int end = column + static_cast<int>(text.size());
    return screen_text(shot, row, column, end - 1) == text && shot.cursor_row == row && shot.cursor_column == end;
}
