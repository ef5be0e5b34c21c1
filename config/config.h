// The configuration file "varnox2.cfg": the COM port number and IRQ, read at the start
// (taking over the port) and at the end (giving it back with the line kept).
#pragma once
#include <cstdint>

constexpr const char* CONFIG_FILE_NAME = "varnox2.cfg";

void config_open_port(void);
void config_close_port(void);

// Whether the port has been taken over (config_open_port ran com_open and config_close_port
// has not yet given it back), and the IRQ com_open was given.
int config_port_taken(void);
int16_t config_open_irq(void);
// The port number com_open was given (for messages about that port).
int16_t config_open_port_number(void);
