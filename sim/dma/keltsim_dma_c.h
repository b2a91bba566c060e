/* C interface of the virtual DMA engine's test API (sim/dma/keltsim_dma.h), for ctypes. */
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The engine of the calling process. mode: 0 free-running, 1 on demand, 2 at fps frames per
 * second. Functions returning int give 0 (or a count) on success and -1 for a board or channel
 * the engine does not have. */
int keltsim_dma_reset(void);
int keltsim_dma_set_mode(int board, unsigned channel, int mode, double fps);
/* Frames that found a queued buffer. */
int keltsim_dma_trigger(int board, unsigned channel, unsigned frames);
int keltsim_dma_lose_frames(int board, unsigned channel, unsigned count);
/* CC1 of the channel rises count times (the grabber's CC1 counter). */
int keltsim_dma_pulse_cc1(int board, unsigned channel, unsigned count);
/* 0 when n threads waited within timeout_ms. */
int keltsim_dma_wait_for_waiters(int board, unsigned channel, unsigned n, unsigned timeout_ms);
int keltsim_dma_queued_buffers(int board, unsigned channel);
/* Byte offset of the test-pattern frame with image counter counter. */
uint8_t keltsim_dma_pattern_byte(uint16_t counter, size_t offset);

#ifdef __cplusplus
}
#endif
