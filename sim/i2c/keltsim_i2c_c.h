/* C interface of the virtual PoE microcontrollers and of register-pointer slaves on a board's full
 * I2C master (part of keltsim::I2cSim), for ctypes and other C callers. */
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Every function acts on the machine of the calling process (see keltsim_c.h); board is the
 * controller the PoE board sits behind and position its place there (0 or 1). Each returns 0 (or
 * the value asked for) on success, -1 on failure with the reason in keltsim_i2c_last_error() (per
 * thread). All are thread-safe. */

const char *keltsim_i2c_last_error(void);
/* A little-endian 32-bit word of the microcontroller's memory. */
int keltsim_mcu_u32(int board, unsigned position, uint32_t address, uint32_t *value);
int keltsim_set_mcu_u32(int board, unsigned position, uint32_t address, uint32_t value);
/* 1 when action command (0-3) is applied (command 10 ran, 11 did not clear it since), else 0. */
int keltsim_mcu_action_applied(int board, unsigned position, unsigned command);
/* Port block of a PoE port: state (0 off, 1 searching, 2 powered, 3 off for lack of power
 * budget), power class and error flags (1 NCSI, 2 class, 4 voltage, 8 current, 16 thermal). */
int keltsim_set_poe_port(int board, unsigned position, unsigned port, unsigned state,
                         unsigned power_class, uint32_t error_flags);
/* A register-pointer slave at a 7-bit address on the full I2C master of board (a fan controller,
 * an EEPROM), and count bytes stored in it from register reg on. */
int keltsim_add_i2c_slave(int board, unsigned address);
int keltsim_set_i2c_slave_bytes(int board, unsigned address, unsigned reg, const uint8_t *bytes,
                                size_t count);

#ifdef __cplusplus
}
#endif
