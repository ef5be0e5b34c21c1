// The halt: while the program has nothing to do the main line sleeps in ppoll() until a device's
// descriptor is ready for what it waits for (a byte to read from a line, room for a queued
// byte), a device's deadline passes (a line's housekeeping, a timer), another thread wakes the
// machine (a key pressed, a test's host injecting), or a stop signal comes in. A device that is
// ready now (a line holding bytes it has read) makes the halt a look at the descriptors without
// sleeping. The halt knows the devices only as the board lists them.
//
// Stop signals are blocked in every thread and read from a signalfd here, so no handler ever
// runs for them: a stop signal is noted at the next halt (the main line halts whenever the
// program finds nothing to do, or sits out the time its bus reads cost), and nothing can lose it.
#include "pc/linux/halt.h"

#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include "pc/cpu.h"
#include "pc/device.h"
#include "pc/linux/common/wakepipe.h"
#include "pc/machine.h"
#include "pc/slots.h"

namespace {

constexpr int STOP_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

WakePipe wake_pipe;
int signal_fd = -1;

void wake_now(void) { wakepipe_poke(&wake_pipe); }

void read_signals() {
    signalfd_siginfo info[4];
    ssize_t n;
    while ((n = read(signal_fd, info, sizeof info)) > 0) {
        for (ssize_t i = 0; i < n / ssize_t(sizeof info[0]); ++i) pc_note_stop_signal(int(info[i].ssi_signo));
    }
}

constexpr nfds_t FIRST_DEVICE = 2;
constexpr nfds_t MOST_FDS = FIRST_DEVICE + SLOTS_MOST;

// Sleeps in one ppoll() over the self-pipe, the signal descriptor and whatever descriptors the
// board's devices wait for, until one is ready or `until` (not at all while a device is ready
// now); then tells each device what came.
void sleep_until_event(DeviceSlots* slots, pc_time_ns until) {
    struct Waiting {
        void* self;
        short asked;     // on its descriptor
        bool ready_now;
        nfds_t at;       // its descriptor's place in fds (0: none)
    };
    Waiting waiting[SLOTS_MOST];
    int waiters = 0;
    bool any_ready = false;
    pollfd fds[MOST_FDS];
    nfds_t count = 0;
    fds[count++] = {wake_pipe.read_end, POLLIN, 0};
    fds[count++] = {signal_fd, POLLIN, 0};   // -1 (ignored by ppoll) until signals are caught
    for (int i = 0; i < slots_count(slots) && waiters < SLOTS_MOST; ++i) {
        const Device& device = slots_device(slots, i);
        const DeviceWait w = device.wait(device.self);
        const bool watched = w.fd >= 0 && w.events != 0;
        if (!watched && !w.ready_now) continue;
        Waiting& entry = waiting[waiters++];
        entry = {device.self, w.events, w.ready_now, 0};
        any_ready = any_ready || w.ready_now;
        if (!watched) continue;
        short events = 0;
        if (w.events & DEVICE_READABLE) events |= POLLIN;
        if (w.events & DEVICE_WRITABLE) events |= POLLOUT;
        entry.at = count;
        fds[count++] = {w.fd, events, 0};
    }
    pc_time_ns left = any_ready ? 0 : until - pc_now_ns();
    if (left < 0) left = 0;
    const timespec timeout{time_t(left / 1000000000), long(left % 1000000000)};
    const int ready = ppoll(fds, count, &timeout, nullptr);
    if (ready <= 0 && !any_ready) return;   // the deadline
    if (ready > 0 && (fds[0].revents & POLLIN)) wakepipe_drain(&wake_pipe);
    if (ready > 0 && (fds[1].revents & POLLIN)) read_signals();
    const pc_time_ns now = pc_now_ns();
    for (int i = 0; i < waiters; ++i) {
        const Waiting& entry = waiting[i];
        short events = entry.ready_now ? DEVICE_READABLE : 0;
        if (ready > 0 && entry.at != 0) {
            const short revents = fds[entry.at].revents;
            short came = 0;
            if (revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) came |= DEVICE_READABLE;
            if (revents & POLLOUT) came |= DEVICE_WRITABLE;
            events |= short(came & entry.asked);
        }
        if (!events) continue;
        // The device is found again by its self pointer: an earlier one may have unplugged it.
        for (int d = 0; d < slots_count(slots); ++d) {
            const Device& device = slots_device(slots, d);
            if (device.self != entry.self) continue;
            device.ready(device.self, events, now);
            break;
        }
    }
}

const CpuHalt LINUX_HALT = {sleep_until_event, wake_now};

}  // namespace

void linux_halt_install(void) {
    if (wake_pipe.read_end < 0 && !wakepipe_open(&wake_pipe)) return;   // the built-in halt stays: timed sleeps
    cpu_set_halt(&LINUX_HALT);
}

void linux_catch_stop_signals(void) {
    signal(SIGPIPE, SIG_IGN);
    signal(SIGXFSZ, SIG_IGN);
    if (signal_fd >= 0) return;
    sigset_t stop;
    linux_stop_signals(&stop);
    // Blocked before any other thread starts, so every thread inherits the mask.
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    signal_fd = signalfd(-1, &stop, SFD_NONBLOCK | SFD_CLOEXEC);
}

int linux_stop_signal_fd(void) { return signal_fd; }

void linux_take_stop_signals(void) {
    if (signal_fd >= 0) read_signals();
}

void linux_stop_signals(sigset_t* set) {
    sigemptyset(set);
    for (int sig : STOP_SIGNALS) sigaddset(set, sig);
}

const char* pc_stop_name(int reason) {
    switch (reason) {
        case SIGHUP: return "SIGHUP";
        case SIGINT: return "SIGINT";
        case SIGQUIT: return "SIGQUIT";
        case SIGTERM: return "SIGTERM";
        case PC_ABORT_LINE_LOST: return "line lost";
        case PC_ABORT_NO_KEYBOARD: return "no keyboard";
        default: return "signal";
    }
}
