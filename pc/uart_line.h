// The cable side of a virtual COM port: what the 8250's serial line is plugged into
// (a real tty, or the in-memory test line), and the calls it makes back into the UART.
#pragma once
#include <cstdint>
#include <memory>

// Implemented by a line backend. The UART calls these with its own lock held:
// an implementation must not call back into the UART from inside them.
class UartLine {
public:
    virtual ~UartLine() = default;
    // The program wrote THR (outside loop-back mode): the byte goes onto the line.
    virtual void transmit(uint8_t byte) = 0;
    // False while the far side cannot take another byte; LSR's THRE reads clear meanwhile.
    virtual bool can_transmit() = 0;
    // MCR's DTR and RTS outputs changed (also when MCR is written 0: DTR drops, a hang-up).
    virtual void modem_control(bool dtr, bool rts) { (void)dtr; (void)rts; }
    // The program changed the divisor latch or LCR (speed and framing).
    virtual void line_settings(uint16_t divisor, uint8_t lcr) { (void)divisor; (void)lcr; }
    // RBR was read: the UART can take the next received byte.
    virtual void receive_ready() {}
};

// Calls a line backend makes into the UART of the COM port it is attached to (port 1 to 4).
// Each is thread-safe.
//   uart_line_receive: a byte came off the line; false (byte not taken) while RBR still
//     holds an unread byte, so the backend keeps it and offers it again after receive_ready.
//   uart_line_modem_status: the modem status inputs (MSR's CTS, DSR, RI, DCD).
//   uart_line_initial: the divisor latch and LCR the UART starts from, as found on the line.
//   uart_line_lost: the far end is gone for good (end of file, hang-up, I/O error).
bool uart_line_receive(int16_t port, uint8_t byte);
void uart_line_modem_status(int16_t port, bool cts, bool dsr, bool ri, bool dcd);
void uart_line_initial(int16_t port, uint16_t divisor, uint8_t lcr);
void uart_line_lost(int16_t port);

// Plugs a backend into COM port `port` (1 to 4) whose card raises IRQ `irq_line`; the BIOS
// data area then holds the port's standard base address (0x3F8, 0x2F8, 0x3E8, 0x2E8).
// Replaces whatever was attached before. Detaching (nullptr) leaves the base address 0.
void pc_attach_line(int16_t port, int16_t irq_line, std::unique_ptr<UartLine> line);
// The backend attached to a port, or nullptr.
UartLine* pc_line(int16_t port);
// Nonzero when the port's line has been lost and every byte it delivered has been read from RBR.
int pc_line_lost(int16_t port);
