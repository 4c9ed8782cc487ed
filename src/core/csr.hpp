// Validated read access to a CSR matrix held in borrowed arrays.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "core/data.hpp"

namespace vorq {

// One index array, read at its own width.
struct CsrIndexArray {
    bool is_i64 = false;
    const void* ptr = nullptr;
    std::size_t length = 0;

    std::int64_t at(std::size_t p) const {
        return is_i64 ? static_cast<const std::int64_t*>(ptr)[p]
                      : static_cast<std::int64_t>(static_cast<const std::int32_t*>(ptr)[p]);
    }
};

// Invariants (checked once by csr_validate): indices and data have nnz
// entries; indptr has n_rows + 1 entries, starts at 0, never decreases and
// stays within nnz; every column read through indptr lies in [0, n_cols).
// Values past the last offset are never read. Columns may be unsorted and
// may repeat within a row.
template <class F>
struct CsrMatrixView {
    CsrIndexArray indices;
    CsrIndexArray indptr;
    const F* data = nullptr;
    std::size_t n_rows = 0;
    std::size_t n_cols = 0;

    std::size_t nnz() const { return indices.length; }
    std::size_t row_begin(std::size_t r) const { return static_cast<std::size_t>(indptr.at(r)); }
    std::size_t row_end(std::size_t r) const { return static_cast<std::size_t>(indptr.at(r + 1)); }

    // fn(column, value) for the stored values of row r, in storage order.
    template <class Fn>
    void for_each_in_row(std::size_t r, Fn&& fn) const {
        const std::size_t b = row_begin(r), e = row_end(r);
        if (indices.is_i64) {
            const auto* idx = static_cast<const std::int64_t*>(indices.ptr);
            for (std::size_t p = b; p < e; ++p) fn(static_cast<std::size_t>(idx[p]), data[p]);
        } else {
            const auto* idx = static_cast<const std::int32_t*>(indices.ptr);
            for (std::size_t p = b; p < e; ++p) fn(static_cast<std::size_t>(idx[p]), data[p]);
        }
    }
};

// The structural checks, in order; the text of the first failure. `poll`,
// when not null, runs between blocks of the passes over the offsets and the
// columns and may throw to stop: with the interpreter lock held, checking a
// matrix of millions of rows takes tens of milliseconds.
std::optional<std::string> csr_validate(const CsrIndexArray& indices, const CsrIndexArray& indptr,
                                        std::size_t data_length, std::size_t n_rows,
                                        std::size_t n_cols, void (*poll)() = nullptr);

// The whole matrix as dense rows; a repeated column keeps the value stored last.
template <class F>
Matrix<F> csr_to_dense(const CsrMatrixView<F>& csr);

extern template Matrix<float> csr_to_dense(const CsrMatrixView<float>&);
extern template Matrix<double> csr_to_dense(const CsrMatrixView<double>&);

}  // namespace vorq
