// The machine as a value: the bus as a decoder of whatever cards are plugged in, IRQ pins in a
// wired OR on the 8259, and two machines powered on side by side in one process, each running
// its own COM card, 8259, vectors and video memory without touching the other's.
#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "pc/board.h"
#include "pc/bus.h"
#include "pc/pic8259.h"
#include "pc/power.h"
#include "pc/uart8250.h"

namespace {

// A card that answers every port it is given with its own mark plus the offset, and records
// what is written to it.
struct FakeCard {
    uint8_t mark = 0;
    std::vector<std::pair<int, uint8_t>> written;
};
uint8_t fake_read(void* self, int offset) { return uint8_t(static_cast<FakeCard*>(self)->mark + offset); }
void fake_write(void* self, int offset, uint8_t value) { static_cast<FakeCard*>(self)->written.push_back({offset, value}); }
BusCard fake(FakeCard* card) { return {card, 0, fake_read, fake_write}; }

TEST(BusDecoder, EachPortReachesTheCardThatTookItAndNoneElse) {
    Bus bus;
    bus_power_on(&bus);
    FakeCard a{0x10, {}}, b{0x40, {}};
    ASSERT_TRUE(bus_map(&bus, 0x3F8, 8, fake(&a)));
    ASSERT_TRUE(bus_map(&bus, 0x20, 2, fake(&b)));
    struct Case {
        uint16_t port;
        uint8_t read;
    } cases[] = {
        {0x3F8, 0x10}, {0x3FD, 0x15}, {0x3FF, 0x17},   // the card, by offset from its base
        {0x3F7, 0xFF}, {0x400, 0xFF},                  // just outside it: floating
        {0x7F8, 0xFF}, {0xFFFF, 0xFF},                 // above the decoded range: no alias
        {0x20, 0x40}, {0x21, 0x41}, {0x22, 0xFF},
    };
    for (const Case& c : cases) EXPECT_EQ(bus_read(&bus, c.port), c.read) << std::hex << c.port;
    bus_write(&bus, 0x3FB, 0x83);
    bus_write(&bus, 0x3F7, 0x01);   // floats: nobody hears it
    bus_write(&bus, 0x7FB, 0x02);
    EXPECT_EQ(a.written, (std::vector<std::pair<int, uint8_t>>{{3, 0x83}}));
    EXPECT_TRUE(b.written.empty());
    // A card that only takes writes floats for reads, and the other way round.
    FakeCard w{0x70, {}};
    ASSERT_TRUE(bus_map(&bus, 0x300, 2, {&w, 0, nullptr, fake_write}));
    ASSERT_TRUE(bus_map(&bus, 0x310, 2, {&b, 0, fake_read, nullptr}));
    EXPECT_EQ(bus_read(&bus, 0x301), 0xFF);
    bus_write(&bus, 0x301, 0x05);
    EXPECT_EQ(w.written, (std::vector<std::pair<int, uint8_t>>{{1, 0x05}}));
    EXPECT_EQ(bus_read(&bus, 0x311), 0x41);
    bus_write(&bus, 0x311, 0x06);
    EXPECT_TRUE(b.written.empty());
}

TEST(BusDecoder, APortIsTakenOnceAndFreedWhenItsCardGoes) {
    Bus bus;
    bus_power_on(&bus);
    FakeCard a{0x10, {}}, b{0x40, {}};
    ASSERT_TRUE(bus_map(&bus, 0x3F8, 8, fake(&a)));
    EXPECT_FALSE(bus_map(&bus, 0x3FC, 8, fake(&b))) << "overlapping another card's ports";
    EXPECT_EQ(bus_read(&bus, 0x3FC), 0x14);
    EXPECT_FALSE(bus_map(&bus, 0x3FF, 2, fake(&b))) << "past the decoded range";
    ASSERT_TRUE(bus_map(&bus, 0x2F8, 8, fake(&a))) << "a card plugged in again moves";
    EXPECT_EQ(bus_read(&bus, 0x3F8), 0xFF);
    EXPECT_EQ(bus_read(&bus, 0x2F8), 0x10);
    bus_unmap(&bus, &a);
    EXPECT_EQ(bus_read(&bus, 0x2F8), 0xFF);
    // A full bus refuses one more card, and takes it once a place is free.
    FakeCard many[BUS_CARDS_MOST];
    for (int i = 0; i < BUS_CARDS_MOST; ++i) ASSERT_TRUE(bus_map(&bus, uint16_t(0x100 + 8 * i), 8, fake(&many[i])));
    EXPECT_FALSE(bus_map(&bus, 0x300, 8, fake(&b)));
    bus_unmap(&bus, &many[3]);
    EXPECT_TRUE(bus_map(&bus, 0x300, 8, fake(&b)));
    EXPECT_EQ(bus_read(&bus, 0x300), 0x40);
    EXPECT_EQ(bus_read(&bus, 0x118), 0xFF);
}

// Two pins on one 8259 input: the input is high while either is, and its request comes on the
// first rising edge only.
TEST(IrqPins, PinsOnOneInputMakeAWiredOr) {
    Pic8259 pic;
    pic_power_on(&pic);
    pic_write(&pic, PIC_DATA_PORT, 0x00);
    const IrqPin com1{&pic, 4, 0x1}, com3{&pic, 4, 0x4}, unwired{};
    irq_pin_drive(com1, true);
    EXPECT_EQ(pic_pending_irq(&pic), 4);
    EXPECT_TRUE(pic_interrupt_pending(&pic));
    irq_pin_drive(com3, true);
    irq_pin_drive(com1, false);
    EXPECT_EQ(pic.lines, 0x10) << "COM3 still holds the line";
    irq_pin_drive(com3, false);
    EXPECT_EQ(pic.lines, 0x00);
    EXPECT_FALSE(pic_interrupt_pending(&pic)) << "the request went with the line before it was taken";
    irq_pin_drive(unwired, true);
    EXPECT_EQ(pic.lines, 0x00);
}

// Devices whose window may unplug a device (itself or one before it): every other device is
// still visited once in the round.
struct Visitor {
    DeviceSlots* slots;
    int visits = 0;
    void* unplug = nullptr;   // what its window takes out
};
DeviceWait visitor_wait(void*) { return {}; }
void visitor_ready(void*, short, pc_time_ns) {}
void visitor_begin(void*) {}
bool visitor_window(void* self, pc_time_ns) {
    Visitor& v = *static_cast<Visitor*>(self);
    ++v.visits;
    if (v.unplug) slots_unplug(v.slots, v.unplug);
    return false;
}

TEST(DeviceSlotsRound, AnUnplugDuringARoundSkipsNoDevice) {
    for (int who : {0, 1}) {   // the first device takes out itself; the second takes out the first
        DeviceSlots slots;
        Visitor v[3] = {{&slots}, {&slots}, {&slots}};
        if (who == 0) v[0].unplug = &v[0];
        else v[1].unplug = &v[0];
        for (Visitor& x : v) ASSERT_TRUE(slots_plug(&slots, {&x, visitor_wait, visitor_ready, visitor_begin, visitor_window, nullptr}));
        slots_window(&slots, 0);
        for (int i = 0; i < 3; ++i) EXPECT_EQ(v[i].visits, 1) << "device " << i << ", unplugged by " << who;
        EXPECT_EQ(slots_count(&slots), 2);
    }
}

// An unpaced line of the test's own: what the host sends waits in a queue.
class QueueLine final : public Line {
public:
    std::deque<uint8_t> from_host;
    std::vector<uint8_t> sent;
    bool open(std::string*) override { return true; }
    void close() override {}
    bool paced() const override { return false; }
    size_t receive(uint8_t* buf, size_t max) override {
        size_t n = 0;
        for (; n < max && !from_host.empty(); ++n) {
            buf[n] = from_host.front();
            from_host.pop_front();
        }
        return n;
    }
    bool lost() override { return false; }
    void transmit(uint8_t byte) override { sent.push_back(byte); }
    bool can_transmit() override { return true; }
    uint8_t modem_inputs() override { return LINE_CTS | LINE_DSR | LINE_DCD; }
};

constexpr uint16_t COM1 = 0x3F8;

// The machine whose handler runs: a handler is a plain function, as on a PC, so it learns its
// machine from here.
Machine* running = nullptr;
std::vector<uint8_t>* received = nullptr;

void com1_handler(void) {
    // As a DOS driver does it: IIR, LSR, RBR, then the end of interrupt.
    if ((machine_inportb(running, COM1 + UART_IIR) & 0x07) == UART_IIR_RDI &&
        (machine_inportb(running, COM1 + UART_LSR) & UART_LSR_DR))
        received->push_back(machine_inportb(running, COM1 + UART_RBR));
    machine_outportb(running, PIC_COMMAND_PORT, PIC_OCW2_EOI);
}

struct Box {
    std::unique_ptr<Machine> m = std::make_unique<Machine>();
    QueueLine* line = nullptr;
    std::vector<uint8_t> got;

    Box() {
        machine_power_on(m.get());
        auto owned = std::make_unique<QueueLine>();
        line = owned.get();
        comport_attach(&m->cards, 1, 4, std::move(owned));
        bios_setvect(&m->bios, 0x0C, com1_handler);
        machine_outportb(m.get(), COM1 + UART_MCR, UART_MCR_OUT2);
        machine_outportb(m.get(), COM1 + UART_IER, UART_IER_ERBFI);
        machine_outportb(m.get(), PIC_DATA_PORT, 0xEF);
        m->cpu.bus_read_cost = false;
    }
    // The main line polls LSR once: its interrupt window delivers what is due.
    void poll() {
        running = m.get();
        received = &got;
        (void)machine_inportb(m.get(), COM1 + UART_LSR);
    }
};

TEST(TwoMachines, RunSideBySideWithoutTouchingEachOther) {
    pc_reset();   // the current machine is a third one: it must not see any of this
    Box a, b;
    for (uint8_t c : std::string("from A")) a.line->from_host.push_back(c);
    for (uint8_t c : std::string("B!")) b.line->from_host.push_back(c);
    for (int i = 0; i < 10; ++i) {
        a.poll();
        b.poll();
    }
    EXPECT_EQ(std::string(a.got.begin(), a.got.end()), "from A");
    EXPECT_EQ(std::string(b.got.begin(), b.got.end()), "B!");

    // What one sends goes out on its own line only.
    machine_outportb(a.m.get(), COM1 + UART_THR, 'a');
    EXPECT_EQ(a.line->sent, std::vector<uint8_t>{'a'});
    EXPECT_TRUE(b.line->sent.empty());

    // Masking one machine's IRQ 4 leaves the other's interrupts coming.
    machine_outportb(b.m.get(), PIC_DATA_PORT, 0xFF);
    a.line->from_host.push_back('x');
    b.line->from_host.push_back('y');
    a.poll();
    b.poll();
    EXPECT_EQ(a.got.back(), 'x');
    EXPECT_EQ(b.got.back(), '!') << "B's IRQ 4 is masked: its byte waits in RBR";
    EXPECT_TRUE(b.m->cards.ports[0].uart.lsr & UART_LSR_DR);
    EXPECT_EQ(b.m->pic.irr, 0x10);
    EXPECT_EQ(a.m->pic.irr, 0x00);

    // Video memory and vectors are each machine's own.
    video_write(&a.m->shared.video, 0, 0x1F41);
    EXPECT_EQ(video_read(&a.m->shared.video, 0), 0x1F41);
    EXPECT_EQ(video_read(&b.m->shared.video, 0), VIDEO_POWER_ON_CELL);
    EXPECT_EQ(bios_getvect(&b.m->bios, 0x0C), com1_handler);
    bios_setvect(&b.m->bios, 0x0C, nullptr);
    EXPECT_EQ(bios_getvect(&a.m->bios, 0x0C), com1_handler);

    // The current machine saw none of it.
    EXPECT_EQ(pc_bios_word(0), 0) << "no card on the current machine's COM1";
    EXPECT_EQ(pc_video_read(0), VIDEO_POWER_ON_CELL);
    EXPECT_EQ(pc_machine().pic.irr, 0x00);
}

}  // namespace
