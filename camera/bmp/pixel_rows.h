// Row kernels of the BMP reader: red and blue exchanged in colour pixels, and two rows exchanged
// (bottom-up files), each with the widest instructions the processor offers.
#pragma once

#include <cstddef>

#include "ZEM_CameraInterface.h"

namespace ZEM {

// Instruction sets the kernels are built for, narrowest first. Every processor runs Portable.
enum class RowKernels {
    Portable,
    Ssse3,  // x86: 16-byte shuffles
    Avx512, // x86: 64-byte registers and byte permutes (AVX-512 F, BW and VBMI)
};

// Whether this processor (and its operating system) runs the kernels of set.
bool CanRun(RowKernels set);
// The widest set this processor runs; what the reader uses.
RowKernels BestRowKernels();

// Exchanges red and blue of count pixels of 3 or 4 bytes from in into out: out and in are the
// same pixels or do not overlap. The fourth byte of a 4-byte pixel stays where it is.
void SwapRedBlue(const UINT8 *in, UINT8 *out, std::size_t count, std::size_t bytesPerPixel,
                 RowKernels set = BestRowKernels());

// Exchanges two rows of rowBytes bytes that do not overlap, in one pass over both; red and blue
// change places on the way when bytesPerPixel is 3 or 4 (0: the bytes go as they are). With 3
// or 4, rowBytes is a whole number of pixels.
void ExchangeRows(UINT8 *low, UINT8 *high, std::size_t rowBytes, std::size_t bytesPerPixel,
                  RowKernels set = BestRowKernels());

} // namespace ZEM
