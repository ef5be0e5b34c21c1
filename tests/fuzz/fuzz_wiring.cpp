// Fuzz target: arbitrary wiring values (VARNOX_COM1 to VARNOX_COM4) through pc_wiring_parse,
// which takes a tty's PATH with its options, a network host's address with its own, or a
// command after its options, split by one option splitter. A value is taken with an IRQ line of
// 3 or 4 and a device, host or command to plug in (the command exactly what follows the first
// colon), or refused with a reason that shows no control byte of the value (a terminal would
// act on it) and stays short.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "pc/linux/wiring.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const int16_t port = int16_t(1 + data[0] % 4);
    // A value ends at its first NUL, as one from the environment would.
    const std::string value(reinterpret_cast<const char*>(data + 1), size - 1);
    const std::string text = value.substr(0, value.find('\0'));
    ComWiring wiring;
    std::string problem;
    if (pc_wiring_parse(port, text.c_str(), &wiring, &problem)) {
        if (wiring.irq_line != 3 && wiring.irq_line != 4) std::abort();
        if (wiring.command) {
            if (wiring.exec.command != text.substr(text.find(':') + 1) || wiring.exec.baud < 50 ||
                wiring.exec.baud > 115200 || !wiring.device.empty() || wiring.network)
                std::abort();
        } else if (wiring.network ? wiring.net.host.empty() : wiring.device.empty()) {
            std::abort();
        }
        if (wiring.login < -1 || wiring.login > 1) std::abort();
        return 0;
    }
    for (unsigned char c : problem)
        if (c < 0x20 || c == 0x7F) std::abort();
    if (problem.empty() || problem.size() > 2048) std::abort();
    return 0;
}
