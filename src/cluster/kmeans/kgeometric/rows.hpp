// Row access for the median and geometric bodies: a row-contiguous view is
// read in place, any other layout is copied into one scratch row (the values
// are the same either way).
#pragma once

#include <cstddef>
#include <vector>

#include "core/data.hpp"
#include "core/error.hpp"

namespace vorq {

template <class T>
class RowReader {
public:
    explicit RowReader(const MatrixView<T>& data) : data_(data), scratch_(data.n_cols) {}

    // The d values of row i, valid until the next call.
    const T* operator()(std::size_t i) {
        VORQ_ASSERT(i < data_.n_rows, "assertion failed: index < dim");
        if (data_.is_row_contiguous()) return data_.ptr + static_cast<std::ptrdiff_t>(i) * data_.row_stride;
        detail::copy_view_row(data_, i, std::span<T>(scratch_));
        return scratch_.data();
    }

private:
    MatrixView<T> data_;
    std::vector<T> scratch_;
};

}  // namespace vorq
