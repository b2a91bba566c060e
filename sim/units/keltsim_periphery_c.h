/* C interface of the virtual schedulers, LEDs, status display and serial lines
 * (keltsim::PeripherySim), for ctypes and other C callers. */
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Every function acts on the machine of the calling process (see keltsim_c.h) and returns 0 (or
 * the count asked for) on success, -1 on failure with the reason in
 * keltsim_periphery_last_error() (per thread). All are thread-safe. */

const char *keltsim_periphery_last_error(void);
/* Moves a scheduler's counters (PeripherySim::trigger, move_encoder, advance_timer). */
int keltsim_scheduler_trigger(int board, unsigned unit, unsigned events);
int keltsim_scheduler_move_encoder(int board, unsigned unit, int64_t steps);
int keltsim_scheduler_advance_timer(int board, unsigned unit, uint64_t microseconds);
/* The levels at the three RS-422 inputs (bit i = input i). */
int keltsim_rs422_set_inputs(int board, uint32_t levels);
/* A visible line of the status display into text (17 bytes: 16 characters and a NUL). */
int keltsim_display_line(int board, unsigned line, char *text, size_t size);
/* Bytes arriving at an RS-232 port; returns how many the port took. */
int keltsim_rs232_send(int board, unsigned port, const char *bytes, size_t length);
/* Bytes the port sent since they were last taken (at most size); returns the count. */
int keltsim_rs232_take_sent(int board, unsigned port, char *bytes, size_t size);
/* 0 when a receive request of the port is blocked in the driver within timeout_ms. */
int keltsim_rs232_wait_for_reader(int board, unsigned port, unsigned timeout_ms);
/* Ends the port's blocked receive requests as a driver cancel does; returns how many. */
int keltsim_rs232_cancel_reads(int board, unsigned port);

#ifdef __cplusplus
}
#endif
