// The user's terminal as the machine may take it for a screen or a log-in terminal: the
// controlling terminal, with TERM set and not "dumb", this process in its foreground (a
// background job would be stopped by its first write to it).
#pragma once

// A descriptor of the user's terminal (close-on-exec, for the caller to close), or -1 when the
// run is headless.
int linux_open_user_terminal(void);
