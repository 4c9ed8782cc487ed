// Where spherical k-means reads its points: a dense strided matrix or the
// rows of a CSR matrix. Each source hands a pass a reader, chosen once per
// pass from the centres; a chunk opens a cursor on it (with its own scratch
// row) and gets, per point, a row that measures its similarities to every
// centre and adds itself to (or takes itself from) a row of sums.
//
// A CSR row is read in its stored form when the matrix is canonical (sorted,
// unique columns), d >= 4 and every centre value is finite: the sparse
// kernel then gives the dense kernel's bits and a sparse sum update the
// dense one's (up to the sign of zero). Otherwise it is expanded into the
// scratch row and read as a dense row.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>
#include <variant>
#include <vector>

#include "cluster/kmeans/driver/state.hpp"
#include "cluster/kmeans/init/init.hpp"
#include "cluster/kmeans/point_passes.hpp"
#include "core/csr.hpp"
#include "core/data.hpp"
#include "core/error.hpp"
#include "core/interrupt.hpp"
#include "core/memory.hpp"
#include "math/sqdist.hpp"

namespace vorq {

// d coordinates in one run.
template <class T>
struct DenseRow {
    const T* x;
    std::size_t d;

    void similarities(const Matrix<T>& centres, T* out) const {
        dot_products(x, centres.values.data(), centres.n_rows, d, out);
    }
    T similarity(const T* centre) const { return dot_product(x, centre, d); }
    template <class S>
    void add_to(S* sums) const {
        add_row(sums, x, d);
    }
    template <class S>
    void subtract_from(S* sums) const {
        subtract_row(sums, x, d);
    }
};

// The stored entries of a canonical CSR row (d >= 4), measured against the
// pass's centres in column-major form, with the cursor's workspace.
template <class T, class I>
struct SparseRow {
    const I* columns;
    const T* values;
    std::size_t nnz;
    std::size_t d;
    const UninitVector<T>* centres_by_column;  // d x k
    std::span<T> work;

    void similarities(const Matrix<T>& centres, T* out) const {
        sparse_dot_products(columns, values, nnz, centres_by_column->data(), centres.n_rows, d, out, work);
    }
    // One centre row: as a d x 1 column-major matrix it is itself.
    T similarity(const T* centre) const {
        T out;
        sparse_dot_products(columns, values, nnz, centre, 1, d, &out, work);
        return out;
    }
    template <class S>
    void add_to(S* sums) const {
        for (std::size_t p = 0; p < nnz; ++p) sums[static_cast<std::size_t>(columns[p])] += static_cast<S>(values[p]);
    }
    template <class S>
    void subtract_from(S* sums) const {
        for (std::size_t p = 0; p < nnz; ++p) sums[static_cast<std::size_t>(columns[p])] -= static_cast<S>(values[p]);
    }
};

// ---- dense source -----------------------------------------------------------

template <class T>
struct DenseReader {
    MatrixView<T> data;

    class Cursor {
    public:
        explicit Cursor(const MatrixView<T>& data)
            : data_(data), scratch_(data.is_row_contiguous() ? 0 : data.n_cols) {}
        DenseRow<T> row(std::size_t i) {
            if (scratch_.empty()) return DenseRow<T>{data_.row(i).data(), data_.n_cols};
            detail::copy_view_row(data_, i, std::span<T>(scratch_));
            return DenseRow<T>{scratch_.data(), data_.n_cols};
        }

    private:
        const MatrixView<T>& data_;
        std::vector<T> scratch_;
    };
    Cursor cursor() const { return Cursor(data); }
};

template <class T>
class DenseRows {
public:
    using Reader = std::variant<DenseReader<T>>;

    // `largest`: the largest magnitude of the data.
    DenseRows(const MatrixView<T>& data, T largest) : data_(data), largest_(largest) {}
    std::size_t n_rows() const { return data_.n_rows; }
    std::size_t n_cols() const { return data_.n_cols; }
    // The most values a row holds.
    std::size_t widest_row() const { return data_.n_cols; }
    void init_centres(KMeansInit<T>& init, Matrix<T>& centres, std::size_t k) const {
        init_centers_scale_free(init, data_, largest_, centres, k);
    }
    Reader reader(const Matrix<T>&) const { return DenseReader<T>{data_}; }

private:
    MatrixView<T> data_;
    T largest_;
};

// ---- CSR source -------------------------------------------------------------

// Every row expanded into the scratch row (a repeated column keeps the
// value stored last).
template <class T>
struct ExpandingReader {
    const CsrMatrixView<T>* csr;

    class Cursor {
    public:
        explicit Cursor(const CsrMatrixView<T>& csr)
            : csr_(csr), scratch_(zeroed_vector_polled<T>(csr.n_cols, &throw_if_interrupted)) {}
        DenseRow<T> row(std::size_t i) {
            std::fill(scratch_.begin(), scratch_.end(), T(0));
            csr_.for_each_in_row(i, [&](std::size_t c, T v) { scratch_[c] = v; });
            return DenseRow<T>{scratch_.data(), csr_.n_cols};
        }

    private:
        const CsrMatrixView<T>& csr_;
        std::vector<T> scratch_;
    };
    Cursor cursor() const { return Cursor(*csr); }
};

// Rows in their stored form, indices of width I; the pass's centres copied
// column-major once.
template <class T, class I>
struct SparseReader {
    const CsrMatrixView<T>* csr;
    UninitVector<T> centres_by_column;
    std::size_t k;

    // Every value written by the copy, which goes by blocks of columns:
    // a CSR matrix's centres may have millions.
    SparseReader(const CsrMatrixView<T>& m, const Matrix<T>& centres)
        : csr(&m),
          centres_by_column(large_uninit_vector_polled<T>(centres.values.size(), &throw_if_interrupted)),
          k(centres.n_rows) {
        const std::size_t d = centres.n_cols;
        T* out = centres_by_column.data();
        const T* in = centres.values.data();
        for_counted_column_blocks(k, d, [&](std::size_t begin, std::size_t end) {
            for (std::size_t j = 0; j < k; ++j)
                for (std::size_t c = begin; c < end; ++c) out[c * k + j] = in[j * d + c];
        });
    }

    class Cursor {
    public:
        explicit Cursor(const SparseReader& r)
            : r_(r), work_(sparse_dot_work_size<T>(std::max<std::size_t>(r.k, 1))) {}
        SparseRow<T, I> row(std::size_t i) {
            const CsrMatrixView<T>& m = *r_.csr;
            const std::size_t b = m.row_begin(i), e = m.row_end(i);
            return SparseRow<T, I>{static_cast<const I*>(m.indices.ptr) + b, m.data + b, e - b, m.n_cols,
                                   &r_.centres_by_column, std::span<T>(work_)};
        }

    private:
        const SparseReader& r_;
        std::vector<T> work_;
    };
    Cursor cursor() const { return Cursor(*this); }
};

// Sorted, unique columns in every row. Made before the first pass: its stop
// tests go by the entries read, since one row may hold most of them.
template <class T>
bool csr_is_canonical(const CsrMatrixView<T>& csr) {
    for (std::size_t r = 0; r < csr.n_rows; ++r) {
        count_work(csr.row_end(r) - csr.row_begin(r) + 1);
        bool first = true, ordered = true;
        std::size_t last = 0;
        csr.for_each_in_row(r, [&](std::size_t c, T) {
            if (!first && c <= last) ordered = false;
            first = false;
            last = c;
        });
        if (!ordered) return false;
    }
    return true;
}

template <class T>
class CsrRows {
public:
    using Reader = std::variant<ExpandingReader<T>, SparseReader<T, std::int32_t>, SparseReader<T, std::int64_t>>;

    // `largest`: the largest magnitude of the stored values.
    CsrRows(const CsrMatrixView<T>& csr, T largest)
        : csr_(csr), canonical_(csr_is_canonical(csr)), largest_(largest) {}
    std::size_t n_rows() const { return csr_.n_rows; }
    std::size_t n_cols() const { return csr_.n_cols; }
    // The most stored values of a row (a repeated column counted each time).
    std::size_t widest_row() const {
        std::size_t w = 0;
        for_polled_points(csr_.n_rows, [&](std::size_t begin, std::size_t end) {
            for (std::size_t r = begin; r < end; ++r) w = std::max(w, csr_.row_end(r) - csr_.row_begin(r));
        });
        return w;
    }
    void init_centres(KMeansInit<T>& init, Matrix<T>& centres, std::size_t k) const {
        init_centers_scale_free(init, csr_, largest_, centres, k);
    }
    Reader reader(const Matrix<T>& centres) const {
        bool finite = true;
        for_counted_column_blocks(1, centres.values.size(), [&](std::size_t begin, std::size_t end) {
            finite = finite && std::all_of(centres.values.begin() + static_cast<std::ptrdiff_t>(begin),
                                           centres.values.begin() + static_cast<std::ptrdiff_t>(end),
                                           [](T v) { return std::isfinite(v); });
        });
        if (csr_.n_cols < 4 || !canonical_ || !finite) return ExpandingReader<T>{&csr_};
        if (csr_.indices.is_i64) return SparseReader<T, std::int64_t>(csr_, centres);
        return SparseReader<T, std::int32_t>(csr_, centres);
    }

private:
    CsrMatrixView<T> csr_;
    bool canonical_;
    T largest_;
};

}  // namespace vorq
