#include "core/csr.hpp"

#include "core/blocks.hpp"
#include "core/data.hpp"
#include "core/interrupt.hpp"

namespace vorq {

namespace {
// Entries and rows checked between two polls: a few tens of microseconds.
constexpr std::size_t kCheckBlock = std::size_t{1} << 16;

// The first row whose end offset is negative, below its start or past nnz
// (n_rows when none is), and the text of its fault.
template <class P>
std::size_t first_bad_row(const P* indptr, std::size_t n_rows, std::size_t nnz, void (*poll)(),
                          const char*& fault) {
    std::size_t bad = n_rows;
    for_polled_blocks(n_rows, kCheckBlock, poll, [&](std::size_t begin, std::size_t end) {
        if (bad != n_rows) return;
        for (std::size_t r = begin; r < end; ++r) {
            const std::int64_t start = static_cast<std::int64_t>(indptr[r]);
            const std::int64_t stop = static_cast<std::int64_t>(indptr[r + 1]);
            if (stop < 0 || stop < start || static_cast<std::uint64_t>(stop) > nnz) {
                fault = stop < 0 ? "csr indptr must be non-negative"
                                 : "csr indptr must be monotonic and within nnz range";
                bad = r;
                return;
            }
        }
    });
    return bad;
}

// The text for the first of indices[0, count) outside [0, n_cols), if any.
template <class I>
const char* first_bad_column(const I* indices, std::size_t count, std::size_t n_cols, void (*poll)()) {
    const auto n_cols_wide = static_cast<std::uint64_t>(n_cols);
    const char* fault = nullptr;
    for_polled_blocks(count, kCheckBlock, poll, [&](std::size_t begin, std::size_t end) {
        if (fault != nullptr) return;
        for (std::size_t p = begin; p < end; ++p) {
            const std::int64_t col = static_cast<std::int64_t>(indices[p]);
            if (static_cast<std::uint64_t>(col) >= n_cols_wide) {
                fault = col < 0 ? "csr indices must be non-negative" : "csr indices out of bounds for shape";
                return;
            }
        }
    });
    return fault;
}

// Row by row, a row's offsets are checked before its entries. Since the
// offsets start at 0 and never decrease up to the first bad row, the rows
// before it hold exactly the entries [0, indptr[bad]): two flat passes, one
// over the offsets and one over those entries, find the same first fault.
template <class P>
std::optional<std::string> validate_with_indptr(const P* indptr, const CsrIndexArray& indices,
                                                std::size_t n_rows, std::size_t n_cols, void (*poll)()) {
    const char* row_fault = nullptr;
    const std::size_t bad = first_bad_row(indptr, n_rows, indices.length, poll, row_fault);
    const auto checked = static_cast<std::size_t>(indptr[bad]);
    const char* column_fault =
        indices.is_i64 ? first_bad_column(static_cast<const std::int64_t*>(indices.ptr), checked, n_cols, poll)
                       : first_bad_column(static_cast<const std::int32_t*>(indices.ptr), checked, n_cols, poll);
    if (column_fault != nullptr) return column_fault;
    if (row_fault != nullptr) return row_fault;
    return std::nullopt;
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
                                        std::size_t n_cols, void (*poll)()) {
    if (data_length != indices.length) return "csr data and indices must have identical length";
    if (n_rows == SIZE_MAX || indptr.length != n_rows + 1)
        return "csr indptr length must be nrows + 1";
    const std::int64_t first = indptr.at(0);
    if (first < 0) return "csr indptr must be non-negative";
    if (first != 0) return "csr indptr must start at 0";
    if (indptr.is_i64)
        return validate_with_indptr(static_cast<const std::int64_t*>(indptr.ptr), indices, n_rows,
                                    n_cols, poll);
    return validate_with_indptr(static_cast<const std::int32_t*>(indptr.ptr), indices, n_rows,
                                n_cols, poll);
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
