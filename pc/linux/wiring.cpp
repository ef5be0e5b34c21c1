// Power-on wiring of the COM ports to ttys, network hosts and commands, and what the run is
// told about a port that has none. Nothing is printed here: the run says why a port is missing
// when it comes to use it.
#include "pc/linux/wiring.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "pc/comport.h"
#include "pc/linux/halt.h"
#include "pc/linux/lines/execline.h"
#include "pc/linux/common/optionlist.h"
#include "pc/linux/lines/transcript.h"
#include "pc/linux/lines/ttyline.h"
#include "pc/linux/net/netline.h"
#include "pc/linux/common/shown.h"
#include "pc/notice.h"

namespace {

const char* const DEFAULT_DEVICES[PC_COM_PORTS] = {"/dev/ttyS0", "/dev/ttyS1", "/dev/ttyS2", "/dev/ttyS3"};

struct PortRecord {
    bool wired = false;    // pc_wire_com_ports has looked at this port
    bool from_environment = false;
    bool network = false;
    bool command = false;  // wired to a command
    int login = -1;        // as the wiring says: 1, 0, or -1 when it does not
    TranscriptLine* transcript = nullptr;   // the plugged-in line's transcript, when kept
    std::string shown;     // the device, as it may appear in a message
    std::string problem;   // why it has no card; empty when it has one
    LineError kind = LineError::OTHER;   // and the kind of it
    bool unreachable = false;   // a host or command that could not be reached for the log-in
    std::string message;   // what pc_com_problem last said
    int16_t irq_line = 0;
};

PortRecord g_ports[PC_COM_PORTS];
std::string g_wiring_problem;
std::shared_ptr<TranscriptFile> g_transcript;   // this run's, until the next wiring
std::vector<std::string> g_protected;           // DOS names the transcript must never be

constexpr const char* TTY_FORM = "expected PATH, then any of ,irq=3|4 ,login ,nologin";

bool valid_port(int16_t port) { return port >= 1 && port <= PC_COM_PORTS; }

std::string variable_of(int16_t port) { return "VARNOX_COM" + std::to_string(port); }

}  // namespace

bool pc_wiring_parse(int16_t port, const char* value, ComWiring* wiring, std::string* problem) {
    if (!valid_port(port)) {
        *problem = "there is no such COM port (COM1 to COM4)";
        return false;
    }
    if (value == nullptr) {
        wiring->device = DEFAULT_DEVICES[port - 1];
        wiring->irq_line = PC_COM_DEFAULT_IRQ[port - 1];
        return true;
    }
    const std::string text(value);
    const std::string variable = variable_of(port);
    if (execline_is_exec(text)) {
        ExecWiring exec;
        if (!execline_parse(text, &exec, problem)) {
            *problem = variable + " value " + *problem;
            return false;
        }
        *wiring = ComWiring{};
        wiring->command = true;
        wiring->irq_line = exec.irq_line != 0 ? int16_t(exec.irq_line) : PC_COM_DEFAULT_IRQ[port - 1];
        wiring->login = exec.login;
        wiring->exec = std::move(exec);
        return true;
    }
    if (netline_is_network(text)) {
        NetWiring net;
        if (!netline_parse(text, &net, problem)) {
            *problem = variable + " value " + *problem;
            return false;
        }
        *wiring = ComWiring{};
        wiring->network = true;
        wiring->net = net;
        wiring->irq_line = net.irq_line != 0 ? int16_t(net.irq_line) : PC_COM_DEFAULT_IRQ[port - 1];
        wiring->login = net.login;
        return true;
    }
    // PATH, then its options, each at most once (",login" and ",nologin" are one option).
    const size_t comma = text.find(',');
    const std::string device = text.substr(0, comma);
    int16_t irq_line = PC_COM_DEFAULT_IRQ[port - 1];
    int login = -1;
    bool ok = !device.empty(), irq_given = false;
    for (const std::string& option : option_list(text, comma)) {
        if ((option == "irq=3" || option == "irq=4") && !irq_given) {
            irq_line = int16_t(option[4] - '0');
            irq_given = true;
        } else if ((option == "login" || option == "nologin") && login < 0) {
            login = option == "login" ? 1 : 0;
        } else {
            ok = false;
        }
    }
    if (!ok) {
        *problem = variable + " value " + shown_quoted(text) + " is malformed: " + TTY_FORM;
        return false;
    }
    *wiring = ComWiring{};
    wiring->device = device;
    wiring->irq_line = irq_line;
    wiring->login = login;
    return true;
}

namespace {

// Whether the device can be plugged in without opening it: it exists, is a character device
// and this user may open it for reading and writing. The reason when not.
bool usable_device(const std::string& path, const std::string& shown, struct stat* st, PortRecord* record) {
    if (stat(path.c_str(), st) != 0) {
        const int err = errno;
        record->kind = tty_open_error(err);
        record->problem = shown + ": " + std::strerror(err);
        return false;
    }
    if (!S_ISCHR(st->st_mode)) {
        record->kind = LineError::NOT_A_TTY;
        record->problem = shown + (S_ISDIR(st->st_mode) ? " is a directory, not a tty" : " is not a tty");
        return false;
    }
    if (access(path.c_str(), R_OK | W_OK) != 0) {
        const int err = errno;
        record->kind = tty_open_error(err);
        record->problem = shown + ": " + std::strerror(err);
        if (err == EACCES) record->problem += tty_permission_hint(path);
        return false;
    }
    return true;
}

// A device that is there but may not be opened now (permissions, another program holding it):
// wiring the port to another device is not the answer.
bool refused_open(LineError kind) { return kind == LineError::PERMISSION || kind == LineError::BUSY; }

}  // namespace

void pc_wire_com_ports(void) {
    pc_unwire_com_ports();
    g_wiring_problem.clear();
    // The transcript's name is checked now, before any line is opened; the file is made when
    // the first one is.
    g_transcript.reset();
    std::shared_ptr<TranscriptFile> transcript;
    std::string wired;   // the plugged-in lines, for the transcript's first remark
    const char* log = std::getenv("VARNOX_LOG");
    if (log != nullptr && log[0] != '\0') {
        std::string problem;
        transcript = TranscriptFile::check(log, g_protected, &problem);
        if (!transcript) g_wiring_problem = "VARNOX_LOG cannot be made: " + problem;
    }
    struct stat taken[PC_COM_PORTS] = {};
    bool have_taken[PC_COM_PORTS] = {};
    for (int16_t port = 1; port <= PC_COM_PORTS; ++port) {
        PortRecord& record = g_ports[port - 1];
        record = PortRecord{};
        record.wired = true;
        const char* value = std::getenv(variable_of(port).c_str());
        record.from_environment = value != nullptr;
        ComWiring wiring;
        if (!pc_wiring_parse(port, value, &wiring, &record.problem)) {
            record.shown = shown_path(value ? value : "");
            record.network = value != nullptr && netline_is_network(value);   // its problem says the form
            record.command = value != nullptr && execline_is_exec(value);
            continue;
        }
        record.irq_line = wiring.irq_line;
        record.login = wiring.login;
        std::unique_ptr<Line> line;
        if (wiring.command) {
            // Nothing to look at before the take-over: the command is run then.
            record.command = true;
            record.shown = execline_shown(wiring.exec);
            line = std::make_unique<ExecLine>(wiring.exec, linux_stop_signal_fd());
        } else if (wiring.network) {
            // A host is plugged in as it is named; whether it answers is found at the take-over.
            record.network = true;
            record.shown = std::string(wiring.net.telnet ? "telnet:" : "tcp:") + netline_shown(wiring.net);
            auto net = std::make_unique<NetLine>(wiring.net, NETLINE_CONNECT_TIMEOUT_MS,
                                                 NetStop{linux_stop_signal_fd(), linux_take_stop_signals});
            // What the line does not take from the host (a remote port's setting out of range) is
            // told in the transcript and to the user.
            net->on_note([port](const std::string& text) {
                pc_com_note(port, text);
                pc_notice(("COM" + std::to_string(port) + ": " + text).c_str());
            });
            line = std::move(net);
        } else {
            record.shown = shown_path(wiring.device);
            struct stat st {};
            if (!usable_device(wiring.device, record.shown, &st, &record)) continue;
            // Two ports on one device would fight over it; the second is refused by name.
            for (int16_t other = 1; other < port; ++other) {
                const struct stat& o = taken[other - 1];
                if (have_taken[other - 1] && o.st_rdev == st.st_rdev)
                    record.problem = record.shown + " is already wired to COM" + std::to_string(other);
            }
            if (!record.problem.empty()) continue;
            taken[port - 1] = st;
            have_taken[port - 1] = true;
            line = std::make_unique<TtyLine>(wiring.device);
        }
        if (transcript) {
            const std::string name = "COM" + std::to_string(port) + " " + record.shown;
            wired += (wired.empty() ? "" : ", ") + name;
            auto recorded = TranscriptLine::create(std::move(line), transcript, name);
            record.transcript = recorded.get();
            line = std::move(recorded);
        }
        pc_attach_line(port, wiring.irq_line, std::move(line));
    }
    if (transcript) transcript->set_wiring(wired);
    g_transcript = std::move(transcript);
}

void pc_protect_file(const char* dos_name) {
    if (dos_name == nullptr) g_protected.clear();
    else g_protected.push_back(dos_name);
}

const char* pc_transcript_problem(void) {
    return g_transcript && !g_transcript->problem().empty() ? g_transcript->problem().c_str() : nullptr;
}

void pc_com_log_in_secret(int16_t port, bool on) {
    if (valid_port(port) && g_ports[port - 1].transcript != nullptr) g_ports[port - 1].transcript->set_secret(on);
}

const char* pc_wiring_problem(void) { return g_wiring_problem.empty() ? nullptr : g_wiring_problem.c_str(); }

void pc_unwire_com_ports(void) {
    for (int16_t port = 1; port <= PC_COM_PORTS; ++port) {
        g_ports[port - 1].transcript = nullptr;
        if (!pc_line(port)) continue;
        pc_attach_line(port, g_ports[port - 1].irq_line, nullptr);   // closes an opened line
    }
    if (g_transcript) g_transcript->finish();   // kept for pc_transcript_problem
}

bool pc_com_asks_for_login(int16_t port) {
    if (!valid_port(port) || pc_line(port) == nullptr) return false;
    const PortRecord& record = g_ports[port - 1];
    return record.from_environment && (record.login == 1 || (record.login < 0 && (record.network || record.command)));
}

bool pc_com_takes_login_command(int16_t port) {
    if (!valid_port(port) || pc_line(port) == nullptr) return false;
    const PortRecord& record = g_ports[port - 1];
    return record.from_environment && record.login != 0;
}

void pc_com_unreachable(int16_t port, const std::string& problem, LineError kind) {
    if (!valid_port(port) || pc_line(port) == nullptr) return;
    PortRecord& record = g_ports[port - 1];
    record.transcript = nullptr;
    pc_attach_line(port, record.irq_line, nullptr);
    record.problem = problem;
    record.kind = kind;
    record.unreachable = record.network || record.command;
}

void pc_com_note(int16_t port, const std::string& text) {
    if (valid_port(port) && g_ports[port - 1].transcript != nullptr) g_ports[port - 1].transcript->note(text);
}

const char* pc_com_device(int16_t port) {
    if (!valid_port(port) || !g_ports[port - 1].wired) return nullptr;
    return g_ports[port - 1].shown.c_str();
}

bool pc_com_keeps_line(int16_t port) { return !valid_port(port) || !g_ports[port - 1].command; }

namespace {

// A network host that did not answer: no wiring of a device would change that.
std::string unreachable_host(const std::string& why) {
    return "is wired to a host that cannot be reached (" + why + ")";
}

// A command the shell could not run: the wiring is what to fix.
std::string command_not_run(const std::string& why) { return "is wired to a command that cannot be run (" + why + ")"; }

}  // namespace

const char* pc_com_problem(int16_t port) {
    if (!valid_port(port)) return "does not exist (there are COM1 to COM4)";
    PortRecord& record = g_ports[port - 1];
    // A host that does not answer, or a command that cannot be run, is not fixed by wiring the
    // port otherwise.
    const bool remote = record.network || record.command;
    const std::string wire = remote ? "" : " (wire it with " + variable_of(port) + "=PATH)";
    if (pc_line(port) != nullptr) {
        const char* problem = pc_line_problem(port);
        if (problem == nullptr) return nullptr;
        const std::string why = problem;
        if (!remote && refused_open(pc_line_error(port)))
            record.message = "cannot be opened: " + why;
        else if (record.command)
            record.message = command_not_run(why);
        else if (record.network)
            record.message = unreachable_host(why);
        else
            record.message = "has no device: " + why + wire;
        return record.message.c_str();
    }
    if (record.unreachable) {
        record.message = record.command ? command_not_run(record.problem) : unreachable_host(record.problem);
    } else if (record.problem.empty()) {
        record.message = "has no device: not wired to any device" + wire;
    } else if (!remote && refused_open(record.kind)) {
        record.message = "cannot be opened: " + record.problem;
    } else {
        record.message = "has no device: " + record.problem + wire;
    }
    return record.message.c_str();
}

std::string pc_com_irq_hint(int16_t port, int16_t irq) {
    if (valid_port(port) && g_ports[port - 1].wired && g_ports[port - 1].command)   // options before the command
        return variable_of(port) + "=exec,irq=" + std::to_string(irq) + ":" + g_ports[port - 1].shown.substr(5);
    return variable_of(port) + "=" + (valid_port(port) && g_ports[port - 1].wired ? g_ports[port - 1].shown : "PATH") +
           ",irq=" + std::to_string(irq);
}
