// The port set-up screen: asks for the COM port number and IRQ and writes "varnox2.cfg".
#pragma once

void port_setup_screen(void);
