// Read access to dense input: strided views, owned row-major matrices, the
// DataMatrix row interface, and the row-major form algorithms stream through.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/blocks.hpp"
#include "core/error.hpp"
#include "core/interrupt.hpp"
#include "core/memory.hpp"

namespace vorq {

// A borrowed two-dimensional view; strides are in elements and may be
// negative. Element (i, j) lies at ptr + i * row_stride + j * col_stride.
template <class F>
struct MatrixView {
    const F* ptr = nullptr;
    std::size_t n_rows = 0;
    std::size_t n_cols = 0;
    std::ptrdiff_t row_stride = 0;
    std::ptrdiff_t col_stride = 1;

    static MatrixView row_major(const F* p, std::size_t rows, std::size_t cols) {
        return MatrixView{p, rows, cols, static_cast<std::ptrdiff_t>(cols), 1};
    }

    const F& at(std::size_t i, std::size_t j) const {
        return ptr[static_cast<std::ptrdiff_t>(i) * row_stride +
                   static_cast<std::ptrdiff_t>(j) * col_stride];
    }
    // Values of every row lie next to each other.
    bool is_row_contiguous() const { return col_stride == 1 || n_cols <= 1; }
    // Rows lie next to each other too: the whole matrix is one run.
    bool is_row_major() const {
        if (n_rows == 0 || n_cols == 0) return true;
        return (n_cols == 1 || col_stride == 1) &&
               (n_rows == 1 || row_stride == static_cast<std::ptrdiff_t>(n_cols));
    }
    // The run of row i; only meaningful for row-contiguous views.
    std::span<const F> row(std::size_t i) const {
        return {ptr + static_cast<std::ptrdiff_t>(i) * row_stride, n_cols};
    }
};

// An owned row-major matrix.
template <class F>
struct Matrix {
    std::vector<F> values;
    std::size_t n_rows = 0;
    std::size_t n_cols = 0;

    Matrix() = default;
    Matrix(std::size_t rows, std::size_t cols)
        : values(checked_mul(rows, cols)), n_rows(rows), n_cols(cols) {}
    Matrix(std::vector<F> v, std::size_t rows, std::size_t cols)
        : values(std::move(v)), n_rows(rows), n_cols(cols) {
        VORQ_ASSERT(values.size() == checked_mul(rows, cols), "matrix buffer has the wrong length");
    }

    MatrixView<F> view() const { return MatrixView<F>::row_major(values.data(), n_rows, n_cols); }
    std::span<const F> row(std::size_t i) const { return {values.data() + i * n_cols, n_cols}; }
    std::span<F> row(std::size_t i) { return {values.data() + i * n_cols, n_cols}; }
};

// A rows x cols matrix of zeros, zeroed in polled blocks (see
// zeroed_vector_polled): for working matrices of a row per point.
template <class F>
Matrix<F> zeroed_matrix_polled(std::size_t rows, std::size_t cols) {
    return Matrix<F>(zeroed_vector_polled<F>(checked_mul(rows, cols), &throw_if_interrupted), rows, cols);
}

// Row access without knowing the storage.
template <class F>
class DataMatrix {
public:
    virtual ~DataMatrix() = default;
    virtual std::size_t n_rows() const = 0;
    bool is_empty() const { return n_rows() == 0; }
    std::size_t len() const { return n_rows(); }
    virtual std::size_t dim() const = 0;
    std::size_t n_cols() const { return dim(); }
    // [0, n_rows)
    struct RowIds {
        std::size_t begin_id, end_id;
    };
    RowIds row_ids() const { return {0, n_rows()}; }
    // The n_cols consecutive values starting at element (i, 0): defined for
    // row-contiguous data only.
    virtual std::span<const F> row(std::size_t i) const = 0;
    virtual void copy_row(std::size_t i, std::span<F> destination) const = 0;
    std::optional<MatrixView<F>> as_contiguous() const { return std::nullopt; }
    virtual Matrix<F> to_owned_contiguous() const = 0;
};

namespace detail {
template <class F>
void copy_view_row(const MatrixView<F>& v, std::size_t i, std::span<F> dst) {
    VORQ_ASSERT(i < v.n_rows, "assertion failed: index < dim");
    VORQ_ASSERT(dst.size() == v.n_cols,
                "destination and source slices have different lengths (" +
                    std::to_string(dst.size()) + " and " + std::to_string(v.n_cols) + ")");
    if (v.n_cols == 0) return;
    if (v.is_row_contiguous()) {
        std::memcpy(dst.data(), v.ptr + static_cast<std::ptrdiff_t>(i) * v.row_stride,
                    v.n_cols * sizeof(F));
        return;
    }
    const F* base = v.ptr + static_cast<std::ptrdiff_t>(i) * v.row_stride;
    for (std::size_t j = 0; j < v.n_cols; ++j)
        dst[j] = base[static_cast<std::ptrdiff_t>(j) * v.col_stride];
}

// The values of `v` in row order, from the first value of a row: the source
// of a copy that appends a block of rows to a reserved buffer, so that each
// value is written once (no zeros first).
template <class F>
class RowOrderValues {
public:
    using iterator_category = std::random_access_iterator_tag;
    using value_type = F;
    using difference_type = std::ptrdiff_t;
    using pointer = const F*;
    using reference = const F&;

    RowOrderValues(const MatrixView<F>& v, std::size_t row) : view_(&v), index_(row * v.n_cols) {
        seek();
    }

    const F& operator*() const { return row_[static_cast<std::ptrdiff_t>(col_) * view_->col_stride]; }
    RowOrderValues& operator++() {
        ++index_;
        if (++col_ == view_->n_cols) {
            col_ = 0;
            row_ += view_->row_stride;
        }
        return *this;
    }
    RowOrderValues& operator--() { return *this += -1; }
    RowOrderValues& operator+=(difference_type k) {
        index_ += static_cast<std::size_t>(k);
        seek();
        return *this;
    }
    difference_type operator-(const RowOrderValues& other) const {
        return static_cast<difference_type>(index_ - other.index_);
    }
    bool operator==(const RowOrderValues& other) const { return index_ == other.index_; }

private:
    void seek() {
        const std::size_t row = index_ / view_->n_cols;
        col_ = index_ % view_->n_cols;
        row_ = view_->ptr + static_cast<std::ptrdiff_t>(row) * view_->row_stride;
    }

    const MatrixView<F>* view_;
    const F* row_ = nullptr;
    std::size_t col_ = 0, index_;
};

// Appends row i of `v` to `out`, whose capacity holds it.
template <class F>
void append_view_row(const MatrixView<F>& v, std::size_t i, std::vector<F>& out) {
    const F* base = v.ptr + static_cast<std::ptrdiff_t>(i) * v.row_stride;
    out.insert(out.end(), base, base + v.n_cols);
}

// A row-major copy of the listed rows of `v` (all rows when `rows` is
// null), in the order listed. Each value is written once, appended block by
// block to reserved memory with a poll before each block: a copy of
// hundreds of millions of values (and the zero fill a sized vector would
// make first) takes most of a second, longer than a stop may wait.
template <class F>
Matrix<F> polled_row_copy(const MatrixView<F>& v, const std::size_t* rows, std::size_t n_rows) {
    std::vector<F> values;
    reserve_huge_pages(values, checked_mul(n_rows, v.n_cols));
    constexpr std::size_t kValuesPerPoll = kCopyBytesPerPoll / sizeof(F);
    const std::size_t block = std::max<std::size_t>(1, kValuesPerPoll / std::max<std::size_t>(1, v.n_cols));
    // A row-major block is one run; long contiguous rows go by whole runs,
    // the rest value by value.
    const bool one_run = rows == nullptr && v.is_row_major();
    const bool by_runs = v.col_stride == 1 && v.n_cols >= 16;
    // Strided rows longer than a block go by blocks of values, rows split
    // across them: a row of millions of scattered reads is itself too long
    // a stretch without a poll.
    if (rows == nullptr && !by_runs && block == 1 && v.n_cols > kValuesPerPoll) {
        for_polled_blocks(n_rows * v.n_cols, kValuesPerPoll, &throw_if_interrupted, [&](std::size_t begin, std::size_t end) {
            RowOrderValues<F> from(v, 0), to(v, 0);
            from += static_cast<std::ptrdiff_t>(begin);
            to += static_cast<std::ptrdiff_t>(end);
            values.insert(values.end(), from, to);
        });
        return Matrix<F>(std::move(values), n_rows, v.n_cols);
    }
    for_polled_blocks(n_rows, block, &throw_if_interrupted, [&](std::size_t begin, std::size_t end) {
        if (v.n_cols == 0) return;
        if (one_run) {
            values.insert(values.end(), v.ptr + begin * v.n_cols, v.ptr + end * v.n_cols);
        } else if (rows == nullptr && !by_runs) {
            values.insert(values.end(), RowOrderValues<F>(v, begin), RowOrderValues<F>(v, end));
        } else if (rows == nullptr) {
            for (std::size_t i = begin; i < end; ++i) append_view_row(v, i, values);
        } else if (!by_runs) {
            for (std::size_t k = begin; k < end; ++k)
                values.insert(values.end(), RowOrderValues<F>(v, rows[k]), RowOrderValues<F>(v, rows[k] + 1));
        } else {
            for (std::size_t k = begin; k < end; ++k) append_view_row(v, rows[k], values);
        }
    });
    return Matrix<F>(std::move(values), n_rows, v.n_cols);
}

template <class F>
Matrix<F> owned_copy(const MatrixView<F>& v) {
    return polled_row_copy(v, nullptr, v.n_rows);
}

// A row-major copy of the listed rows alone, in the order listed.
template <class F>
Matrix<F> owned_copy_of_rows(const MatrixView<F>& v, std::span<const std::size_t> rows) {
    return polled_row_copy(v, rows.data(), rows.size());
}
}  // namespace detail

// DataMatrix over a borrowed view.
template <class F>
class DenseMatrixView final : public DataMatrix<F> {
public:
    explicit DenseMatrixView(MatrixView<F> view) : view_(view) {}
    std::size_t n_rows() const override { return view_.n_rows; }
    std::size_t dim() const override { return view_.n_cols; }
    std::span<const F> row(std::size_t i) const override {
        VORQ_ASSERT(i < view_.n_rows, "assertion failed: index < dim");
        return view_.row(i);
    }
    void copy_row(std::size_t i, std::span<F> destination) const override {
        detail::copy_view_row(view_, i, destination);
    }
    Matrix<F> to_owned_contiguous() const override { return detail::owned_copy(view_); }
    const MatrixView<F>& view() const { return view_; }

private:
    MatrixView<F> view_;
};

// DataMatrix over an owned matrix (which must outlive it).
template <class F>
class DenseMatrix final : public DataMatrix<F> {
public:
    explicit DenseMatrix(const Matrix<F>& m) : matrix_(&m) {}
    std::size_t n_rows() const override { return matrix_->n_rows; }
    std::size_t dim() const override { return matrix_->n_cols; }
    std::span<const F> row(std::size_t i) const override {
        VORQ_ASSERT(i < matrix_->n_rows, "assertion failed: index < dim");
        return matrix_->row(i);
    }
    void copy_row(std::size_t i, std::span<F> destination) const override {
        detail::copy_view_row(matrix_->view(), i, destination);
    }
    Matrix<F> to_owned_contiguous() const override { return *matrix_; }

private:
    const Matrix<F>* matrix_;
};

// Row-major rows of an input: the input itself when it already is row-major,
// else an owned copy.
template <class F>
class ContiguousMatrix {
public:
    explicit ContiguousMatrix(MatrixView<F> borrowed) : view_(borrowed) {}
    explicit ContiguousMatrix(Matrix<F> owned)
        : owned_(std::move(owned)), view_(owned_->view()) {}
    ContiguousMatrix(ContiguousMatrix&& other) noexcept { *this = std::move(other); }
    ContiguousMatrix& operator=(ContiguousMatrix&& other) noexcept {
        owned_ = std::move(other.owned_);
        view_ = owned_ ? owned_->view() : other.view_;
        return *this;
    }
    ContiguousMatrix(const ContiguousMatrix&) = delete;
    ContiguousMatrix& operator=(const ContiguousMatrix&) = delete;

    const MatrixView<F>& view() const { return view_; }
    bool is_owned() const { return owned_.has_value(); }
    std::size_t n_rows() const { return view_.n_rows; }
    std::size_t n_cols() const { return view_.n_cols; }
    const F* data() const { return view_.ptr; }
    std::span<const F> row(std::size_t i) const { return view_.row(i); }

private:
    std::optional<Matrix<F>> owned_;
    MatrixView<F> view_;
};

template <class F>
ContiguousMatrix<F> to_contiguous_rows(const MatrixView<F>& view) {
    // A row-major view with several rows has row stride n_cols, so its values
    // form one block of n_rows * n_cols in row order.
    if (view.is_row_major()) return ContiguousMatrix<F>(view);
    return ContiguousMatrix<F>(detail::owned_copy(view));
}

extern template class DenseMatrixView<float>;
extern template class DenseMatrixView<double>;
extern template class DenseMatrix<float>;
extern template class DenseMatrix<double>;

}  // namespace vorq
