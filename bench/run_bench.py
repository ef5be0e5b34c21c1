#!/usr/bin/env python3
"""Whole-run benchmark: build/varnox over a pty against build/hostsim, measured from outside.

Runs, each against a fresh host simulator paced at the line speed:
  headless     varnox with no terminal (the display off)
  unpaced      the same against a host that writes at --unpaced-baud into a line of --baud,
               so the kernel always holds more than the line has delivered
  live tmux    varnox in a tmux pane, the display drawn
  pexpect      bench/pexpect_harvest.py, the same exchange scripted with pexpect
  command      varnox headless with COM1 wired to a command: hostsim --stdio itself, then
               ssh -tt to a dropbear of the script's own on a loopback port whose forced
               command is hostsim --stdio (skipped without dropbear and ssh); the command's own
               CPU is measured apart and left out of varnox's
  floor        build/bench/floor_receiver, the same exchange by a minimal receiver in C that
               looks at the line as Varnox does and writes one write per line end
  silent host  varnox waiting on a host stalled half-way through the sector report, for
               --idle-seconds (headless, and live in tmux)
and prints one table, headless CPU per MB over the floor's, and the round trips of a further
headless run and floor run traced with strace (the host's last byte written before an answer,
to the answer written; median, p95, max). The files of every complete run are compared byte
for byte with the ones the host simulator says a correct run makes; any difference fails the
run (exit 1).

usage: bench/run_bench.py [--build DIR] [--sectors N] [--baud N] [--idle-seconds S]
                          [--skip-live] [--skip-pexpect] [--skip-command] [--unpaced-baud N]
                          [--skip-latency]
"""
import argparse
import json
import os
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
EXTENSIONS = (".SCT", ".PRT", ".FTR", ".INF")
BASE = "BENCH"
MB = 1e6
TIMEOUT = 600   # seconds any one run may take before it counts as hung


def fail(message):
    print("run_bench: " + message, file=sys.stderr)
    sys.exit(1)


def wait_until(condition, timeout, what):
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            fail("timed out waiting for " + what)
        time.sleep(0.01)


def read_proc(path):
    try:
        with open(path) as f:
            return f.read()
    except OSError:
        return None


def write_chars(pid):
    """Bytes the process has handed to write() and friends so far."""
    for line in (read_proc("/proc/%d/io" % pid) or "").splitlines():
        if line.startswith("wchar:"):
            return int(line.split()[1])
    fail("cannot read /proc/%d/io" % pid)


def cpu_ns(pid):
    """CPU time of every thread of the process so far, in nanoseconds (scheduler accounting,
    finer than the clock ticks of /proc/PID/stat)."""
    total = 0
    for task in os.listdir("/proc/%d/task" % pid):
        stat = read_proc("/proc/%d/task/%s/schedstat" % (pid, task))
        if stat:
            total += int(stat.split()[0])
    return total


class HostSim:
    """build/hostsim on its own pty; counts what it sends to the program."""

    def __init__(self, build, workdir, sectors, baud, stall=None, host_baud=None, trace=None):
        self.expect_dir = os.path.join(workdir, "expect")
        os.makedirs(self.expect_dir)
        argv = [os.path.join(build, "hostsim"), "--baud", str(host_baud or baud), "--sectors", str(sectors),
                "--expect", self.expect_dir, BASE]
        if trace:
            argv = strace_argv(trace) + argv
        if stall:
            argv += ["--stall-in", stall]
        # A group of its own: stopped, a traced host goes with its strace (which alone would
        # detach and leave the host running).
        self.proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                     stdin=subprocess.DEVNULL, start_new_session=True)
        self.lines = []
        self.out_bytes = 0
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        wait_until(lambda: any(l.startswith("pty: ") for l in self.lines) or self.proc.poll() is not None,
                   10, "the host simulator's pty")
        pty = [l for l in self.lines if l.startswith("pty: ")]
        if not pty:
            fail("the host simulator did not start: " + " / ".join(self.lines))
        self.pty = pty[0][5:]
        if host_baud:
            # The host writes as fast as host_baud lets it; the line (the slave's speed, which
            # varnox keeps and paces by) stays at `baud`.
            import termios
            fd = os.open(self.pty, os.O_RDWR | os.O_NOCTTY)
            try:
                attrs = termios.tcgetattr(fd)
                speed = getattr(termios, "B%d" % baud)
                attrs[4] = attrs[5] = speed
                termios.tcsetattr(fd, termios.TCSANOW, attrs)
            finally:
                os.close(fd)
        # Everything it writes from here on, apart from its own stage lines, goes to the program.
        self.start_wchar = write_chars(self.proc.pid)
        self.start_out = self.out_bytes

    def _read(self):
        for raw in self.proc.stdout:
            self.out_bytes += len(raw)
            self.lines.append(raw.decode(errors="replace").rstrip("\n"))

    def has_line(self, line):
        return line in self.lines

    def sent(self):
        """Bytes sent to the program since the pty was ready."""
        return write_chars(self.proc.pid) - self.start_wchar - (self.out_bytes - self.start_out)

    def stop(self):
        def signal_group(sig):
            try:
                os.killpg(self.proc.pid, sig)
            except ProcessLookupError:
                pass
        signal_group(signal.SIGTERM)
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            signal_group(signal.SIGKILL)
            self.proc.wait()
        self.reader.join(5)


def strace_argv(out):
    """strace for the round trips: every write, with its time and the file it went to."""
    return ["strace", "-f", "--seccomp-bpf", "-ttt", "-y", "-e", "trace=write", "-s", "0", "-o", out]


def write_times(trace, path_part):
    """Times of the traced writes to a file whose name holds path_part."""
    times = []
    with open(trace) as f:
        for line in f:
            fields = line.split(None, 2)
            if len(fields) == 3 and fields[2].startswith("write(") and path_part in fields[2].split(",")[0]:
                times.append(float(fields[1]))
    return times


def round_trips(host_trace, program_trace, line_path):
    """For each write of the program to the line that answers the host (the host wrote since the
    program's last write), the time since the host last wrote: the host's last byte in, to the
    answer out. In milliseconds, sorted."""
    host = write_times(host_trace, "</dev/ptmx>")
    answers = write_times(program_trace, "<%s>" % line_path)
    trips = []
    h = 0
    previous = None
    for t in answers:
        while h < len(host) and host[h] <= t:
            h += 1
        if h and previous is not None and host[h - 1] > previous:
            trips.append((t - host[h - 1]) * 1000)
        previous = t
    return sorted(trips)


def distribution(trips):
    if not trips:
        return "no round trips traced"
    at = lambda q: trips[min(len(trips) - 1, int(q * len(trips)))]
    return "%d round trips: median %.2f ms, p95 %.2f ms, max %.2f ms" % (len(trips), at(0.5), at(0.95), trips[-1])


def peak_rss_kb(pid):
    """The process's resident high-water mark. (ru_maxrss would not do: it keeps the size of
    the Python process the child was forked from, before its exec.)"""
    for line in (read_proc("/proc/%d/status" % pid) or "").splitlines():
        if line.startswith("VmHWM:"):
            return int(line.split()[1])
    return 0


def wait_measured(pid, deadline):
    """Waits for the child, following its peak RSS; None at the deadline."""
    peak = 0
    start = time.monotonic()
    while True:
        peak = max(peak, peak_rss_kb(pid))
        done, status, rusage = os.wait4(pid, os.WNOHANG)
        if done:
            return {"status": status, "cpu": rusage.ru_utime + rusage.ru_stime, "maxrss_kb": peak,
                    "wall": time.monotonic() - start}
        if time.monotonic() > deadline:
            return None
        time.sleep(0.002)


def run_headless(argv, cwd, env, on_start=None):
    """Runs argv without a controlling terminal; returns its exit status, CPU and peak RSS."""
    with open(os.path.join(cwd, "stdout.txt"), "wb") as out:
        start = time.monotonic()
        proc = subprocess.Popen(argv, cwd=cwd, env=env, stdin=subprocess.DEVNULL, stdout=out,
                                stderr=subprocess.STDOUT, start_new_session=True)
        if on_start:
            on_start(proc.pid)
        result = wait_measured(proc.pid, start + TIMEOUT)
        if result is None:
            os.killpg(proc.pid, signal.SIGKILL)
            fail("%s did not finish within %d s" % (argv[0], TIMEOUT))
        proc.returncode = result["status"]
        result["wall"] = time.monotonic() - start
        return result


class Tmux:
    """A private tmux server with one 80 x 25 pane, for runs with the display live."""

    def __init__(self, workdir):
        self.socket = os.path.join(workdir, "tmux.sock")

    def cmd(self, *args):
        return subprocess.run(["tmux", "-S", self.socket] + list(args), check=True, capture_output=True)

    def run(self, argv, cwd, env_vars):
        command = " ".join("%s=%s" % (k, shlex.quote(v)) for k, v in env_vars.items())
        command = "cd %s && env %s %s" % (shlex.quote(cwd), command, " ".join(shlex.quote(a) for a in argv))
        self.cmd("-f", "/dev/null", "new-session", "-d", "-x", "80", "-y", "25", command)

    def stop(self):
        subprocess.run(["tmux", "-S", self.socket, "kill-server"], capture_output=True)


def run_live(tmux, argv, cwd, env_vars, on_start=None):
    """Runs argv in the tmux pane through this script's --wrap, which reports its rusage."""
    report = os.path.join(cwd, "rusage.json")
    wrapped = [sys.executable, os.path.abspath(__file__), "--wrap", report, "--"] + argv
    tmux.run(wrapped, cwd, env_vars)
    pid_file = report + ".pid"
    wait_until(lambda: os.path.exists(pid_file), 10, "the program in tmux to start")
    if on_start:
        with open(pid_file) as f:
            on_start(int(f.read()))
    wait_until(lambda: os.path.exists(report), TIMEOUT, "the program in tmux to finish")
    with open(report) as f:
        return json.load(f)


def wrap(report, argv):
    """--wrap: runs argv in this terminal, then writes its exit status, CPU and peak RSS."""
    start = time.monotonic()
    proc = subprocess.Popen(argv)
    with open(report + ".pid.tmp", "w") as f:
        f.write(str(proc.pid))
    os.rename(report + ".pid.tmp", report + ".pid")
    result = wait_measured(proc.pid, start + TIMEOUT)
    if result is None:
        proc.kill()
        result = wait_measured(proc.pid, time.monotonic() + 10)
    result["wall"] = time.monotonic() - start
    with open(report + ".tmp", "w") as f:
        json.dump(result, f)
    os.rename(report + ".tmp", report)


def check_files(run_dir, expect_dir, label, mismatches):
    for ext in EXTENSIONS:
        with open(os.path.join(expect_dir, BASE + ext), "rb") as f:
            want = f.read()
        path = os.path.join(run_dir, BASE + ext)
        got = open(path, "rb").read() if os.path.exists(path) else None
        if got != want:
            detail = "missing" if got is None else "%d bytes, %d expected" % (len(got), len(want))
            if got is not None:
                at = next((i for i, (a, b) in enumerate(zip(got, want)) if a != b), min(len(got), len(want)))
                detail += ", first difference at byte %d" % at
            mismatches.append("%s: %s differs (%s)" % (label, BASE + ext, detail))
    return sum(1 for m in mismatches if m.startswith(label + ":")) == 0


def prepare(root, name):
    workdir = os.path.join(root, name)
    run_dir = os.path.join(workdir, "run")
    os.makedirs(run_dir)
    with open(os.path.join(run_dir, "varnox2.cfg"), "wb") as f:
        f.write(b"\x01\x00\x04\x00")   # COM1 on IRQ 4
    return workdir, run_dir


def full_run(args, root, name, mode, mismatches, host_baud=None, traced=False):
    workdir, run_dir = prepare(root, name)
    host_trace = os.path.join(workdir, "host.strace") if traced else None
    program_trace = os.path.join(workdir, "program.strace")
    host = HostSim(args.build, workdir, args.sectors, args.baud, host_baud=host_baud, trace=host_trace)
    try:
        wiring = {"VARNOX_COM1": host.pty + ",irq=4"}
        varnox = [os.path.join(args.build, "varnox"), BASE]
        floor = [os.path.join(args.build, "bench", "floor_receiver"), host.pty, BASE]
        trace = strace_argv(program_trace) if traced else []
        if mode == "headless":
            result = run_headless(trace + varnox, run_dir, dict(os.environ, **wiring))
        elif mode == "floor":
            result = run_headless(trace + floor, run_dir, dict(os.environ))
        elif mode == "live":
            tmux = Tmux(workdir)
            try:
                result = run_live(tmux, varnox, run_dir, wiring)
            finally:
                tmux.stop()
        else:
            script = [sys.executable, os.path.join(HERE, "pexpect_harvest.py"), host.pty, BASE]
            result = run_headless(script, run_dir, dict(os.environ))
        time.sleep(0.1)   # anything still on its way through the pty has been written by now
        sent = host.sent()
    finally:
        host.stop()
    if not (os.WIFEXITED(result["status"]) and os.WEXITSTATUS(result["status"]) == 0):
        mismatches.append("%s: exited with status %#x" % (name, result["status"]))
    result["sent"] = sent
    result["files_ok"] = check_files(run_dir, host.expect_dir, name, mismatches)
    if traced:
        result["trips"] = round_trips(host_trace, program_trace, host.pty)
    return result


def shell_times(path):
    """The CPU seconds of a shell and its children, as its `times` builtin wrote them."""
    try:
        with open(path) as f:
            fields = f.read().split()
    except OSError:
        return None
    seconds = []
    for field in fields:
        minutes, _, rest = field.partition("m")
        seconds.append(int(minutes) * 60 + float(rest.rstrip("s")))
    return sum(seconds) if len(seconds) == 4 else None


class Dropbear:
    """dropbear on a loopback port with keys made here, whose one key's forced command is
    host.sh; in a mount namespace of its own with a directory of ours over the account's home
    (as an ordinary user in a user namespace too, with /etc/group lacking the tty group, which
    is not mapped there), so that no home or system file is touched. None when it cannot run."""

    @staticmethod
    def start(workdir, host_argv):
        import pwd
        import socket
        tools = [shutil.which(t, path="/usr/sbin:/usr/bin:/sbin:/bin") for t in
                 ("dropbear", "dropbearkey", "ssh", "ssh-keygen", "unshare")]
        if None in tools:
            return None
        dropbear, dropbearkey, ssh, keygen, unshare = tools
        d = Dropbear()
        d.dir = os.path.join(workdir, "ssh")
        home = os.path.join(d.dir, "home")
        os.makedirs(os.path.join(home, ".ssh"), mode=0o700)
        os.chmod(home, 0o700)
        subprocess.run([dropbearkey, "-t", "ed25519", "-f", os.path.join(d.dir, "hostkey")], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        subprocess.run([keygen, "-q", "-t", "ed25519", "-N", "", "-f", os.path.join(d.dir, "userkey")], check=True)
        host_sh = os.path.join(d.dir, "host.sh")
        with open(host_sh, "w") as f:
            f.write("#!/bin/sh\nexec %s\n" % " ".join(shlex.quote(a) for a in host_argv))
        os.chmod(host_sh, 0o755)
        keys = os.path.join(home, ".ssh", "authorized_keys")
        with open(os.path.join(d.dir, "userkey.pub")) as pub, open(keys, "w") as f:
            f.write('command="%s",no-port-forwarding %s' % (host_sh, pub.read()))
        os.chmod(keys, 0o600)
        with socket.socket() as probe:
            probe.bind(("127.0.0.1", 0))
            d.port = probe.getsockname()[1]
        me = pwd.getpwuid(os.getuid())
        server = "%s -F -E -s -j -k -p 127.0.0.1:%d -r %s" % (shlex.quote(dropbear), d.port,
                                                            shlex.quote(os.path.join(d.dir, "hostkey")))
        # The server sees this user with the run's home and a shell it accepts, from a copy of
        # the account database mounted in its own namespace (a service account's home may be
        # /nonexistent, its shell nologin).
        passwd_copy = os.path.join(d.dir, "passwd")
        with open("/etc/passwd") as src, open(passwd_copy, "w") as dst:
            found = False
            for line in src:
                fields = line.rstrip("\n").split(":")
                if fields[0] == me.pw_name and len(fields) >= 7:
                    fields[5], fields[6] = home, "/bin/sh"
                    found = True
                dst.write(":".join(fields) + "\n")
            if not found:
                dst.write("%s:x:%d:%d::%s:/bin/sh\n" % (me.pw_name, os.getuid(), os.getgid(), home))
        mounts = "mount --bind %s /etc/passwd" % shlex.quote(passwd_copy)
        if os.getuid() == 0:
            argv = [unshare, "--mount", "--propagation", "private", "/bin/sh", "-c", mounts + " && exec " + server]
        else:
            group = os.path.join(d.dir, "group")
            with open("/etc/group") as src, open(group, "w") as dst:
                dst.writelines(l for l in src if not l.startswith("tty:"))
            argv = [unshare, "--user", "--map-user=%d" % os.getuid(), "--map-group=%d" % os.getgid(), "--mount",
                    "--keep-caps", "/bin/sh", "-c",
                    mounts + " && mount --bind %s /etc/group && exec %s" % (shlex.quote(group), server)]
        d.proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                  stderr=open(os.path.join(d.dir, "dropbear.log"), "wb"), start_new_session=True)
        listening = "0100007F:%04X 00000000:0000 0A" % d.port

        def up():
            with open("/proc/net/tcp") as f:
                return listening in f.read() or d.proc.poll() is not None
        wait_until(up, 10, "dropbear to listen")
        if d.proc.poll() is not None:
            return None
        d.ssh = ("%s -q -tt -e none -F /dev/null -o BatchMode=yes -o IdentitiesOnly=yes "
                 "-o StrictHostKeyChecking=accept-new -o UserKnownHostsFile=%s -i %s -p %d -l %s 127.0.0.1") % (
            shlex.quote(ssh), shlex.quote(os.path.join(d.dir, "known_hosts")),
            shlex.quote(os.path.join(d.dir, "userkey")), d.port, shlex.quote(me.pw_name))
        return d

    def stop(self):
        try:
            os.killpg(self.proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        self.proc.wait()


def command_run(args, root, name, over_ssh, mismatches):
    """varnox headless on a command wiring; the command's CPU (its shell's `times`: the shell
    and what it waited for) is taken out of varnox's, whose wait4 counts what it reaped."""
    workdir, run_dir = prepare(root, name)
    expect_dir = os.path.join(workdir, "expect")
    os.makedirs(expect_dir)
    host = [os.path.join(args.build, "hostsim"), "--stdio", "--baud", str(args.baud), "--sectors",
            str(args.sectors), "--expect", expect_dir, BASE]
    server = None
    if over_ssh:
        server = Dropbear.start(workdir, host)
        if server is None:
            return None
        command = server.ssh + " 2>/dev/null"
    else:
        command = " ".join(shlex.quote(a) for a in host)
    times = os.path.join(workdir, "times")
    # The shell notes its times when the run hangs its terminal up (and when the command ends).
    wrapped = "trap 'times > %s; exit' HUP; %s; times > %s" % (shlex.quote(times), command, shlex.quote(times))
    try:
        varnox = [os.path.join(args.build, "varnox"), BASE]
        result = run_headless(varnox, run_dir, dict(os.environ, VARNOX_COM1="exec,irq=4:" + wrapped))
    finally:
        if server:
            server.stop()
    if not (os.WIFEXITED(result["status"]) and os.WEXITSTATUS(result["status"]) == 0):
        mismatches.append("%s: exited with status %#x" % (name, result["status"]))
    spent = shell_times(times)
    if spent is None:
        mismatches.append("%s: the command's CPU was not reported" % name)
    else:
        result["command_cpu"] = spent
        result["cpu"] -= spent
    result["files_ok"] = check_files(run_dir, expect_dir, name, mismatches)
    return result


def idle_run(args, root, name, mode, mismatches):
    workdir, run_dir = prepare(root, name)
    host = HostSim(args.build, workdir, args.sectors, args.baud, stall="sector")
    pid = []
    result = {}
    try:
        wiring = {"VARNOX_COM1": host.pty + ",irq=4"}
        varnox = [os.path.join(args.build, "varnox"), BASE]

        def measure(child):
            pid.append(child)
            wait_until(lambda: host.has_line("stage: sector half"), TIMEOUT, "the host to stall")
            time.sleep(0.5)   # the program has taken in every byte and settled into its wait
            c0, t0 = cpu_ns(child), time.monotonic()
            time.sleep(args.idle_seconds)
            c1, t1 = cpu_ns(child), time.monotonic()
            result["idle"] = (c1 - c0) / 1e9 / (t1 - t0)
            os.kill(child, signal.SIGTERM)

        if mode == "headless":
            done = {}
            t = threading.Thread(target=lambda: done.update(
                run_headless(varnox, run_dir, dict(os.environ, **wiring), on_start=lambda p: pid.append(p))))
            t.start()
            wait_until(lambda: pid, 10, "varnox to start")
            measure(pid.pop())
            t.join(TIMEOUT)
            result.update(done)
        else:
            tmux = Tmux(workdir)
            try:
                done = run_live(tmux, varnox, run_dir, wiring, on_start=measure)
            finally:
                tmux.stop()
            result.update(done)
    finally:
        host.stop()
    if "idle" not in result:
        mismatches.append("%s: no idle measurement" % name)
    return result


def table(rows, args):
    head = ["run", "host bytes", "wall s", "line s", "wall/line", "CPU s", "CPU s/MB", "command CPU s/MB",
            "peak RSS MB", "idle CPU %", "files"]
    lines = [head]
    for name, r in rows:
        line_s = r["sent"] * 10 / args.baud if "sent" in r else None
        cells = [name,
                 str(r["sent"]) if "sent" in r else "-",
                 "%.2f" % r["wall"] if "sent" in r else "-",
                 "%.2f" % line_s if line_s else "-",
                 "%.3f" % (r["wall"] / line_s) if line_s else "-",
                 "%.3f" % r["cpu"] if "sent" in r else "-",
                 "%.2f" % (r["cpu"] / (r["sent"] / MB)) if "sent" in r and r["sent"] else "-",
                 "%.2f" % (r["command_cpu"] / (r["sent"] / MB)) if "command_cpu" in r and r["sent"] else "-",
                 "%.1f" % (r["maxrss_kb"] / 1024) if "maxrss_kb" in r else "-",
                 "%.3f" % (100 * r["idle"]) if "idle" in r else "-",
                 ("4/4 identical" if r["files_ok"] else "DIFFER") if "files_ok" in r else "-"]
        lines.append(cells)
    widths = [max(len(l[i]) for l in lines) for i in range(len(head))]
    out = []
    for n, l in enumerate(lines):
        out.append("| " + " | ".join(c.ljust(w) if i == 0 else c.rjust(w) for i, (c, w) in
                                      enumerate(zip(l, widths))) + " |")
        if n == 0:
            out.append("|" + "|".join("-" * (w + 2) for w in widths) + "|")
    return "\n".join(out)


def main():
    if len(sys.argv) > 3 and sys.argv[1] == "--wrap" and sys.argv[3] == "--":
        wrap(sys.argv[2], sys.argv[4:])
        return
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--build", default=os.path.join(os.path.dirname(HERE), "build"))
    p.add_argument("--sectors", type=int, default=3500, help="host universe size (3500: about 200 KB received)")
    p.add_argument("--baud", type=int, default=115200)
    p.add_argument("--idle-seconds", type=float, default=10)
    p.add_argument("--skip-live", action="store_true")
    p.add_argument("--skip-pexpect", action="store_true")
    p.add_argument("--skip-command", action="store_true", help="leave out the command wiring rows")
    p.add_argument("--skip-latency", action="store_true", help="no traced runs for the round trips")
    p.add_argument("--unpaced-baud", type=int, default=921600,
                   help="the host's own pace for the unpaced-host row, the line staying at --baud (0: no such row)")
    args = p.parse_args()
    args.build = os.path.abspath(args.build)
    for tool in ("varnox", "hostsim", "bench/floor_receiver"):
        if not os.access(os.path.join(args.build, tool), os.X_OK):
            fail("no %s in %s: build first (cmake --build %s)" % (tool, args.build, args.build))
    if not args.skip_live and shutil.which("tmux") is None:
        fail("tmux is needed for the live runs (or pass --skip-live)")
    if not args.skip_latency and shutil.which("strace") is None:
        fail("strace is needed for the round trips (or pass --skip-latency)")

    mismatches = []
    rows = []
    root = tempfile.mkdtemp(prefix="varnox-run-bench-")
    try:
        rows.append(("varnox headless", full_run(args, root, "headless", "headless", mismatches)))
        rows.append(("floor: minimal C receiver", full_run(args, root, "floor", "floor", mismatches)))
        if args.unpaced_baud:
            rows.append(("varnox headless, unpaced host", full_run(args, root, "unpaced", "headless", mismatches,
                                                                  host_baud=args.unpaced_baud)))
        if not args.skip_live:
            rows.append(("varnox live in tmux", full_run(args, root, "live", "live", mismatches)))
        if not args.skip_pexpect:
            rows.append(("pexpect script", full_run(args, root, "pexpect", "pexpect", mismatches)))
        if not args.skip_command:
            # The host sends what it sends over the pty: the headless row's count is theirs too.
            for label, over_ssh in (("varnox headless, exec:hostsim", False), ("varnox headless, exec:ssh -tt", True)):
                r = command_run(args, root, label.split(", ")[1].replace(":", "-").replace(" ", ""), over_ssh,
                                mismatches)
                if r is None:
                    print("note: no %s row: dropbear, ssh or namespaces are not available" % label)
                    continue
                r["sent"] = rows[0][1]["sent"]
                rows.append((label, r))
        rows.append(("varnox headless, silent host", idle_run(args, root, "idle-headless", "headless",
                                                              mismatches)))
        if not args.skip_live:
            rows.append(("varnox live, silent host", idle_run(args, root, "idle-live", "live", mismatches)))
        traced = []
        if not args.skip_latency:
            traced.append(("varnox headless", full_run(args, root, "traced", "headless", mismatches, traced=True)))
            traced.append(("floor", full_run(args, root, "traced-floor", "floor", mismatches, traced=True)))
    finally:
        if not mismatches:
            shutil.rmtree(root, ignore_errors=True)

    print("%d baud, --sectors %d, silent host for %g s; MB = 10^6 bytes received" %
          (args.baud, args.sectors, args.idle_seconds))
    print(table(rows, args))
    per_mb = dict((name, r["cpu"] / (r["sent"] / MB)) for name, r in rows if r.get("sent"))
    if per_mb.get("floor: minimal C receiver"):
        print("headless CPU per MB over the floor's: %.2f" %
              (per_mb["varnox headless"] / per_mb["floor: minimal C receiver"]))
    for name, r in traced:
        print("round trip, %s (traced with strace): %s" % (name, distribution(r["trips"])))
    sent = {r["sent"] for _, r in rows if "sent" in r}
    if len(sent) > 1:
        print("note: the runs received different byte counts: %s" % sorted(sent))
    if mismatches:
        print("\nFAILED (run directories kept in %s):" % root, file=sys.stderr)
        for m in mismatches:
            print("  " + m, file=sys.stderr)
        sys.exit(1)


if __name__ == "__main__":
    main()
