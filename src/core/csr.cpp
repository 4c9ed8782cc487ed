#include "core/csr.hpp"

#include "core/data.hpp"
#include "core/interrupt.hpp"

namespace vorq {

namespace {
template <class P, class I>
std::optional<std::string> validate_rows(const P* indptr, const I* indices, std::size_t n_rows,
                                         std::size_t nnz, std::size_t n_cols) {
    const auto n_cols_wide = static_cast<std::uint64_t>(n_cols);
    for (std::size_t r = 0; r < n_rows; ++r) {
        const std::int64_t start = static_cast<std::int64_t>(indptr[r]);
        const std::int64_t end = static_cast<std::int64_t>(indptr[r + 1]);
        if (end < 0) return "csr indptr must be non-negative";
        if (end < start || static_cast<std::uint64_t>(end) > nnz)
            return "csr indptr must be monotonic and within nnz range";
        for (std::int64_t p = start; p < end; ++p) {
            const std::int64_t col = static_cast<std::int64_t>(indices[p]);
            if (col < 0) return "csr indices must be non-negative";
            if (static_cast<std::uint64_t>(col) >= n_cols_wide)
                return "csr indices out of bounds for shape";
        }
    }
    return std::nullopt;
}

template <class P>
std::optional<std::string> validate_with_indptr(const P* indptr, const CsrIndexArray& indices,
                                                std::size_t n_rows, std::size_t n_cols) {
    if (indices.is_i64)
        return validate_rows(indptr, static_cast<const std::int64_t*>(indices.ptr), n_rows,
                             indices.length, n_cols);
    return validate_rows(indptr, static_cast<const std::int32_t*>(indices.ptr), n_rows,
                         indices.length, n_cols);
}

template <class F, class P, class I>
void fill_dense(const CsrMatrixView<F>& csr, const P* indptr, const I* indices, Matrix<F>& out) {
    for (std::size_t r = 0; r < csr.n_rows; ++r) {
        F* row = out.values.data() + r * csr.n_cols;
        const auto begin = static_cast<std::size_t>(indptr[r]), end = static_cast<std::size_t>(indptr[r + 1]);
        for (auto p = begin; p < end; ++p)
            row[static_cast<std::size_t>(indices[p])] = csr.data[p];
        count_row_work(end - begin);
    }
}

template <class F, class P>
void fill_dense_with_indptr(const CsrMatrixView<F>& csr, const P* indptr, Matrix<F>& out) {
    if (csr.indices.is_i64)
        fill_dense(csr, indptr, static_cast<const std::int64_t*>(csr.indices.ptr), out);
    else
        fill_dense(csr, indptr, static_cast<const std::int32_t*>(csr.indices.ptr), out);
}
}  // namespace

std::optional<std::string> csr_validate(const CsrIndexArray& indices, const CsrIndexArray& indptr,
                                        std::size_t data_length, std::size_t n_rows,
                                        std::size_t n_cols) {
    if (data_length != indices.length) return "csr data and indices must have identical length";
    if (n_rows == SIZE_MAX || indptr.length != n_rows + 1)
        return "csr indptr length must be nrows + 1";
    const std::int64_t first = indptr.at(0);
    if (first < 0) return "csr indptr must be non-negative";
    if (first != 0) return "csr indptr must start at 0";
    if (indptr.is_i64)
        return validate_with_indptr(static_cast<const std::int64_t*>(indptr.ptr), indices, n_rows,
                                    n_cols);
    return validate_with_indptr(static_cast<const std::int32_t*>(indptr.ptr), indices, n_rows,
                                n_cols);
}

template <class F>
Matrix<F> csr_to_dense(const CsrMatrixView<F>& csr) {
    // Both passes test for a stop: the zeros and the scatter of millions of
    // rows take a good part of a second.
    Matrix<F> out = zeroed_matrix_polled<F>(csr.n_rows, csr.n_cols);
    if (csr.indptr.is_i64)
        fill_dense_with_indptr(csr, static_cast<const std::int64_t*>(csr.indptr.ptr), out);
    else
        fill_dense_with_indptr(csr, static_cast<const std::int32_t*>(csr.indptr.ptr), out);
    return out;
}

template Matrix<float> csr_to_dense(const CsrMatrixView<float>&);
template Matrix<double> csr_to_dense(const CsrMatrixView<double>&);

}  // namespace vorq
