// Fuzz target: arbitrary lock file contents, as any user may leave them in the lock directory,
// through TtyLine::open on a pty and its close: under one of the pty's own lock names, and under
// a name of another program's (read for an owner that has the pty open). Whatever the files say,
// the line either opens with our own lock files in place of the pty's (removed again on close)
// or is refused, and the other program's file is left as it was.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "pc/linux/lines/ttyline.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

std::string read_all(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct PtyOnce {
    int master = -1;
    std::string slave;
    PtyOnce() {
        master = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
        if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) std::abort();
        slave = ptsname(master);
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static PtyOnce pty;
    FuzzWorkDir in_work_dir;
    const std::string text(reinterpret_cast<const char*>(data), size);
    const pid_t pid = tty_lock_file_pid(text.data(), text.size());
    if (pid < 0) std::abort();

    const std::vector<std::string> names = tty_lock_names(tty_device_names(pty.slave));
    if (names.empty()) std::abort();
    const std::string lock = "./" + names.front(), other = "./LCK..fuzz-other";
    for (const std::string& path : {lock, other}) {
        FILE* f = std::fopen(path.c_str(), "wb");
        if (!f) std::abort();
        std::fwrite(text.data(), 1, text.size(), f);
        std::fclose(f);
    }
    TtyLine line(pty.slave, ".");
    std::string problem;
    if (line.open(&problem)) {
        char ours[16];
        std::snprintf(ours, sizeof ours, "%10d\n", int(getpid()));
        for (const std::string& name : names)
            if (read_all("./" + name) != ours) std::abort();
        line.close();
        for (const std::string& name : names)
            if (access(("./" + name).c_str(), F_OK) == 0) std::abort();
    } else {
        if (problem.find(" is in use by ") == std::string::npos) std::abort();
        if (read_all(lock) != text) std::abort();
        for (const std::string& name : names) std::remove(("./" + name).c_str());
    }
    if (read_all(other) != text) std::abort();
    std::remove(other.c_str());
    return 0;
}
