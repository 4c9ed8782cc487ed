// A stable sort for the large sorts of calls that must stop early: one call
// of std::stable_sort over millions of items runs for seconds without a
// chance to test the stop request.
#pragma once

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <utility>
#include <vector>

#include "core/interrupt.hpp"

namespace vorq {

// Sorts [first, last) by `less` into the order std::stable_sort gives (a
// stable sort's result is unique). Runs of kRun items are sorted alone, then
// merged pairwise through a buffer of the range's size; the work is counted
// (count_work) every few thousand items, so a stopped call throws
// Interrupted within one run or one block of a merge. A range of one run
// is std::stable_sort itself.
template <class It, class Less>
void polled_stable_sort(It first, It last, Less less) {
    using V = typename std::iterator_traits<It>::value_type;
    constexpr std::size_t kRun = std::size_t{1} << 12;
    const std::size_t n = static_cast<std::size_t>(last - first);
    if (n <= kRun) {
        std::stable_sort(first, last, less);
        return;
    }
    for (std::size_t b = 0; b < n; b += kRun) {
        std::stable_sort(first + b, first + std::min(n, b + kRun), less);
        count_work(kRun);
    }
    std::vector<V> buffer(n);
    // Merges [a, m) and [m, e) of `from` into `to` at a: the left item first
    // among equals.
    auto merge = [&](auto from, auto to, std::size_t a, std::size_t m, std::size_t e) {
        std::size_t i = a, j = m, o = a, counted = a;
        while (i < m && j < e) {
            if (less(from[j], from[i])) {
                to[o++] = std::move(from[j++]);
            } else {
                to[o++] = std::move(from[i++]);
            }
            if (o - counted == kRun) {
                count_work(kRun);
                counted = o;
            }
        }
        while (i < m) to[o++] = std::move(from[i++]);
        while (j < e) to[o++] = std::move(from[j++]);
        count_work(o - counted);
    };
    bool in_buffer = false;
    for (std::size_t width = kRun; width < n; width *= 2) {
        for (std::size_t a = 0; a < n; a += 2 * width) {
            const std::size_t m = std::min(n, a + width), e = std::min(n, a + 2 * width);
            if (in_buffer)
                merge(buffer.begin(), first, a, m, e);
            else
                merge(first, buffer.begin(), a, m, e);
        }
        in_buffer = !in_buffer;
    }
    if (in_buffer) std::move(buffer.begin(), buffer.end(), first);
}

// Sorts [first, last) by `less`, a total order (no two items equal, so
// every sort gives one order): std::sort where the range is sorted within
// one poll's work, the polled stable sort beyond.
template <class It, class Less>
void polled_total_sort(It first, It last, Less less) {
    if (static_cast<std::size_t>(last - first) <= kWorkPerPoll) {
        std::sort(first, last, less);
        count_work(static_cast<std::size_t>(last - first));
        return;
    }
    polled_stable_sort(first, last, less);
}

}  // namespace vorq
