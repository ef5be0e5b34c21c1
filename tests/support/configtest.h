// Fixtures for the configuration file and set-up screen tests: a fresh machine, the console
// and window stack on video memory, a working directory of its own, ways out of the run
// (varnox_fail, a key awaited in vain) turned into results, and a typist who waits for a
// given screen before typing, so a test can look at the screen while the program asks.
#pragma once
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/hostline.h"
#include "tests/support/tempdir.h"

// How a piece of the run ended.
struct RunOutcome {
    int exit_status = -1;     // the status varnox_fail ended the run with; -1 when it returned
    int abort_reason = 0;     // nonzero when the machine stopped it (e.g. a key awaited in vain)
    std::string message;      // what it wrote on standard error
};

// Types keys from a thread of its own. Each step waits (up to a few seconds) until `ready`
// holds for the screen, keeps that screen, then types its keys; a step without `ready` types
// at once. When the last keys are typed and the program still waits for one after a few
// seconds, the typist takes the keyboard away, which ends the wait through the machine's
// abort (RunOutcome::abort_reason), so a test fails instead of hanging.
class KeyTypist {
public:
    struct Step {
        std::function<bool(const ScreenShot&)> ready;
        std::string keys;
    };
    explicit KeyTypist(std::vector<Step> steps);
    ~KeyTypist();   // finish()es
    void finish();  // the program is done with the keyboard
    // The screen each step typed on, and whether its screen never came.
    const std::vector<ScreenShot>& shots() const { return shots_; }
    const std::vector<int>& missed() const { return missed_; }

private:
    void run();
    std::vector<Step> steps_;
    std::vector<ScreenShot> shots_;
    std::vector<int> missed_;
    std::atomic<bool> done_{false};
    std::thread thread_;
};

class ConfigTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    // Runs `body` (config_open_port, port_setup_screen...) and says how it ended.
    static RunOutcome run(const std::function<void()>& body);

    std::unique_ptr<Watchdog> watchdog;
    std::unique_ptr<TempDir> dir;
};

// The screen's row `row` shows `text` from `column` on and the cursor stands right after it:
// the program has written its prompt and waits for the answer.
bool prompt_shown(const ScreenShot& shot, int column, int row, const std::string& text);
