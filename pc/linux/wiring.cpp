// Power-on wiring of the COM ports to ttys, and what the run is told about a port that has
// none. Nothing is printed here: the run says why a port is missing when it comes to use it.
#include "pc/linux/wiring.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "pc/comport.h"
#include "pc/linux/ttyline.h"

namespace {

constexpr int16_t PORT_COUNT = 4;
const char* const DEFAULT_DEVICES[PORT_COUNT] = {"/dev/ttyS0", "/dev/ttyS1", "/dev/ttyS2", "/dev/ttyS3"};
constexpr int16_t DEFAULT_IRQ_LINES[PORT_COUNT] = {4, 3, 4, 3};

struct PortRecord {
    bool wired = false;    // pc_wire_com_ports has looked at this port
    bool from_environment = false;
    std::string shown;     // the device, as it may appear in a message
    std::string problem;   // why it has no card; empty when it has one
    std::string message;   // what pc_com_problem last said
    int16_t irq_line = 0;
};

PortRecord g_ports[PORT_COUNT];

bool valid_port(int16_t port) { return port >= 1 && port <= PORT_COUNT; }

}  // namespace

bool pc_wiring_parse(int16_t port, const char* value, ComWiring* wiring, std::string* problem) {
    if (!valid_port(port)) {
        *problem = "there is no such COM port (COM1 to COM4)";
        return false;
    }
    if (value == nullptr) {
        wiring->device = DEFAULT_DEVICES[port - 1];
        wiring->irq_line = DEFAULT_IRQ_LINES[port - 1];
        return true;
    }
    const std::string text(value);
    std::string device = text;
    int16_t irq_line = DEFAULT_IRQ_LINES[port - 1];
    const size_t comma = text.rfind(',');
    bool ok = true;
    if (comma != std::string::npos) {
        device = text.substr(0, comma);
        const std::string option = text.substr(comma + 1);
        if (option == "irq=3") {
            irq_line = 3;
        } else if (option == "irq=4") {
            irq_line = 4;
        } else {
            ok = false;
        }
    }
    if (device.empty() || device.find(",irq=") != std::string::npos) ok = false;
    if (!ok) {
        *problem = "VARNOX_COM" + std::to_string(port) + " value \"" + tty_shown_name(text) +
                   "\" is malformed: expected PATH or PATH,irq=3|4";
        return false;
    }
    wiring->device = device;
    wiring->irq_line = irq_line;
    return true;
}

namespace {

std::string variable_of(int16_t port) { return "VARNOX_COM" + std::to_string(port); }

// Whether the device can be plugged in without opening it: it exists, is a character device
// and this user may open it for reading and writing. The reason when not.
bool usable_device(const std::string& path, const std::string& shown, struct stat* st, std::string* problem) {
    if (stat(path.c_str(), st) != 0) {
        *problem = shown + ": " + std::strerror(errno);
        return false;
    }
    if (!S_ISCHR(st->st_mode)) {
        *problem = shown + (S_ISDIR(st->st_mode) ? " is a directory, not a tty" : " is not a tty");
        return false;
    }
    if (access(path.c_str(), R_OK | W_OK) != 0) {
        *problem = shown + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

}  // namespace

void pc_wire_com_ports(void) {
    pc_unwire_com_ports();
    struct stat taken[PORT_COUNT] = {};
    bool have_taken[PORT_COUNT] = {};
    for (int16_t port = 1; port <= PORT_COUNT; ++port) {
        PortRecord& record = g_ports[port - 1];
        record = PortRecord{};
        record.wired = true;
        const char* value = std::getenv(variable_of(port).c_str());
        record.from_environment = value != nullptr;
        ComWiring wiring;
        if (!pc_wiring_parse(port, value, &wiring, &record.problem)) {
            record.shown = tty_shown_name(value ? value : "");
            continue;
        }
        record.shown = tty_shown_name(wiring.device);
        record.irq_line = wiring.irq_line;
        struct stat st {};
        if (!usable_device(wiring.device, record.shown, &st, &record.problem)) continue;
        // Two ports on one device would fight over it; the second is refused by name.
        for (int16_t other = 1; other < port; ++other) {
            const struct stat& o = taken[other - 1];
            if (have_taken[other - 1] && o.st_rdev == st.st_rdev)
                record.problem = record.shown + " is already wired to COM" + std::to_string(other);
        }
        if (!record.problem.empty()) continue;
        taken[port - 1] = st;
        have_taken[port - 1] = true;
        pc_attach_line(port, wiring.irq_line, std::make_unique<TtyLine>(wiring.device));
    }
}

void pc_unwire_com_ports(void) {
    for (int16_t port = 1; port <= PORT_COUNT; ++port) {
        if (!pc_line(port)) continue;
        pc_attach_line(port, g_ports[port - 1].irq_line, nullptr);   // closes an opened line
    }
}

const char* pc_com_device(int16_t port) {
    if (!valid_port(port) || !g_ports[port - 1].wired) return nullptr;
    return g_ports[port - 1].shown.c_str();
}

const char* pc_com_problem(int16_t port) {
    if (!valid_port(port)) return "does not exist (there are COM1 to COM4)";
    PortRecord& record = g_ports[port - 1];
    const std::string wire = " (wire it with " + variable_of(port) + "=PATH)";
    if (pc_line(port) != nullptr) {
        const char* problem = pc_line_problem(port);
        if (problem == nullptr) return nullptr;
        const std::string why = problem;
        if (why.find("dialout") != std::string::npos || why.find("in use by") != std::string::npos ||
            why.find("locked by") != std::string::npos)
            record.message = "cannot be opened: " + why;
        else
            record.message = "has no device: " + why + wire;
        return record.message.c_str();
    }
    if (record.problem.empty()) {
        record.message = "has no device: not wired to any device" + wire;
    } else if (record.problem.find("Permission denied") != std::string::npos) {
        record.message = "cannot be opened: " + record.problem +
                         "; to use it, join the group that owns the device (usually dialout: "
                         "sudo usermod -aG dialout $USER, then log in again)";
    } else {
        record.message = "has no device: " + record.problem + wire;
    }
    return record.message.c_str();
}

std::string pc_com_irq_hint(int16_t port, int16_t irq) {
    return variable_of(port) + "=" + (valid_port(port) && g_ports[port - 1].wired ? g_ports[port - 1].shown : "PATH") +
           ",irq=" + std::to_string(irq);
}
