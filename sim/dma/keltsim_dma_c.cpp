// C interface of the virtual DMA engine's test API.
#include "dma/keltsim_dma_c.h"

#include <chrono>

#include "dma/keltsim_dma.h"

namespace {

constexpr int kBoards = 16;
constexpr unsigned kChannels = 2;

// Accepts boards 0 to 15 and channels 0 and 1; board 16 or channel 2 gives false, and each entry
// point below then answers -1 without touching the engine.
bool valid(int board, unsigned channel) {
    return board >= 0 && board < kBoards && channel < kChannels;
}

} // namespace

extern "C" {

int keltsim_dma_reset(void) {
    keltsim::dma::reset();
    return 0;
}

int keltsim_dma_set_mode(int board, unsigned channel, int mode, double fps) {
    if (!valid(board, channel))
        return -1;
    // Modes 0, 1 and 2 pick free-running, on-demand or fixed-rate operation; any other mode
    // answers -1.
    switch (mode) {
    case 0:
        keltsim::dma::set_free_run(board, channel);
        return 0;
    case 1:
        keltsim::dma::set_on_demand(board, channel);
        return 0;
    case 2:
        // Written as a negated comparison so that a NaN fps, for which every comparison is false,
        // is refused together with zero and negative rates.
        if (!(fps > 0))
            return -1;
        keltsim::dma::set_frame_rate(board, channel, fps);
        return 0;
    default:
        return -1;
    }
}

int keltsim_dma_trigger(int board, unsigned channel, unsigned frames) {
    if (!valid(board, channel))
        return -1;
    return static_cast<int>(keltsim::dma::trigger(board, channel, frames));
}

int keltsim_dma_lose_frames(int board, unsigned channel, unsigned count) {
    if (!valid(board, channel))
        return -1;
    keltsim::dma::lose_frames(board, channel, count);
    return 0;
}

int keltsim_dma_pulse_cc1(int board, unsigned channel, unsigned count) {
    if (!valid(board, channel))
        return -1;
    keltsim::dma::pulse_cc1(board, channel, count);
    return 0;
}

int keltsim_dma_wait_for_waiters(int board, unsigned channel, unsigned n, unsigned timeout_ms) {
    if (!valid(board, channel))
        return -1;
    // A false result from the engine gives -1, the same answer as an invalid board or channel, so
    // callers cannot tell the two apart.
    return keltsim::dma::wait_for_waiters(board, channel, n, std::chrono::milliseconds(timeout_ms))
               ? 0
               : -1;
}

int keltsim_dma_queued_buffers(int board, unsigned channel) {
    if (!valid(board, channel))
        return -1;
    return static_cast<int>(keltsim::dma::queued_buffers(board, channel));
}

// Takes no board or channel, so no range check applies here.
uint8_t keltsim_dma_pattern_byte(uint16_t counter, size_t offset) {
    return keltsim::dma::pattern_byte(counter, offset);
}

} // extern "C"
