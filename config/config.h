// The configuration file "varnox2.cfg": the COM port number and IRQ, read at the start to take
// the port over; the port is given back with the line kept on the IRQ it was taken on.
#pragma once
#include <cstdint>

constexpr const char* CONFIG_FILE_NAME = "varnox2.cfg";
constexpr int CONFIG_FILE_SIZE = 4;   // port, then irq: signed 16-bit little-endian each

void config_open_port(void);
void config_close_port(void);

// Whether the port has been taken over (config_open_port ran com_open and config_close_port
// has not yet given it back), and the IRQ com_open was given.
int config_port_taken(void);
int16_t config_open_irq(void);
// The port number com_open was given.
int16_t config_open_port_number(void);

// The values the serial driver can work with: COM1 to COM4, IRQ 3 or 4.
int config_port_usable(int16_t port);
int config_irq_usable(int16_t irq);

// The file's byte layout: a signed 16-bit value as two bytes, low byte first.
void config_put16(uint8_t* bytes, int16_t value);
int16_t config_get16(const uint8_t* bytes);
