// The rows a computation sets aside and the rows it keeps. A row holding a
// NaN is at NaN from every row, itself included, under every metric, so it
// never lowers a height, bounds nothing in a tree and ranks after every
// number in a neighbour list: SLINK, the core distances, the trees and the
// stored lists of a scan each measure the other rows alone and give the
// rows set aside their place (+inf heights, the last places of a list)
// without a pass. Every one of them splits the rows here.
#pragma once

#include <algorithm>
#include <cstddef>
#include <span>
#include <utility>
#include <vector>

#include "core/interrupt.hpp"
#include "core/memory.hpp"

namespace vorq {

// Row numbers [0, n) in two runs: the rows kept, ascending, then the rows
// set aside, ascending.
template <class Index>
struct RowSplit {
    std::vector<Index> rows;
    std::size_t kept = 0;

    std::size_t size() const { return rows.size(); }
    bool any_aside() const { return kept < rows.size(); }
    std::span<const Index> kept_rows() const { return {rows.data(), kept}; }
    std::span<const Index> aside_rows() const { return {rows.data() + kept, rows.size() - kept}; }
    // The kept rows alone, the split given up.
    std::vector<Index> take_kept() && {
        rows.resize(kept);
        return std::move(rows);
    }
};

// Splits rows [0, n) by `aside(i)` (true: set row i aside), one row at a
// time counted as work; `cols` is what deciding one row reads.
template <class Index, class Aside>
RowSplit<Index> split_rows(std::size_t n, std::size_t cols, Aside&& aside) {
    RowSplit<Index> out;
    out.rows = zeroed_vector_polled<Index>(n, &throw_if_interrupted);
    std::vector<Index> set_aside;
    for (std::size_t i = 0; i < n; ++i) {
        count_row_work(cols);
        if (aside(i))
            set_aside.push_back(static_cast<Index>(i));
        else
            out.rows[out.kept++] = static_cast<Index>(i);
    }
    std::copy(set_aside.begin(), set_aside.end(), out.rows.begin() + static_cast<std::ptrdiff_t>(out.kept));
    return out;
}

}  // namespace vorq
