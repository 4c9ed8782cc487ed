// The spread of a column that a few far rows cannot decide: the order
// statistics a fixed fraction in from either end, over a sample of rows
// spread evenly through the data. The reference point chooses by it the
// rows it may leave out. (The k-d tree's split, run at every node, takes a
// cheaper cousin over all axes at once: the groups' extremes.)
#pragma once

#include <algorithm>
#include <cstddef>
#include <utility>

namespace vorq {

// The most rows an inner range looks at: more rows are judged by this many
// spread evenly over them.
inline constexpr std::size_t kInnerRangeSample = 64;
// The inner range runs between the order statistics 1/kInnerRangeTrim of
// the sample in from either end (the whole range for up to that many rows).
inline constexpr std::size_t kInnerRangeTrim = 8;

// The rows of a sample of s of m rows (s <= m), spread evenly over them:
// at(i, start + floor(i m / s)) for i = 0 .. s - 1.
template <class At>
void even_sample(std::size_t start, std::size_t m, std::size_t s, At&& at) {
    for (std::size_t i = 0, p = start, step = m / s, extra = m % s, carry = 0; i < s; ++i) {
        at(i, p);
        p += step;
        carry += extra;
        if (carry >= s) {
            carry -= s;
            ++p;
        }
    }
}

// The rank of the inner range's ends among the s rows of a sample.
inline std::size_t inner_rank(std::size_t s) { return (s - 1) / kInnerRangeTrim + 1; }

// The value at rank w - 1 by `before` among the s values at column j of
// `rows`, which hold at least w (run: room for w).
template <class T, class Before>
T rank_in_column(const T* const* rows, std::size_t s, std::size_t j, std::size_t w, T* run, Before before) {
    for (std::size_t i = 0; i < w; ++i) {
        const T x = rows[i][j];
        std::size_t k = i;
        for (; k > 0 && before(x, run[k - 1]); --k) run[k] = run[k - 1];
        run[k] = x;
    }
    T last = run[w - 1];
    for (std::size_t i = w; i < s; ++i) {
        const T x = rows[i][j];
        if (!before(x, last)) continue;
        std::size_t k = w - 1;
        for (; k > 0 && before(x, run[k - 1]); --k) run[k] = run[k - 1];
        run[k] = x;
        last = run[w - 1];
    }
    return last;
}

// The ends of column j's inner range among the s sampled rows (run: room
// for inner_rank(s) values).
template <class T>
std::pair<T, T> inner_range(const T* const* rows, std::size_t s, std::size_t j, T* run) {
    const std::size_t w = inner_rank(s);
    const T lo = rank_in_column(rows, s, j, w, run, [](T a, T b) { return a < b; });
    const T hi = rank_in_column(rows, s, j, w, run, [](T a, T b) { return a > b; });
    return {lo, hi};
}

}  // namespace vorq
