// The driver side of the virtual DMA engine: ioctl requests 6 to 14 and the grabber registers.
#pragma once

#include "board_models.h"

namespace keltsim::dma {

// True for the DMA requests (type 0x5B, numbers 6 to 14, their direction and size).
bool is_request(unsigned long request);
// Answers a DMA request on a descriptor of board (-1: not a device descriptor); sets errno and
// returns -1 on failure, else the result count. May block (request 8) without any lock held.
int ioctl_request(int board, unsigned long request, void *arg);

// The grabber's capture start and channel control registers (Camera Link boards).
extern const RegisterHandler kGrabberHandlers[3];
inline constexpr HandlerTable kGrabberTable = {kGrabberHandlers, 3};

} // namespace keltsim::dma
