// The bus's decoder: a table from port to card, filled when a card is plugged in, so that an
// access is one table look-up and one call. Everything here runs on the main line.
#include "pc/bus.h"

void bus_power_on(Bus* bus) { *bus = Bus{}; }

bool bus_map(Bus* bus, uint16_t base, int count, const BusCard& card) {
    if (count <= 0 || base + count > BUS_PORTS) return false;
    bus_unmap(bus, card.self);
    int slot = 0;
    for (int i = 1; i <= BUS_CARDS_MOST && slot == 0; ++i)
        if (bus->cards[i].self == nullptr) slot = i;
    if (slot == 0) return false;
    for (int p = base; p < base + count; ++p)
        if (bus->decode[p] != 0) return false;
    bus->cards[slot] = card;
    bus->cards[slot].base = base;
    if (!card.read) bus->cards[slot].read = bus_float_read;
    if (!card.write) bus->cards[slot].write = bus_float_write;
    for (int p = base; p < base + count; ++p) bus->decode[p] = uint8_t(slot);
    return true;
}

void bus_unmap(Bus* bus, void* self) {
    if (self == nullptr) return;
    for (int i = 1; i <= BUS_CARDS_MOST; ++i) {
        if (bus->cards[i].self != self) continue;
        for (int p = 0; p < BUS_PORTS; ++p)   // no card is ever mapped above
            if (bus->decode[p] == i) bus->decode[p] = 0;
        bus->cards[i] = BusCard{};
    }
}
