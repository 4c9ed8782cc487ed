// The long passes of the evaluation measures, cut into blocks sized by the
// work per item, with a poll for Ctrl-C before each block: a pass over 10^8
// items still stops within milliseconds.
#pragma once

#include <algorithm>
#include <cstddef>
#include <span>

#include "core/blocks.hpp"
#include "core/interrupt.hpp"

namespace vorq::evaluation {

// About this many elementary steps (a compare, an add, a coordinate) run
// between two polls.
inline constexpr std::size_t kStepsPerPoll = std::size_t{1} << 16;

// f(begin, end) for consecutive blocks covering [0, n), each of about
// kStepsPerPoll / steps_per_item items.
template <class F>
void for_blocks(std::size_t n, F&& f, std::size_t steps_per_item = 1) {
    const std::size_t block =
        std::max<std::size_t>(1, kStepsPerPoll / std::max<std::size_t>(1, steps_per_item));
    for_polled_blocks(n, block, &throw_if_interrupted, f);
}

// f(i) for i = 0 .. n-1, in order.
template <class F>
void polled_for(std::size_t n, F&& f, std::size_t steps_per_item = 1) {
    for_blocks(
        n, [&](std::size_t begin, std::size_t end) {
            for (std::size_t i = begin; i < end; ++i) f(i);
        },
        steps_per_item);
}

// f(x) for each item of `items`, in order.
template <class T, class F>
void polled_for_each(std::span<const T> items, F&& f, std::size_t steps_per_item = 1) {
    polled_for(items.size(), [&](std::size_t i) { f(items[i]); }, steps_per_item);
}

// on_run(begin, end) for each run [begin, end) of consecutive items with
// equal key(i), along one sorted sequence of n items. One run can
// hold every item, so the scans poll every kStepsPerPoll items, inside a run
// too. The next poll's index is a local the scan compares against in place
// of n, so a short run costs one compare more than a scan without polls.
// `key` is taken by value: given plain pointers by value, the scan keeps
// them in registers.
template <class Key, class OnRun>
void for_each_run(std::size_t n, Key key, OnRun&& on_run) {
    if (n == 0) return;
    throw_if_interrupted();
    std::size_t bound = std::min(n, kStepsPerPoll);
    for (std::size_t begin = 0; begin < n;) {
        const auto run_key = key(begin);
        std::size_t end = begin + 1;
        for (;;) {
            while (end < bound && key(end) == run_key) ++end;
            if (end < bound || bound == n) break;
            throw_if_interrupted();
            bound = std::min(n, end + kStepsPerPoll);
        }
        on_run(begin, end);
        begin = end;
    }
}

}  // namespace vorq::evaluation
