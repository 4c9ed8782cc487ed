// One row against a run of other rows, with the metric's body chosen once
// per call (not a virtual call per pair): the distance rows of SLINK, CLINK,
// Prim-style spanning trees and the like. Every value has the bits of the
// metric object's own `distance`.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

#include "core/data.hpp"
#include "math/distance.hpp"

namespace vorq {

template <class T>
class RowDistances {
public:
    // `rows` must be row-contiguous (column stride 1, any row stride) and
    // outlive this object; so must `distance`.
    RowDistances(const MatrixView<T>& rows, const Distance<T>& distance);

    // out[j - begin] = distance(row i, row j) for begin <= j < end: the row
    // of i first, as the metric objects are called.
    void operator()(std::size_t i, std::size_t begin, std::size_t end, T* out) const {
        fn_(*this, row_start(i), rows_.n_cols, begin, end - begin, out);
    }

    // out[j - begin] = distance(point, row j) for begin <= j < end: a point
    // that is no row of these (a query), first, as in the row form; the
    // values compared are the prefix it shares with the rows, as the metric
    // objects compare runs of unequal length.
    void from_point(std::span<const T> point, std::size_t begin, std::size_t end, T* out) const {
        fn_(*this, point.data(), std::min(point.size(), rows_.n_cols), begin, end - begin, out);
    }

    // out[k] = distance(row i, row others[k]) for k < count: the same bits for
    // rows that are not a run (members of a cluster, say).
    void gather(std::size_t i, const std::uint32_t* others, std::size_t count, T* out) const {
        list_fn_(*this, row_start(i), rows_.n_cols, others, count, out);
    }

    const MatrixView<T>& rows() const { return rows_; }
    const Distance<T>& distance() const { return *distance_; }

private:
    // (this, the first run and its length, the other rows, count, out)
    using Fn = void (*)(const RowDistances&, const T*, std::size_t, std::size_t, std::size_t, T*);
    using ListFn = void (*)(const RowDistances&, const T*, std::size_t, const std::uint32_t*,
                            std::size_t, T*);
    const T* row_start(std::size_t i) const {
        return rows_.ptr + static_cast<std::ptrdiff_t>(i) * rows_.row_stride;
    }
    MatrixView<T> rows_;
    const Distance<T>* distance_;
    Fn fn_;
    ListFn list_fn_;
};

extern template class RowDistances<float>;
extern template class RowDistances<double>;

}  // namespace vorq
