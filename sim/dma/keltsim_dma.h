// Test-side API of the virtual DMA engine and the cameras on the Camera Link grabbers.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

// The driver's DMA engine of a Camera Link board (ioctl requests 6 to 14) and the camera on
// each of its two channels.
//
// The engine runs inside the process that makes the requests (the interposed driver is part of
// that process): it writes each frame straight into the caller's queued buffer and keeps its
// queues in process memory, per board and channel. The grabber's registers are the machine's
// (shared) register file: a channel captures from the write of 1 << channel to the capture
// start register 0x04300000 until its channel control register (0x04600000, 0x04900000) is
// written with the hold bit 0x8; a frame is (DMA register 16 * channel + 2, at 0x08200000 /
// 0x09200000) * 4 bytes, cut to the buffer.
//
// A frame carries the camera's 16-bit image counter (the first frame after a reset is 1) and a
// time stamp in microseconds (CLOCK_MONOTONIC). Its bytes are the test pattern (byte i of the
// frame with counter n is pattern_byte(n, i)) or the image a test supplied. A frame that finds
// no queued buffer is lost: its counter is used up. Frames come
//   - free-running (the default): whenever a wait finds no filled buffer and one is queued;
//   - on demand: only from trigger();
//   - at a rate: every 1/fps seconds from set_frame_rate().
//
// Inserted fields: the channel control word's bits 0x40 (image counter, 16 bits), 0x80 (CC1
// counter, 16 bits, see pulse_cc1) and 0x100 (time stamp, low 32 bits of the frame's µs) put
// these fields, in this order and little-endian, over the first bytes of each frame, pattern or
// supplied image alike. In line scan (bit 0x4 of the channel's port-group mode word, 0x04000000
// + (channel << 20)) they start each line instead: the line length is the frame size divided by
// the AOI lines (capture register 0x04500000 / 0x04800000, (end << 16) | start), and the
// counter counts lines (line j of frame n: (n - 1) * lines + j + 1), while CC1 counter and time
// stamp are the frame's. When the frame size is not a whole number of lines, only the frame's
// start carries them.
//
// Aborts: request 10 ends the waits in progress (they fail with ECANCELED); request 9 stops the
// channel's transfers and gives every queued buffer back as a broken image (flag 0, counter not
// advanced), in queue order, so a caller collects them with waits of time-out 0; request 11
// does the same and sets the image counter back to 0.
//
// Faults injected with Machine::inject apply to requests 6 to 14 as to the driver's other
// requests: an errno fault fails the request before the engine sees it (a queue request then
// queues nothing), a result fault lets the request do its work and changes its result count
// (a wait answering 18 bytes, say, as a driver that sends no time stamp).
//
// Thread-safety: every function is thread-safe. The state is process-local: these functions
// act on the engine of the calling process.
namespace keltsim::dma {

// Byte `offset` of the test-pattern frame with image counter `counter`.
inline uint8_t pattern_byte(uint16_t counter, size_t offset) {
    return static_cast<uint8_t>(offset + counter);
}

// Forgets every channel of every board: queues, mappings, counters, modes, supplied images.
void reset();

void set_free_run(int board, unsigned channel);
void set_on_demand(int board, unsigned channel);
void set_frame_rate(int board, unsigned channel, double framesPerSecond);
// The camera sends `frames` frames now (on demand). Returns how many found a queued buffer; the
// others are lost. Frames while the channel does not capture are not sent (0).
unsigned trigger(int board, unsigned channel, unsigned frames = 1);
// The camera's next `count` frames go missing before the grabber sees them: the next frame's
// counter jumps by count.
void lose_frames(int board, unsigned channel, unsigned count);
// The next frame arrives broken (flag 0).
void break_next_frame(int board, unsigned channel);
// The next wait on the channel (one in progress, or else the next to come) ends at once with
// success and an empty answer: result 19, flag 0, counter 0, buffer address 0, time stamp 0 -
// a wait the driver ended without handing out a buffer. Queued and filled buffers stay.
void end_next_wait_empty(int board, unsigned channel);
// The camera control line CC1 of the channel rises `count` times; the grabber counts the edges
// (16 bits, back to 0 with the channel's reset, request 11).
void pulse_cc1(int board, unsigned channel, unsigned count = 1);
// Frames carry these bytes (zero-filled or cut to the frame) instead of the pattern; an empty
// image goes back to the pattern.
void set_image(int board, unsigned channel, std::vector<uint8_t> image);

// Buffers queued (requests 7 and 14) and not yet filled; filled and not yet collected.
size_t queued_buffers(int board, unsigned channel);
size_t filled_buffers(int board, unsigned channel);
// Buffers mapped with request 12 and not unmapped.
size_t mapped_buffers(int board, unsigned channel);
// Waits until at least n threads wait in request 8 on the channel; true when reached in time.
bool wait_for_waiters(int board, unsigned channel, size_t n, std::chrono::milliseconds timeout);

} // namespace keltsim::dma
