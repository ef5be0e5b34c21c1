// The PC operations a DOS program is built on, as the serial driver uses them: I/O ports, the
// interrupt flag, interrupt vectors and the BIOS data area. The virtual PC in pc/ provides them.
#pragma once
#include <cstdint>

typedef void (*pc_handler)(void);

uint8_t pc_inportb(uint16_t port);
void pc_outportb(uint16_t port, uint8_t value);
void pc_outport(uint16_t port, uint16_t value);   // low byte to port, high byte to port + 1
void pc_disable(void);                             // CLI
void pc_enable(void);                              // STI: pending interrupts are taken here
pc_handler pc_getvect(int16_t vector);
void pc_setvect(int16_t vector, pc_handler handler);
uint16_t pc_bios_word(uint16_t offset);            // word at segment 0x40, offset
// One poll that found nothing to do (an empty receive ring): an interrupt window. Never waits
// for a byte; every IDLE_POLLS_BEFORE_HALT such polls the CPU halts until the next event (a byte
// due, a key, a signal, a device's deadline), at most SHORTEST_IDLE_HALT_NS after traffic on
// the line, growing to LONGEST_IDLE_HALT_NS while the line stays silent (pc/schedule.h).
void pc_idle(void);
