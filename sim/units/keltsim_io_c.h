/* C interface of the virtual I/O units (keltsim::IoSim), for ctypes and other C callers. */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Every function acts on the machine of the calling process (see keltsim_c.h) and returns 0 (or
 * the value asked for) on success, -1 on failure with the reason in keltsim_io_last_error() (per
 * thread). Units are numbered as in keltsim_io.h. All are thread-safe. */

const char *keltsim_io_last_error(void);
int keltsim_io_set_inputs(int board, unsigned unit, unsigned levels);
/* The unit's input levels (0-255). */
int keltsim_io_inputs(int board, unsigned unit);
/* Levels at the eight pins of a digital output unit (0-255). */
int keltsim_io_outputs(int board, unsigned unit);
int keltsim_io_set_signal(int board, unsigned source, int level);
int keltsim_io_lines(int board, uint32_t *lines);
/* 0 when a thread waited for the unit's (or the multiplexer's) events within timeout_ms. */
int keltsim_io_wait_for_input_waiter(int board, unsigned unit, unsigned timeout_ms);
int keltsim_io_wait_for_mux_waiter(int board, unsigned timeout_ms);

#ifdef __cplusplus
}
#endif
