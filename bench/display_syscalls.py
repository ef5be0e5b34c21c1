#!/usr/bin/env python3
"""What the display thread asks of the kernel on a live run: build/varnox in an 80 x 25 tmux pane
against build/hostsim, under strace, and per frame (a round of the thread that wrote to the
terminal) the write() calls and the polls for typed keys (a poll of the terminal alone, with no
wait), besides the thread's own waits (the wake-up pipe and the terminal together). Then, with
--cpu, a further live run without strace and the CPU of each of the program's threads (the main
line and the display thread), read from /proc until the program ends.

usage: bench/display_syscalls.py [--build DIR] [--sectors N] [--baud N] [--cpu]

Needs strace and tmux. The run's files are compared with the host simulator's as in
run_bench.py; a difference or a failed run exits 1.
"""
import argparse
import collections
import os
import re
import shutil
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import run_bench  # noqa: E402  (the host simulator, the tmux pane and the file check)

CALL = re.compile(r"^(\d+)\s+(\w+)\((.*)")


def analyse(trace_path):
    """Counts, for the display thread, its writes, frames, waits and polls for typed keys."""
    calls = []   # (tid, name, arguments and result)
    pending = {}
    with open(trace_path) as f:
        for line in f:
            tid = line.split(None, 1)[0]
            if "<... " in line and " resumed>" in line:
                name, start = pending.pop(tid, (None, ""))
                if name:
                    calls.append((tid, name, start + line.split("resumed>", 1)[1]))
                continue
            m = CALL.match(line)
            if not m:
                continue
            if line.rstrip().endswith("<unfinished ...>"):
                pending[m.group(1)] = (m.group(2), m.group(3).replace("<unfinished ...>", ""))
            else:
                calls.append((m.group(1), m.group(2), m.group(3)))
    main = min((tid for tid, _, _ in calls), key=int)
    per_frame, writes_now = [], 0
    counts = collections.Counter()
    for tid, name, rest in calls:
        if tid == main:
            continue
        if name == "write":
            counts["writes"] += 1
            writes_now += 1
        elif name == "poll" and rest.count("{fd=") == 1 and ", 1, 0)" in rest:
            counts["key polls"] += 1
        elif name == "poll":
            counts["waits"] += 1
            if writes_now:
                per_frame.append(writes_now)
                writes_now = 0
    if writes_now:
        per_frame.append(writes_now)
    counts["frames"] = len(per_frame)
    return counts, sorted(per_frame)


def live_run(build, sectors, baud, workdir, run_dir, label, prefix, mismatches, on_start=None):
    """One live harvest in a private tmux pane, the program run under `prefix` (strace or
    nothing); its run's record, with what differed from the host's files added to mismatches."""
    host = run_bench.HostSim(build, workdir, sectors, baud)
    try:
        tmux = run_bench.Tmux(workdir)
        try:
            result = run_bench.run_live(tmux, prefix + [os.path.join(build, "varnox"), run_bench.BASE], run_dir,
                                        {"VARNOX_COM1": host.pty + ",irq=4"}, on_start=on_start)
        finally:
            tmux.stop()
    finally:
        host.stop()
    if not (os.WIFEXITED(result["status"]) and os.WEXITSTATUS(result["status"]) == 0):
        mismatches.append("%s: exited with status %#x" % (label, result["status"]))
    run_bench.check_files(run_dir, host.expect_dir, label, mismatches)
    return result


def thread_cpu(build, sectors, baud, mismatches):
    """A live run without strace: each thread's CPU in seconds (scheduler accounting), the main
    line first, and the whole process's from its rusage."""
    root = tempfile.mkdtemp(prefix="varnox-display-cpu-")
    workdir, run_dir = run_bench.prepare(root, "live")
    seen = {}
    done = threading.Event()

    def follow(pid):
        def loop():
            while not done.is_set():
                try:
                    tasks = os.listdir("/proc/%d/task" % pid)
                except OSError:
                    return
                for task in tasks:
                    stat = run_bench.read_proc("/proc/%d/task/%s/schedstat" % (pid, task))
                    if stat:
                        seen[int(task)] = int(stat.split()[0])
                time.sleep(0.005)
        threading.Thread(target=loop, daemon=True).start()

    try:
        result = live_run(build, sectors, baud, workdir, run_dir, "live (cpu)", [], mismatches, on_start=follow)
    finally:
        done.set()
    if mismatches:
        mismatches.append("live (cpu): its run directory is %s" % root)
    else:
        shutil.rmtree(root, ignore_errors=True)
    # Up to its last look before the end: a few milliseconds of the last frame may be missed.
    return result["cpu"], [seen[tid] / 1e9 for tid in sorted(seen)]


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--build", default=os.path.join(os.path.dirname(run_bench.HERE), "build"))
    p.add_argument("--sectors", type=int, default=3500)
    p.add_argument("--baud", type=int, default=115200)
    p.add_argument("--cpu", action="store_true", help="also a live run without strace, CPU per thread")
    args = p.parse_args()
    args.build = os.path.abspath(args.build)   # the runs start in directories of their own
    for tool in ("strace", "tmux"):
        if shutil.which(tool) is None:
            run_bench.fail(tool + " is needed")
    root = tempfile.mkdtemp(prefix="varnox-display-")
    mismatches = []
    workdir, run_dir = run_bench.prepare(root, "live")
    trace = os.path.join(workdir, "trace")
    live_run(args.build, args.sectors, args.baud, workdir, run_dir, "live",
             ["strace", "-f", "-qq", "-e", "trace=write,poll", "-o", trace], mismatches)
    if args.cpu and not mismatches:
        cpu = thread_cpu(args.build, args.sectors, args.baud, mismatches)
    else:
        cpu = None
    if mismatches:
        print("FAILED (run directories kept in %s):" % root, file=sys.stderr)
        for m in mismatches:
            print("  " + m, file=sys.stderr)
        sys.exit(1)
    counts, per_frame = analyse(trace)
    shutil.rmtree(root, ignore_errors=True)
    frames = max(counts["frames"], 1)
    print("display thread, live in an 80 x 25 tmux pane, --sectors %d at %d baud:" % (args.sectors, args.baud))
    print("  frames %d, write() %d (%.1f a frame, median %d, most %d), key polls %d (%.1f a frame), waits %d"
          % (counts["frames"], counts["writes"], counts["writes"] / frames,
             per_frame[len(per_frame) // 2] if per_frame else 0, per_frame[-1] if per_frame else 0,
             counts["key polls"], counts["key polls"] / frames, counts["waits"]))
    if cpu:
        total, threads = cpu
        print("  without strace: CPU %.3f s, of it main line %s s, display thread %s s"
              % (total, "%.3f" % threads[0] if threads else "-",
                 " + ".join("%.3f" % t for t in threads[1:]) or "-"))


if __name__ == "__main__":
    main()
