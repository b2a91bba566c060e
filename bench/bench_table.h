// Shared by the benchmarks: timing by the median of several rounds, and the result rows that
// scripts/bench.sh gathers into one table.
//
// Every row sets a measurement beside a bare baseline taken in the same run, so that the ratio
// still means something on a shared, noisy machine where absolute times do not.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

namespace kelt_bench {

// Nanoseconds per call of fn, the median of `rounds` rounds of `calls` calls each.
template <class Fn> double NsPerCall(Fn &&fn, unsigned calls, unsigned rounds = 7) {
    std::vector<double> samples;
    for (unsigned r = 0; r < rounds; ++r) {
        const auto start = std::chrono::steady_clock::now();
        for (unsigned i = 0; i < calls; ++i)
            fn();
        const std::chrono::duration<double, std::nano> took =
            std::chrono::steady_clock::now() - start;
        samples.push_back(took.count() / calls);
    }
    std::nth_element(samples.begin(), samples.begin() + samples.size() / 2, samples.end());
    return samples[samples.size() / 2];
}

// One line of the table: "| what | measured | baseline | ratio | goal |". The ratio is
// measured / baseline: a cost for times, a share for rates.
inline void Row(const char *what, double measured, const char *unit, const char *baselineName,
                double baseline, const char *goal) {
    std::printf("| %s | %.4g %s | %s: %.4g %s | %.2fx | %s |\n", what, measured, unit, baselineName,
                baseline, unit, baseline != 0 ? measured / baseline : 0.0, goal);
    std::fflush(stdout);
}

// A row whose measurement and baseline are texts (losses and the like): no ratio.
inline void TextRow(const char *what, const char *measured, const char *baseline,
                    const char *goal) {
    std::printf("| %s | %s | %s | - | %s |\n", what, measured, baseline, goal);
    std::fflush(stdout);
}

// A row that is a count, not a comparison (system calls per operation and the like).
inline void CountRow(const char *what, double count, const char *unit, const char *goal) {
    std::printf("| %s | %.3g %s | - | - | %s |\n", what, count, unit, goal);
    std::fflush(stdout);
}

} // namespace kelt_bench
