// Row kernels of the BMP reader, each with the widest instructions the processor offers.
#include "bmp/pixel_rows.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define ZEM_HAVE_X86_ROWS 1
#endif

namespace ZEM {

namespace {

void SwapRedBlueScalar(const UINT8 *in, UINT8 *out, std::size_t count, std::size_t bytesPerPixel) {
    for (std::size_t j = 0; j < count; ++j, in += bytesPerPixel, out += bytesPerPixel) {
        const UINT8 first = in[0];
        out[0] = in[2];
        out[1] = in[1];
        out[2] = first;
        if (bytesPerPixel == 4)
            out[3] = in[3];
    }
}

void ExchangeRowsScalar(UINT8 *low, UINT8 *high, std::size_t count, std::size_t bytesPerPixel) {
    UINT8 pixel[4];
    for (std::size_t j = 0; j < count; ++j, low += bytesPerPixel, high += bytesPerPixel) {
        SwapRedBlueScalar(low, pixel, 1, bytesPerPixel);
        SwapRedBlueScalar(high, low, 1, bytesPerPixel);
        std::memcpy(high, pixel, bytesPerPixel);
    }
}

// Plain bytes through a block that stays in the first-level cache; as few calls as rows allow.
void ExchangeBytesPortable(UINT8 *low, UINT8 *high, std::size_t bytes) {
    UINT8 block[4096];
    for (std::size_t done = 0; done < bytes; done += sizeof block) {
        const std::size_t n = std::min(sizeof block, bytes - done);
        std::memcpy(block, low + done, n);
        std::memcpy(low + done, high + done, n);
        std::memcpy(high + done, block, n);
    }
}

#ifdef ZEM_HAVE_X86_ROWS
// Sixteen three-byte pixels (48 bytes) are a step: loaded as three vectors, then stored with
// red and blue exchanged. Output byte k of a step is input byte 3 * (k / 3) + 2 - k % 3, taken
// from the input vector (a, b, c: bytes 0-15, 16-31, 32-47) that holds it; -1 gives 0 for the
// OR.
struct Swap3Step {
    __m128i a, b, c;
};

__attribute__((target("ssse3"))) inline Swap3Step LoadSwap3Step(const UINT8 *in) {
    const __m128i *const v = reinterpret_cast<const __m128i *>(in);
    return {_mm_loadu_si128(v), _mm_loadu_si128(v + 1), _mm_loadu_si128(v + 2)};
}

__attribute__((target("ssse3"))) inline void StoreSwap3Step(const Swap3Step &s, UINT8 *out) {
    const __m128i a0 = _mm_setr_epi8(2, 1, 0, 5, 4, 3, 8, 7, 6, 11, 10, 9, 14, 13, 12, -1);
    const __m128i b0 = _mm_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 1);
    const __m128i a1 =
        _mm_setr_epi8(-1, 15, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
    const __m128i b1 = _mm_setr_epi8(0, -1, 4, 3, 2, 7, 6, 5, 10, 9, 8, 13, 12, 11, -1, 15);
    const __m128i c1 = _mm_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 0, -1);
    const __m128i b2 =
        _mm_setr_epi8(14, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
    const __m128i c2 = _mm_setr_epi8(-1, 3, 2, 1, 6, 5, 4, 9, 8, 7, 12, 11, 10, 15, 14, 13);
    __m128i *const o = reinterpret_cast<__m128i *>(out);
    _mm_storeu_si128(o, _mm_or_si128(_mm_shuffle_epi8(s.a, a0), _mm_shuffle_epi8(s.b, b0)));
    _mm_storeu_si128(
        o + 1, _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(s.a, a1), _mm_shuffle_epi8(s.b, b1)),
                            _mm_shuffle_epi8(s.c, c1)));
    _mm_storeu_si128(o + 2, _mm_or_si128(_mm_shuffle_epi8(s.b, b2), _mm_shuffle_epi8(s.c, c2)));
}

// Four four-byte pixels a step.
__attribute__((target("ssse3"))) inline __m128i Swap4Step(const UINT8 *in) {
    const __m128i order = _mm_setr_epi8(2, 1, 0, 3, 6, 5, 4, 7, 10, 9, 8, 11, 14, 13, 12, 15);
    return _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(in)), order);
}

// Whole steps of SwapRedBlue; every step loads before it stores, so that in and out may be the
// same pixels. Returns the pixels done.
__attribute__((target("ssse3"))) std::size_t
SwapRedBlueSsse3(const UINT8 *in, UINT8 *out, std::size_t count, std::size_t bytesPerPixel) {
    std::size_t done = 0;
    if (bytesPerPixel == 3) {
        for (; done + 16 <= count; done += 16, in += 48, out += 48)
            StoreSwap3Step(LoadSwap3Step(in), out);
    } else {
        for (; done + 4 <= count; done += 4, in += 16, out += 16)
            _mm_storeu_si128(reinterpret_cast<__m128i *>(out), Swap4Step(in));
    }
    return done;
}

// Whole steps of ExchangeRows.
__attribute__((target("ssse3"))) std::size_t
ExchangeRowsSsse3(UINT8 *low, UINT8 *high, std::size_t count, std::size_t bytesPerPixel) {
    std::size_t done = 0;
    if (bytesPerPixel == 3) {
        for (; done + 16 <= count; done += 16, low += 48, high += 48) {
            const Swap3Step fromLow = LoadSwap3Step(low);
            const Swap3Step fromHigh = LoadSwap3Step(high);
            StoreSwap3Step(fromHigh, low);
            StoreSwap3Step(fromLow, high);
        }
    } else {
        for (; done + 4 <= count; done += 4, low += 16, high += 16) {
            const __m128i fromLow = Swap4Step(low);
            const __m128i fromHigh = Swap4Step(high);
            _mm_storeu_si128(reinterpret_cast<__m128i *>(low), fromHigh);
            _mm_storeu_si128(reinterpret_cast<__m128i *>(high), fromLow);
        }
    }
    return done;
}

#define ZEM_AVX512_ROWS __attribute__((target("avx512f,avx512bw,avx512vbmi")))

// Sixty-four three-byte pixels (192 bytes, three vectors) are a wide step. Output vector j
// needs input bytes from 64j - 2 to 64j + 65: the first takes them from input vectors 0 and 1,
// the last from 1 and 2, the middle one from the two vectors loaded at bytes 32 and 96. One
// two-table byte permute makes each; the tables below give, per output byte, its input byte
// counted from the start of the first of the two vectors.
struct WideSwap3Tables {
    alignas(64) UINT8 first[64];
    alignas(64) UINT8 middle[64];
    alignas(64) UINT8 last[64];
};

constexpr int SwappedSource(int k) { return 3 * (k / 3) + 2 - k % 3; }

constexpr WideSwap3Tables MakeWideSwap3Tables() {
    WideSwap3Tables t{};
    for (int k = 0; k < 64; ++k) {
        t.first[k] = UINT8(SwappedSource(k));
        t.middle[k] = UINT8(SwappedSource(64 + k) - 32);
        t.last[k] = UINT8(SwappedSource(128 + k) - 64);
    }
    return t;
}

constexpr WideSwap3Tables kWideSwap3 = MakeWideSwap3Tables();

struct WideSwap3Step {
    __m512i first, middle, last;
};

// Loads a wide step and permutes it; nothing is stored yet.
ZEM_AVX512_ROWS inline WideSwap3Step LoadWideSwap3Step(const UINT8 *in) {
    const __m512i v0 = _mm512_loadu_si512(in);
    const __m512i v1 = _mm512_loadu_si512(in + 64);
    const __m512i v2 = _mm512_loadu_si512(in + 128);
    const __m512i u = _mm512_loadu_si512(in + 32);
    const __m512i w = _mm512_loadu_si512(in + 96);
    return {_mm512_permutex2var_epi8(v0, _mm512_load_si512(kWideSwap3.first), v1),
            _mm512_permutex2var_epi8(u, _mm512_load_si512(kWideSwap3.middle), w),
            _mm512_permutex2var_epi8(v1, _mm512_load_si512(kWideSwap3.last), v2)};
}

ZEM_AVX512_ROWS inline void StoreWideSwap3Step(const WideSwap3Step &s, UINT8 *out) {
    _mm512_storeu_si512(out, s.first);
    _mm512_storeu_si512(out + 64, s.middle);
    _mm512_storeu_si512(out + 128, s.last);
}

// Four-byte pixels stay inside the 16-byte lanes of a shuffle.
constexpr struct {
    alignas(64) UINT8 order[64];
} kWideSwap4 = {{2,  1,  0,  3,  6,  5,  4,  7,  10, 9,  8,  11, 14, 13, 12, 15,
                 18, 17, 16, 19, 22, 21, 20, 23, 26, 25, 24, 27, 30, 29, 28, 31,
                 34, 33, 32, 35, 38, 37, 36, 39, 42, 41, 40, 43, 46, 45, 44, 47,
                 50, 49, 48, 51, 54, 53, 52, 55, 58, 57, 56, 59, 62, 61, 60, 63}};

ZEM_AVX512_ROWS inline __m512i WideSwap4Order() { return _mm512_load_si512(kWideSwap4.order); }

// The first n bytes of a vector (n < 64).
ZEM_AVX512_ROWS inline __mmask64 FirstBytes(std::size_t n) {
    return _cvtu64_mask64((uint64_t(1) << n) - 1);
}

// Whole wide steps of 3-byte pixels, and every 4-byte pixel (the last ones through masked loads
// and stores that touch no byte beyond them). Returns the pixels done.
ZEM_AVX512_ROWS std::size_t SwapRedBlueAvx512(const UINT8 *in, UINT8 *out, std::size_t count,
                                              std::size_t bytesPerPixel) {
    std::size_t done = 0;
    if (bytesPerPixel == 3) {
        for (; done + 64 <= count; done += 64, in += 192, out += 192)
            StoreWideSwap3Step(LoadWideSwap3Step(in), out);
        return done;
    }
    const __m512i order = WideSwap4Order();
    for (; done + 16 <= count; done += 16, in += 64, out += 64)
        _mm512_storeu_si512(out, _mm512_shuffle_epi8(_mm512_loadu_si512(in), order));
    if (done < count) {
        const __mmask64 rest = FirstBytes((count - done) * 4);
        _mm512_mask_storeu_epi8(out, rest,
                                _mm512_shuffle_epi8(_mm512_maskz_loadu_epi8(rest, in), order));
    }
    return count;
}

ZEM_AVX512_ROWS std::size_t ExchangeRowsAvx512(UINT8 *low, UINT8 *high, std::size_t count,
                                               std::size_t bytesPerPixel) {
    std::size_t done = 0;
    if (bytesPerPixel == 3) {
        for (; done + 64 <= count; done += 64, low += 192, high += 192) {
            const WideSwap3Step fromLow = LoadWideSwap3Step(low);
            const WideSwap3Step fromHigh = LoadWideSwap3Step(high);
            StoreWideSwap3Step(fromHigh, low);
            StoreWideSwap3Step(fromLow, high);
        }
        return done;
    }
    const __m512i order = WideSwap4Order();
    for (; done + 16 <= count; done += 16, low += 64, high += 64) {
        const __m512i fromLow = _mm512_shuffle_epi8(_mm512_loadu_si512(low), order);
        const __m512i fromHigh = _mm512_shuffle_epi8(_mm512_loadu_si512(high), order);
        _mm512_storeu_si512(low, fromHigh);
        _mm512_storeu_si512(high, fromLow);
    }
    if (done < count) {
        const __mmask64 rest = FirstBytes((count - done) * 4);
        const __m512i fromLow = _mm512_shuffle_epi8(_mm512_maskz_loadu_epi8(rest, low), order);
        const __m512i fromHigh = _mm512_shuffle_epi8(_mm512_maskz_loadu_epi8(rest, high), order);
        _mm512_mask_storeu_epi8(low, rest, fromHigh);
        _mm512_mask_storeu_epi8(high, rest, fromLow);
    }
    return count;
}

// Plain bytes: four vectors of each row are loaded before any is stored, so that a row is read
// and written once.
ZEM_AVX512_ROWS void ExchangeBytesAvx512(UINT8 *low, UINT8 *high, std::size_t bytes) {
    std::size_t done = 0;
    for (; done + 256 <= bytes; done += 256) {
        const __m512i l0 = _mm512_loadu_si512(low + done);
        const __m512i l1 = _mm512_loadu_si512(low + done + 64);
        const __m512i l2 = _mm512_loadu_si512(low + done + 128);
        const __m512i l3 = _mm512_loadu_si512(low + done + 192);
        const __m512i h0 = _mm512_loadu_si512(high + done);
        const __m512i h1 = _mm512_loadu_si512(high + done + 64);
        const __m512i h2 = _mm512_loadu_si512(high + done + 128);
        const __m512i h3 = _mm512_loadu_si512(high + done + 192);
        _mm512_storeu_si512(low + done, h0);
        _mm512_storeu_si512(low + done + 64, h1);
        _mm512_storeu_si512(low + done + 128, h2);
        _mm512_storeu_si512(low + done + 192, h3);
        _mm512_storeu_si512(high + done, l0);
        _mm512_storeu_si512(high + done + 64, l1);
        _mm512_storeu_si512(high + done + 128, l2);
        _mm512_storeu_si512(high + done + 192, l3);
    }
    for (; done < bytes; done += 64) {
        const __mmask64 part =
            bytes - done >= 64 ? _cvtu64_mask64(~uint64_t(0)) : FirstBytes(bytes - done);
        const __m512i l = _mm512_maskz_loadu_epi8(part, low + done);
        const __m512i h = _mm512_maskz_loadu_epi8(part, high + done);
        _mm512_mask_storeu_epi8(low + done, part, h);
        _mm512_mask_storeu_epi8(high + done, part, l);
    }
}
#else
// Other processors run the portable kernels only; these are never chosen there.
std::size_t SwapRedBlueAvx512(const UINT8 *, UINT8 *, std::size_t, std::size_t) { return 0; }
std::size_t SwapRedBlueSsse3(const UINT8 *, UINT8 *, std::size_t, std::size_t) { return 0; }
std::size_t ExchangeRowsAvx512(UINT8 *, UINT8 *, std::size_t, std::size_t) { return 0; }
std::size_t ExchangeRowsSsse3(UINT8 *, UINT8 *, std::size_t, std::size_t) { return 0; }
void ExchangeBytesAvx512(UINT8 *low, UINT8 *high, std::size_t bytes) {
    ExchangeBytesPortable(low, high, bytes);
}
#endif

// Runs the kernels of set on the pixels at a and b widest first, each on the whole steps of the
// pixels the wider ones left, and the scalar loop on the last ones.
template <class A, class B>
void WidestFirst(RowKernels set, A *a, B *b, std::size_t count, std::size_t bytesPerPixel,
                 std::size_t (*avx512)(A *, B *, std::size_t, std::size_t),
                 std::size_t (*ssse3)(A *, B *, std::size_t, std::size_t),
                 void (*scalar)(A *, B *, std::size_t, std::size_t)) {
    std::size_t done = 0;
    const auto rest = [&](auto kernel) {
        return kernel(a + done * bytesPerPixel, b + done * bytesPerPixel, count - done,
                      bytesPerPixel);
    };
    if (set == RowKernels::Avx512)
        done += rest(avx512);
    if (set != RowKernels::Portable)
        done += rest(ssse3);
    rest(scalar);
}

} // namespace

bool CanRun(RowKernels set) {
#ifdef ZEM_HAVE_X86_ROWS
    // The compiler's processor check also asks the operating system whether it saves the
    // 512-bit registers.
    static const bool ssse3 = __builtin_cpu_supports("ssse3");
    static const bool avx512 = __builtin_cpu_supports("avx512f") &&
                               __builtin_cpu_supports("avx512bw") &&
                               __builtin_cpu_supports("avx512vbmi");
    switch (set) {
    case RowKernels::Portable:
        return true;
    case RowKernels::Ssse3:
        return ssse3;
    case RowKernels::Avx512:
        return ssse3 && avx512;
    }
    return false;
#else
    return set == RowKernels::Portable;
#endif
}

RowKernels BestRowKernels() {
    static const RowKernels best = CanRun(RowKernels::Avx512)  ? RowKernels::Avx512
                                   : CanRun(RowKernels::Ssse3) ? RowKernels::Ssse3
                                                               : RowKernels::Portable;
    return best;
}

void SwapRedBlue(const UINT8 *in, UINT8 *out, std::size_t count, std::size_t bytesPerPixel,
                 RowKernels set) {
    WidestFirst(set, in, out, count, bytesPerPixel, SwapRedBlueAvx512, SwapRedBlueSsse3,
                SwapRedBlueScalar);
}

void ExchangeRows(UINT8 *low, UINT8 *high, std::size_t rowBytes, std::size_t bytesPerPixel,
                  RowKernels set) {
    if (bytesPerPixel == 0) {
        if (set == RowKernels::Avx512)
            ExchangeBytesAvx512(low, high, rowBytes);
        else
            ExchangeBytesPortable(low, high, rowBytes);
        return;
    }
    WidestFirst(set, low, high, rowBytes / bytesPerPixel, bytesPerPixel, ExchangeRowsAvx512,
                ExchangeRowsSsse3, ExchangeRowsScalar);
}

} // namespace ZEM
