// Power-on and power-off of the virtual PC, as the program asks for them: the halt and the stop
// signals, the COM ports wired to their devices and hosts (opened only when the program takes
// one over, or for the log-in before power-on), the line's transcript, and the display and
// keyboard on the user's terminal. On Linux in pc/linux/power.cpp and pc/linux/wiring.cpp.
#pragma once

// Power-on for a run: the board's parts, the halt, stop signals caught, COM1 to COM4 wired as
// VARNOX_COM1..4 say (and recorded as VARNOX_LOG says), the log-in on the ports that ask for
// one, and the display started on the user's terminal when there is one.
//
// The log-in comes before the display and before the program: with VARNOX_CONNECT=COMMAND the
// command is run on every port wired in the environment that does not say ",nologin" (headless
// or not); otherwise, when the run has a terminal, the log-in terminal is shown for every port
// wired in the environment to a network host (unless ",nologin") or with ",login". A port whose
// line cannot be taken for it is left without a card and its problem told when the program uses
// it. A stop (a signal, Ctrl-C in the log-in terminal, the host closing) goes to the abort
// handler, which must be set before.
//
// 1 when the program may start; 0 when the run cannot go on (the wiring cannot be used, the
// log-in command failed), with the reason, as the rest of a "varnox: " line, in pc_boot_problem.
int pc_boot(void);
// Before pc_boot, for a run that will stop before it harvests (its arguments are wrong): the
// ports get no cables and no log-in runs, so no device is opened, no host connected to and no
// transcript made; the program still takes over the port's card and gives it back.
void pc_hold_lines(void);
const char* pc_boot_problem(void);
// Acts on a stop signal that has come in (the halt sees one only when the machine waits): for
// the program to call before it first sends anything to the host, so that a stop before the
// harvest sends nothing. Returns when none has come.
void pc_check_stop(void);
// Power-off: stops the display and restores the user's terminal exactly, gives the taken-over
// devices back (leaving the line up unless the program dropped DTR). Idempotent.
void pc_shutdown(void);
// 1 when the machine was powered on for a run with no screen on a terminal (the display did
// not start: no terminal, not in its foreground, TERM unset or "dumb"): an unattended run,
// of which nothing is seen but what the program prints. 0 before power-on and for a run shown
// on a terminal; it stays as it was at power-on until the next pc_boot or pc_reset.
int pc_headless(void);
// A file of the run (the configuration, an output file), by its DOS name, that the transcript
// must never be; given before the wiring. nullptr forgets every one given.
void pc_protect_file(const char* dos_name);
// Why the transcript did not get everything during the run (it could not be created, a write
// failed), as words for a message ("could not write the transcript PATH (VARNOX_LOG): reason
// (...)"), or nullptr. Still answers after the ports are unwired, until the next wiring.
const char* pc_transcript_problem(void);
// Fresh machine for tests: nothing wired, vectors 0, 8259 mask 0xFF, blank screen, empty keys.
void pc_reset(void);
