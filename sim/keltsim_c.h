/* C interface of the virtual controller's test API, for ctypes and other C callers. */
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Every function acts on the machine of the calling process (KELTSIM_DIR, or the private one).
 * Functions returning int give 0 (or an index / count) on success and -1 on failure, with the
 * reason in keltsim_last_error() (per thread). All are thread-safe. */

const char *keltsim_last_error(void);
/* The machine directory ("" when none could be set up). */
const char *keltsim_dir(void);
int keltsim_reset(void);
/* Adds a board described like one machine.conf line without the word "board":
 * "kelt2", "kelt entry=keltdrv9 driver=1.1.15.99". Returns the board index. */
int keltsim_add_board(const char *description);
int keltsim_unplug(int board);
int keltsim_plug(int board);
int keltsim_set_driver_unloaded(int unloaded);
int keltsim_set_register(int board, uint32_t address, uint32_t select, uint32_t value);
int keltsim_get_register(int board, uint32_t address, uint32_t select, uint32_t *value);
// The LED current path of strobe channel (I2cSim::LedModel: mA per DAC code scaled by 1000, the
// code of 0 mA, saturation and noise in mA); keltsim_strobe_dac_code reads the DAC code.
int keltsim_add_strobe_led(int board, unsigned channel, int32_t gain_milli, int32_t offset_code,
                           int32_t limit_ma, int32_t noise_ma);
int keltsim_strobe_dac_code(int board, unsigned channel, uint32_t *code);
int keltsim_set_blocking(int board, uint32_t address, int blocking);
int keltsim_post_event(int board, uint32_t address, uint32_t value);
/* op: "open", "write", "read" or "ioctl"; is_errno: 1 fails with value as errno, 0 answers
 * value as the result count; board -1 and ioctl_nr -1 match any; times 0xFFFFFFFF: for ever. */
int keltsim_inject(const char *op, int is_errno, long value, int board, int ioctl_nr,
                   uint32_t times);
int keltsim_clear_faults(void);
/* Number of reads blocked now; waiting variant: 0 when n were reached within timeout_ms. */
int keltsim_pending_reads(void);
int keltsim_wait_for_pending_reads(unsigned n, unsigned timeout_ms);
uint64_t keltsim_log_mark(void);
/* Writes the log entries newer than since, one line each (as the tool prints them), into buf
 * (always terminated when size > 0); returns the length the whole text needs. */
size_t keltsim_log_text(uint64_t since, char *buf, size_t size);
/* Private names of the registry objects, written into buf; returns the needed length. */
size_t keltsim_registry_shm_name(char *buf, size_t size);
size_t keltsim_registry_sem_name(char *buf, size_t size);

#ifdef __cplusplus
}
#endif
