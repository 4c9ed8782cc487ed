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

// The scans of the runs of equal keys along one sorted sequence of n items,
// run after run: one run can hold every item, so the scans poll every
// kStepsPerPoll items. The index of the next poll is kept from run to run,
// and a short run costs one compare more than a scan without polls.
class PolledRuns {
public:
    explicit PolledRuns(std::size_t n) : n_(n), bound_(std::min(n, kStepsPerPoll)) {}

    // The first index from i on whose item fails same(index), n if none; i
    // never falls before the end of the previous run.
    template <class Same>
    std::size_t end(std::size_t i, Same&& same) {
        while (i < bound_ && same(i)) ++i;
        if (i == bound_ && bound_ != n_) [[unlikely]]
            return end_after_polls(i, same);
        return i;
    }

private:
    // The rest of a run that reached the next poll's index.
    template <class Same>
    [[gnu::noinline]] std::size_t end_after_polls(std::size_t i, Same& same) {
        for (;;) {
            throw_if_interrupted();
            bound_ = std::min(n_, i + kStepsPerPoll);
            while (i < bound_ && same(i)) ++i;
            if (i < bound_ || bound_ == n_) return i;
        }
    }

    std::size_t n_, bound_;
};

}  // namespace vorq::evaluation
