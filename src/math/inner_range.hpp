// The spread of a column that a few far rows cannot decide, for every column
// of some rows at once: the k-d tree's split axis (at every node) and the
// reference point (once per call) take it.
#pragma once

#include <algorithm>
#include <cstddef>

namespace vorq {

// The most rows a spread looks at: more rows are judged by this many
// spread evenly over them (inner_sample_row).
inline constexpr std::size_t kInnerSample = 64;
// The rows of one group (see inner_ends), at most, and the number of rows
// from which there are two groups at least.
inline constexpr std::size_t kInnerGroupRows = 16;
inline constexpr std::size_t kInnerTwoGroupsFrom = 8;

// The rows an inner spread of m rows looks at: min(m, kInnerSample).
inline std::size_t inner_sample_size(std::size_t m) { return std::min(m, kInnerSample); }

// The i-th of the s rows looked at among m (s = inner_sample_size(m)):
// floor(i m / s), spread evenly over them.
inline std::size_t inner_sample_row(std::size_t i, std::size_t m, std::size_t s) {
    return s == m ? i : i * m / s;
}

// The ends of each of d columns' inner spread over s rows, row(i) the i-th
// (indexable by column): the rows are dealt by turns into groups of at most
// kInnerGroupRows rows, two at least from kInnerTwoGroupsFrom rows up, and
// along each column the spread runs from the greatest of the groups' least
// values (lo) to the least of their greatest values (hi). In a full sample
// these are about the order statistics a tenth in from either end; below
// lo where small groups' ranges miss each other (values that alternate
// between two levels), which still ranks columns. A row far out moves only
// its own group's ends, so no end moves unless every group holds one, and
// one pass of minima and maxima over the rows finds both ends of every
// column. Below kInnerTwoGroupsFrom rows the ends are the whole range.
// least and greatest are scratch of d values.
template <class T, class Row>
void inner_ends(Row&& row, std::size_t s, std::size_t d, T* lo, T* hi, T* least, T* greatest) {
    const std::size_t g =
        s < kInnerTwoGroupsFrom ? 1 : std::max<std::size_t>(2, (s - 1) / kInnerGroupRows + 1);
    for (std::size_t k = 0; k < g; ++k) {
        T* gl = k == 0 ? lo : least;
        T* gg = k == 0 ? hi : greatest;
        auto r = row(k);
        for (std::size_t j = 0; j < d; ++j) gl[j] = gg[j] = r[j];
        for (std::size_t i = k + g; i < s; i += g) {
            r = row(i);
            for (std::size_t j = 0; j < d; ++j) {
                const T x = r[j];
                gl[j] = x < gl[j] ? x : gl[j];
                gg[j] = gg[j] < x ? x : gg[j];
            }
        }
        if (k == 0) continue;
        for (std::size_t j = 0; j < d; ++j) {
            lo[j] = lo[j] < least[j] ? least[j] : lo[j];
            hi[j] = greatest[j] < hi[j] ? greatest[j] : hi[j];
        }
    }
}

}  // namespace vorq
