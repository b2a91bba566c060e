// The FPGA side of the RS-422 lines and of the RS-232 ports of the Camera Link grabbers.
#pragma once

#include <cstdint>
#include <string>

#include "board_models.h"

// RS-422 (three inputs, three outputs): an input register (bits 0-2, read with select 1), an
// output register (bits 0-2 values, bits 16-18 write enables) and, except on KELT, a source
// register (bits 0-4 source: 0 the output register, n + 1 multiplexer line n; bit 16 inversion;
// bits 24-27 the output).
//   KELT: input 0x18000000, output 0x17000000. Camera Link grabbers: input 0x11000000, output
//   0x10000000, source 0x15000000. DRC0: input 0x16000000, output 0x10000000, source 0x11000000.
// RS-232 port p (0, 1) of a Camera Link grabber, at (p << 26) +:
//   0x06000000 write: configuration (bits 0-9 exponent, 10-19 mantissa of the bit-time divider,
//              bit 20 port enabled; 0x200000 closes the port)
//   0x06100000 read: transmit; the select carries bytes - 1 (bits 0-1) and up to three bytes
//              from bit 8; answers when the transmitter took them (waits while its FIFO is full)
//   0x07000000 read: receive; the select carries the wait limit in 8 ns cycles (bits 0-25) and
//              the bytes wanted (bits 28-29); answers when they are there or the limit passed,
//              with the count in bits 0-1 and the bytes from bit 8, the oldest highest
//   0x07100000 read: bytes waiting in the receive FIFO
// Bytes arriving while the port is not enabled are lost.
namespace keltsim::serial {

extern const RegisterHandler kKeltRs422Handlers[2];
extern const RegisterHandler kDrc0Rs422Handlers[3];
extern const RegisterHandler kGrabberHandlers[11];
inline constexpr HandlerTable kKeltRs422Table = {kKeltRs422Handlers, 2};
inline constexpr HandlerTable kDrc0Rs422Table = {kDrc0Rs422Handlers, 3};
// RS-422 and both RS-232 ports of a Camera Link grabber.
inline constexpr HandlerTable kGrabberTable = {kGrabberHandlers, 11};

constexpr unsigned kRs232Ports = 2;
constexpr unsigned kReceiveFifo = 256;
constexpr unsigned kTransmitFifo = 1024;

// The caller holds the machine lock and has checked the board.
bool has_rs422(Model model);
bool has_rs232(Model model);
void set_rs422_inputs(MachineState *state, int board, uint32_t levels);
uint32_t rs422_inputs(const MachineState *state, int board);
// Output register values (bits 0-2).
uint32_t rs422_values(const MachineState *state, int board);
// Source register of one output: bits 0-4 source, bit 16 inversion.
uint32_t rs422_source(const MachineState *state, int board, unsigned output);
// Levels at the output pins.
uint32_t rs422_levels(const MachineState *state, int board);

// Configuration word last written (0: never); whether the port is enabled.
uint32_t rs232_configuration(const MachineState *state, int board, unsigned port);
bool rs232_enabled(const MachineState *state, int board, unsigned port);
// Bytes arriving at the port; returns how many the receive FIFO took (none while disabled).
size_t rs232_receive(MachineState *state, int board, unsigned port, const std::string &bytes);
unsigned rs232_received_waiting(const MachineState *state, int board, unsigned port);
// Bytes the port sent and nobody took yet; taking them makes room in the transmit FIFO.
std::string rs232_take_sent(MachineState *state, int board, unsigned port);
uint32_t rs232_receive_register(unsigned port);

} // namespace keltsim::serial
