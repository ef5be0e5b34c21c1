// The virtual PC's I/O port bus: a decoder and nothing more. A card registers the ports it
// answers with its read and write handlers when it is plugged in and takes them back when it is
// unplugged; a port no card answers floats (reads 0xFF, writes go nowhere). The bus knows no
// card by name, and the interrupt window that ends an access belongs to the CPU (pc/cpu.h).
#pragma once
#include <cstdint>
#include <vector>

constexpr uint16_t BUS_PORTS = 0x400;   // the ports a card may answer: the ISA bus's ten address bits
constexpr int BUS_CARDS_MOST = 8;       // cards on one bus: the 8259 and four COM cards, with room

// What a port no card answers does: reads 0xFF, takes writes nowhere.
inline uint8_t bus_float_read(void*, int) { return 0xFF; }
inline void bus_float_write(void*, int, uint8_t) {}

// A card as the bus sees it: its handlers, given the card and the port's offset from `base`.
// A card without a handler for reads or writes floats for them.
struct BusCard {
    void* self = nullptr;
    uint16_t base = 0;
    uint8_t (*read)(void* self, int offset) = bus_float_read;
    void (*write)(void* self, int offset, uint8_t value) = bus_float_write;
};

// The bus, one record of the machine: for every I/O address the card that answers it (0: none),
// and the cards. Card 0 is the floating bus. The table covers the whole 16-bit port space, so
// that an access is one look-up with no range test; above BUS_PORTS it stays 0.
struct Bus {
    uint8_t decode[0x10000] = {};
    BusCard cards[BUS_CARDS_MOST + 1];
};

// Power-on: no card.
void bus_power_on(Bus* bus);
// Plugs `card` in at ports base to base + count - 1 (all below BUS_PORTS), its handlers given
// offsets from base. A card already plugged in (by its self pointer) is taken out first. False
// (and nothing changed) when the ports are taken by another card or the bus is full.
bool bus_map(Bus* bus, uint16_t base, int count, const BusCard& card);
// Takes the card out: its ports float. A card that is not in changes nothing.
void bus_unmap(Bus* bus, void* self);

// One access. Ports above the decoded range float.
inline uint8_t bus_read(Bus* bus, uint16_t port) {
    const BusCard& c = bus->cards[bus->decode[port]];
    return c.read(c.self, port - c.base);
}
inline void bus_write(Bus* bus, uint16_t port, uint8_t value) {
    const BusCard& c = bus->cards[bus->decode[port]];
    c.write(c.self, port - c.base, value);
}

// For tests: the accesses as the program made them, recorded by the machine's port operations.
struct BusAccess {
    uint16_t port;
    uint8_t value;
    bool write;
    bool interrupts_enabled;   // the interrupt flag when the access was made
    bool from_handler;         // made by an interrupt handler
    bool operator==(const BusAccess&) const = default;
};
// What the machine's port operations show a test, one record of the machine.
struct BusWatch {
    bool on = false;                           // a trace, a read hook or read counts are set
    std::vector<BusAccess>* trace = nullptr;
    void (*read_hook)(uint16_t, void*) = nullptr;
    void* read_hook_context = nullptr;
    uint64_t* read_counts = nullptr;           // BUS_PORTS counters, one per I/O address
};

// For tests, on the current machine (pc/board.h): a record of the accesses made, a hook run
// before every read, read counts, and copies of the hardware state (reading these changes nothing).
struct Uart8250;
struct Pic8259;
void pc_bus_trace(std::vector<BusAccess>* log);   // appends every access to *log; nullptr stops
// `hook` runs before each pc_inportb; nullptr removes it.
void pc_bus_on_read(void (*hook)(uint16_t port, void* context), void* context);
// Counts every read of I/O address a in counts[a % BUS_PORTS] (BUS_PORTS counters); nullptr stops.
void pc_bus_count_reads(uint64_t* counts);
Uart8250 pc_uart_state(int16_t port);
Pic8259 pc_pic_state(void);
