// Long passes cut into blocks, with a poll for a stop request before each
// block: the loop body stays as it was, in the same order, so results and
// speed do not change, and the pass stops at its next block.
#pragma once

#include <algorithm>
#include <cstddef>

namespace vorq {

// f(begin, end) for consecutive blocks of `block` items (the last may be
// shorter) covering [0, n); `poll`, when not null, runs before each block
// and may throw to end the pass.
template <class F>
void for_polled_blocks(std::size_t n, std::size_t block, void (*poll)(), F&& f) {
    for (std::size_t begin = 0; begin < n;) {
        if (poll != nullptr) poll();
        const std::size_t end = begin + std::min(block, n - begin);
        f(begin, end);
        begin = end;
    }
}

}  // namespace vorq
