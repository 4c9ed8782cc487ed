// Where the agglomerative algorithms read the distance of two points from:
// data rows with a metric, or a condensed matrix of precomputed distances.
// Both answer n, the distance of a pair, and a whole row (point i against
// every earlier point), so an algorithm is written once over either.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <functional>
#include <optional>

#include "core/data.hpp"
#include "math/condensed.hpp"
#include "math/distance.hpp"
#include "math/distance_rows.hpp"

namespace vorq {

// The data path as an entry hands it over: the caller's rows in any layout
// and the metric resolved from the distance name.
template <class T>
struct MetricData {
    MatrixView<T> data;
    const Distance<T>* distance = nullptr;
};

// Data rows read through a metric. Rows whose values are not adjacent in
// memory (column-major, column-sliced) are copied once into row-major order;
// otherwise the caller's memory is read in place.
template <class T>
class DataMetricSource {
public:
    explicit DataMetricSource(const MetricData<T>& in)
        : copy_(in.data.is_row_contiguous() ? std::nullopt
                                            : std::optional<Matrix<T>>(detail::owned_copy(in.data))),
          rows_(copy_ ? copy_->view() : in.data),
          kernel_(rows_, *in.distance) {}
    DataMetricSource(const DataMetricSource&) = delete;
    DataMetricSource& operator=(const DataMetricSource&) = delete;

    std::size_t n() const { return rows_.n_rows; }
    // Whether the values are squared distances already ("sqeuclidean").
    bool already_squared() const { return kernel_.distance().is_squared(); }
    // distance(row max(i, j), row min(i, j)); i != j.
    T operator()(std::size_t i, std::size_t j) const {
        T out;
        kernel_(std::max(i, j), std::min(i, j), std::min(i, j) + 1, &out);
        return out;
    }
    // out[j] = distance of points i and j for every j < i.
    void row(std::size_t i, T* out) const { kernel_(i, 0, i, out); }

    // The row-contiguous rows and the metric (for whole-matrix fills).
    const MatrixView<T>& rows() const { return rows_; }
    const Distance<T>& distance() const { return kernel_.distance(); }

private:
    std::optional<Matrix<T>> copy_;
    MatrixView<T> rows_;
    RowDistances<T> kernel_;
};

// A condensed matrix of precomputed distances (borrowed).
template <class T>
class CondensedSource {
public:
    explicit CondensedSource(const CondensedDistanceMatrix<T>& m) : m_(&m) {
        VORQ_ASSERT(m.values.size() == condensed_length(m.n), "condensed matrix has the wrong length");
    }
    std::size_t n() const { return m_->n; }
    bool already_squared() const { return m_->squared; }
    T operator()(std::size_t i, std::size_t j) const { return m_->values[condensed_index(i, j)]; }
    void row(std::size_t i, T* out) const {
        if (i > 0) std::memcpy(out, m_->values.data() + i * (i - 1) / 2, i * sizeof(T));
    }
    const CondensedDistanceMatrix<T>& matrix() const { return *m_; }

private:
    const CondensedDistanceMatrix<T>* m_;
};

// Distances given by a callback that fills row i against every earlier
// point: derived dissimilarities (mutual reachability) on the SLINK pass.
template <class T>
struct CallbackSource {
    std::size_t count = 0;
    std::function<void(std::size_t, T*)> fill;
    std::size_t n() const { return count; }
    void row(std::size_t i, T* out) const { fill(i, out); }
};

}  // namespace vorq
