// Reading a real terminal in tests: a tmux server of the test's own, and what its panes show
// turned into cells (glyph, PC colours, blink) from `capture-pane -p -e`.
#pragma once
#include <cstddef>
#include <string>
#include <vector>

// Runs `command` with /bin/sh and gives back its standard output ("" when it cannot run).
std::string shell(const std::string& command);

// The bytes of the UTF-8 sequence that `lead` begins.
size_t utf8_length(unsigned char lead);
// UTF-8 text split into its code points.
std::vector<std::string> glyphs_of(const std::string& text);

struct Cell {
    std::string glyph = " ";   // one code point, UTF-8
    int fg = -1, bg = -1;      // PC colour numbers (bright foregrounds 8-15); -1 the default
    bool blink = false;
};
using Grid = std::vector<std::vector<Cell>>;

// Parses `capture-pane -p -e`: text with SGR sequences, the pen carried from line to line.
// ANSI colours become PC colours (blue/red and cyan/brown swap places); a bold foreground of
// the first eight is its bright one, as an 8-colour terminal shows bright foregrounds in bold.
// Indices 16-255 of the 256-colour palette come out as 100 + the index.
Grid parse_capture(const std::string& text);

// A tmux server on a private socket with one detached session, `width` x `height`, running
// `command`. Going away, it kills the server and removes the socket. Targets are tmux's own
// ("session:window").
class TmuxServer {
public:
    // `name` begins the socket's name; the process id and a serial number make it unique.
    TmuxServer(const std::string& name, const std::string& session, int width, int height,
               const std::string& command);
    ~TmuxServer();
    TmuxServer(const TmuxServer&) = delete;
    TmuxServer& operator=(const TmuxServer&) = delete;

    // The server is up: it told its socket's path.
    bool ready() const { return socket_path_.find('/') != std::string::npos; }
    // Runs tmux with `arguments` on this server; its output and errors.
    std::string tmux(const std::string& arguments) const;
    // The tmux format `f` expanded for `target`, without the line's end.
    std::string format(const std::string& target, const std::string& f) const;
    std::string text(const std::string& target) const;
    Grid cells(const std::string& target) const;
    void keys(const std::string& target, const std::string& names) const;

private:
    std::string socket_, socket_path_;
};
