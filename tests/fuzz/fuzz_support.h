// What the fuzz targets share: a private working directory, a machine made once, and a way to
// end a run that the program would end by leaving the process.
#pragma once
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "pc/machine.h"
#include "pc/power.h"
#include "screen/console.h"
#include "screen/window.h"

struct RunStopped {};

// Installed as the abort handler (and exit hook): unwinds back into the fuzz target.
[[noreturn]] inline void stop_run(int) { throw RunStopped{}; }

namespace fuzz_detail {

inline std::string& work_dir() {
    static std::string dir;
    return dir;
}

inline void remove_work_dir() {
    std::error_code ec;
    if (!work_dir().empty()) std::filesystem::remove_all(work_dir(), ec);
}

}  // namespace fuzz_detail

inline void fuzz_setup_once() {
    static bool done = false;
    if (done) return;
    done = true;
    std::string dir = (std::filesystem::temp_directory_path() / "varnox-fuzz-XXXXXX").string();
    if (!mkdtemp(dir.data())) std::abort();
    fuzz_detail::work_dir() = dir;
    // libFuzzer ends a bounded run with exit(), so the directory goes with the process.
    std::atexit(fuzz_detail::remove_work_dir);
    pc_reset();
    con_init();
    win_init();
}

// The program names its files relative to the current directory, so each input runs in the
// private directory; the directory the fuzzer was started in is back before the input's call
// returns, so that its relative corpus and artifact paths keep working.
class FuzzWorkDir {
public:
    FuzzWorkDir() {
        fuzz_setup_once();
        home_ = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (home_ < 0 || chdir(fuzz_detail::work_dir().c_str()) != 0) std::abort();
    }
    ~FuzzWorkDir() {
        if (fchdir(home_) != 0) std::abort();
        close(home_);
    }
    FuzzWorkDir(const FuzzWorkDir&) = delete;
    FuzzWorkDir& operator=(const FuzzWorkDir&) = delete;

private:
    int home_ = -1;
};
