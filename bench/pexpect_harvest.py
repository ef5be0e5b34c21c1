#!/usr/bin/env python3
"""The harvest as a user would script it without Varnox: pexpect on the serial device.

The same conversation with the same host, the same four files: BASE.SCT, BASE.PRT, BASE.FTR
and BASE.INF, DOS text with CR LF line ends. run_bench.py runs it beside build/varnox to see
what the ordinary way of doing the job costs.

usage: pexpect_harvest.py DEVICE BASE     (files written in the current directory)
"""
import os
import re
import sys
import termios
import tty

import pexpect
import pexpect.fdpexpect

ESC = rb"\x1b[^A-Za-z]*[A-Za-z]"          # an escape sequence, up to its first ASCII letter
ESC_RE = re.compile(ESC)
GAP = rb"(?:" + ESC + rb"| )*"            # what may stand between the letters of a pause prompt
PAUSE_RE = re.compile(GAP.join(re.escape(bytes([c])) for c in b"[Pause]"))
MODE_ENTRY = b"C\xb3\xe7\x91\xda\xa5\xf2"

WHITE = b"\t\n\v\f\r "
DIGITS = b"0123456789"
LETTERS = b"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
SECTOR_CLASS = set(DIGITS + WHITE)
PORT_CLASS = set(DIGITS + WHITE + b"%-")
FIGHTER_CLASS = set(LETTERS + DIGITS + WHITE + b"/=:[],")


def delivered(raw, paused):
    """What the host's bytes come to once escapes, 0xFF (and, where pauses are answered,
    backspaces) are taken out."""
    text = ESC_RE.sub(b"", raw).replace(b"\xff", b"")
    return text.replace(b"\b", b"") if paused else text


def dos_text(text):
    return text.replace(b"\r", b"").replace(b"\n", b"\r\n")


class Host:
    def __init__(self, device):
        fd = os.open(device, os.O_RDWR | os.O_NOCTTY)
        tty.setraw(fd, termios.TCSANOW)   # speed and framing stay as the line has them
        self.fd = fd
        self.child = pexpect.fdpexpect.fdspawn(fd, timeout=60)

    def flush(self):
        """Forgets what has arrived and not been read."""
        self.child.buffer = b""
        try:
            while True:
                self.child.read_nonblocking(65536, timeout=0)
        except (pexpect.TIMEOUT, pexpect.EOF):
            pass

    def send(self, data):
        self.child.send(data)

    def wait_for(self, byte, count=1):
        """Reads until `byte` has come `count` times outside escape sequences; drops the rest."""
        target = re.compile(re.escape(byte))
        while count > 0:
            if self.child.expect([ESC_RE, target]) == 1:
                count -= 1

    def read_marks(self, marks, stop=rb"\?"):
        """Reads until `marks` stop marks have come, answering every pause prompt with a space.
        Returns what was delivered, the marks included."""
        text = b""
        while marks > 0:
            which = self.child.expect([PAUSE_RE, re.compile(stop)])
            text += delivered(self.child.before, paused=True)
            if which == 0:
                self.send(b" ")
            else:
                text += self.child.after
                marks -= 1
        return text

    def read_until(self, stop):
        """The raw bytes up to `stop` (not included), the stop byte consumed."""
        self.child.expect(re.compile(re.escape(stop)))
        return self.child.before

    def close(self):
        os.close(self.fd)


def write(name, data):
    with open(name, "wb") as f:
        f.write(data)


def keep(text, members):
    return bytes(b for b in text if b in members)


def capture_command(host, letter, marks):
    host.send(letter)
    host.wait_for(letter)
    return host.read_marks(marks).replace(b"\r", b"") + b"\n"


def harvest(host, base):
    host.send(MODE_ENTRY)
    host.wait_for(b":")

    for ext, letter, members in ((".SCT", b"I", SECTOR_CLASS), (".PRT", b"R", PORT_CLASS)):
        host.flush()
        host.send(letter)
        report = delivered(host.read_until(b":"), paused=False)
        write(base + ext, dos_text(keep(report, members)))

    host.send(b"QQ")
    host.wait_for(b"?", 4)
    host.flush()

    host.send(b"G")
    host.wait_for(b"G")
    fighters = host.read_marks(2)
    write(base + ".FTR", dos_text(keep(fighters, FIGHTER_CLASS)))   # no '?' is of the class

    info = b""
    info += capture_command(host, b"V", 2)
    host.send(b"CL")
    info += capture_command(host, b"V", 2)
    host.send(b"Q")
    host.wait_for(b"?", 2)
    info += capture_command(host, b"I", 2)
    host.send(b"C")
    host.wait_for(b"?", 2)
    for letter in (b"X", b"M", b"Y"):
        info += capture_command(host, letter, 2)
    host.send(b"Q")
    host.wait_for(b"?", 2)
    info += capture_command(host, b"G", 2)
    info += capture_command(host, b"K", 2)
    host.send(b"T")
    host.wait_for(b")")
    info += capture_command(host, b"A", 1)
    host.wait_for(b")")
    info += capture_command(host, b"L", 1)
    host.wait_for(b")")
    host.send(b"Q")
    host.wait_for(b"?", 2)
    write(base + ".INF", dos_text(info))


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    host = Host(sys.argv[1])
    try:
        harvest(host, sys.argv[2].upper())
    finally:
        host.close()


if __name__ == "__main__":
    main()
