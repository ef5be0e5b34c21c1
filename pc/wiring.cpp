// Power-on wiring of the COM ports to ttys, and what the run is told about a port that has
// none. Nothing is printed here: the run says why a port is missing when it comes to use it.
#include "pc/wiring.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "pc/machine.h"
#include "pc/ttyline.h"
#include "pc/uart_line.h"

namespace {

constexpr int16_t PORT_COUNT = 4;
const char* const DEFAULT_DEVICES[PORT_COUNT] = {"/dev/ttyS0", "/dev/ttyS1", "/dev/ttyS2", "/dev/ttyS3"};
constexpr int16_t DEFAULT_IRQ_LINES[PORT_COUNT] = {4, 3, 4, 3};

struct PortRecord {
    bool wired = false;    // pc_wire_com_ports has looked at this port
    std::string shown;     // the device, as it may appear in a message
    std::string problem;   // why it has no base address; empty when it was taken over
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

void pc_wire_com_ports(void) {
    pc_unwire_com_ports();
    struct stat taken[PORT_COUNT] = {};
    bool have_taken[PORT_COUNT] = {};
    for (int16_t port = 1; port <= PORT_COUNT; ++port) {
        PortRecord& record = g_ports[port - 1];
        record = PortRecord{};
        record.wired = true;
        const std::string name = "VARNOX_COM" + std::to_string(port);
        const char* value = std::getenv(name.c_str());
        ComWiring wiring;
        if (!pc_wiring_parse(port, value, &wiring, &record.problem)) {
            record.shown = tty_shown_name(value ? value : "");
            continue;
        }
        record.shown = tty_shown_name(wiring.device);
        record.irq_line = wiring.irq_line;
        // Two ports on one device would fight over it; the second is refused by name.
        struct stat st {};
        if (stat(wiring.device.c_str(), &st) == 0) {
            for (int16_t other = 1; other < port; ++other) {
                const struct stat& o = taken[other - 1];
                if (have_taken[other - 1] && o.st_dev == st.st_dev && o.st_ino == st.st_ino) {
                    record.problem = record.shown + " is already wired to COM" + std::to_string(other);
                }
            }
        }
        if (!record.problem.empty()) continue;
        std::unique_ptr<TtyLine> line = TtyLine::create(port, wiring.device, &record.problem);
        if (!line) continue;
        taken[port - 1] = st;
        have_taken[port - 1] = true;
        TtyLine* started = line.get();
        pc_attach_line(port, wiring.irq_line, std::move(line));
        started->start();
    }
}

void pc_unwire_com_ports(void) {
    for (int16_t port = 1; port <= PORT_COUNT; ++port) {
        TtyLine* line = dynamic_cast<TtyLine*>(pc_line(port));
        if (!line) continue;
        // Closed here, on the main line and outside the UART, before the machine drops it.
        line->close();
        pc_attach_line(port, g_ports[port - 1].irq_line, nullptr);
    }
}

const char* pc_com_device(int16_t port) {
    if (!valid_port(port) || !g_ports[port - 1].wired) return nullptr;
    return g_ports[port - 1].shown.c_str();
}

const char* pc_com_problem(int16_t port) {
    if (!valid_port(port)) return "there is no such COM port (COM1 to COM4)";
    if (pc_line(port) != nullptr) return nullptr;
    const PortRecord& record = g_ports[port - 1];
    if (!record.problem.empty()) return record.problem.c_str();
    return "not wired to any device";
}
