// How the EM passes read a data row: dense rows in place when their values
// are adjacent (else copied), CSR rows expanded into a dense scratch row.
#pragma once

#include <algorithm>
#include <cstddef>

#include "core/csr.hpp"
#include "core/data.hpp"

namespace vorq::em {

template <class T>
struct DenseRows {
    using value_type = T;
    MatrixView<T> view;

    std::size_t n_rows() const { return view.n_rows; }
    std::size_t dim() const { return view.n_cols; }
    // The values of row i: the row itself, or its copy in `scratch` (d values).
    const T* row(std::size_t i, T* scratch) const {
        if (view.is_row_contiguous()) return view.ptr + static_cast<std::ptrdiff_t>(i) * view.row_stride;
        detail::copy_view_row(view, i, std::span<T>(scratch, view.n_cols));
        return scratch;
    }
};

template <class T>
struct CsrRows {
    using value_type = T;
    const CsrMatrixView<T>* csr;

    std::size_t n_rows() const { return csr->n_rows; }
    std::size_t dim() const { return csr->n_cols; }
    // Row i as d dense values: zeros, then every stored value assigned in
    // storage order (a repeated column keeps the value stored last).
    const T* row(std::size_t i, T* scratch) const {
        std::fill(scratch, scratch + csr->n_cols, T(0));
        csr->for_each_in_row(i, [&](std::size_t column, T value) { scratch[column] = value; });
        return scratch;
    }
};

}  // namespace vorq::em
