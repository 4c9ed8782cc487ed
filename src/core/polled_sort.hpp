// Sorts and selections for the large ranges of calls that must stop early:
// one call of std::stable_sort over millions of items runs for seconds
// without a chance to test the stop request.
#pragma once

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <utility>
#include <vector>

#include "core/interrupt.hpp"
#include "core/memory.hpp"

namespace vorq {

// Sorts [first, last) by `less` into the order std::stable_sort gives (a
// stable sort's result is unique). Runs of kRun items are sorted alone, then
// merged pairwise through a buffer of the range's size, each merge in
// pieces of kRun outputs (std::merge over the stretch of each input that
// fills the piece); the work is counted (count_work) per run and per piece,
// so a stopped call throws Interrupted within one of them. A range that
// std::stable_sort orders within a few milliseconds is left to it alone.
template <class It, class Less>
void polled_stable_sort(It first, It last, Less less) {
    using V = typename std::iterator_traits<It>::value_type;
    constexpr std::size_t kRun = std::size_t{1} << 12, kOneSort = std::size_t{1} << 16;
    const std::size_t n = static_cast<std::size_t>(last - first);
    if (n <= kOneSort) {
        std::stable_sort(first, last, less);
        return;
    }
    for (std::size_t b = 0; b < n; b += kRun) {
        std::stable_sort(first + b, first + std::min(n, b + kRun), less);
        count_work(kRun);
    }
    // Left unset: every merge writes its whole span before a later one reads
    // it, and a zero fill first would be a pass of page faults without a poll.
    // In huge pages: its release after the last merge is then cheap.
    UninitVector<V> buffer = large_uninit_vector<V>(n);
    // Merges [a, m) and [m, e) of `from` into `to` at a, the left item first
    // among equals. Piece by piece: the first k outputs are the left's first
    // i items and the right's first k - i, where i is the least count whose
    // next left item goes after the right's (k - i - 1)-th.
    auto merge = [&](auto from, auto to, std::size_t a, std::size_t m, std::size_t e) {
        const std::size_t left = m - a, right = e - m;
        auto split = [&](std::size_t k) {
            std::size_t lo = k > right ? k - right : 0, hi = std::min(k, left);
            while (lo < hi) {
                const std::size_t mid = lo + (hi - lo) / 2;
                if (less(from[m + (k - mid - 1)], from[a + mid]))
                    hi = mid;
                else
                    lo = mid + 1;
            }
            return lo;
        };
        std::size_t i = 0;
        for (std::size_t k = 0; k < left + right;) {
            const std::size_t next = std::min(left + right, k + kRun);
            const std::size_t i_next = next == left + right ? left : split(next);
            std::merge(std::make_move_iterator(from + (a + i)), std::make_move_iterator(from + (a + i_next)),
                       std::make_move_iterator(from + (m + (k - i))),
                       std::make_move_iterator(from + (m + (next - i_next))), to + (a + k), less);
            count_work(next - k);
            k = next;
            i = i_next;
        }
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
    if (in_buffer) {
        for (std::size_t b = 0; b < n; b += kRun) {
            const std::size_t end = std::min(n, b + kRun);
            std::move(buffer.begin() + b, buffer.begin() + end, first + b);
            count_work(end - b);
        }
    }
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

// Reorders [first, last) exactly as std::nth_element(first, nth, last, less)
// does: the same selection, whose comparisons beyond the first range's
// worth are counted (count_work) a poll's work at a time, so a stopped call
// throws Interrupted within one. A single selection over tens of millions
// of items (the root split of a tree, a median over all rows) is otherwise
// a tenth of a second without a test. A stop leaves the range in no useful
// order (mid-shift, one item may even stand twice): the ranges given here
// are scratch that a stopped call drops. A range of up to a million items
// (ten milliseconds at most) runs the plain selection, at no cost.
template <class It, class Less>
void polled_nth_element(It first, It nth, It last, Less less) {
    constexpr std::size_t kOneSelection = std::size_t{1} << 20;
    if (static_cast<std::size_t>(last - first) <= kOneSelection) {
        std::nth_element(first, nth, last, less);
        return;
    }
    std::size_t compared = 0;
    using V = typename std::iterator_traits<It>::value_type;
    std::nth_element(first, nth, last, [&](const V& a, const V& b) {
        if (++compared == kWorkPerPoll) {
            compared = 0;
            count_work(kWorkPerPoll);
        }
        return less(a, b);
    });
}

}  // namespace vorq
