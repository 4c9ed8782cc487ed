#include "cluster/kmeans/reference.hpp"

#include <limits>

#include "core/error.hpp"
#include "core/interrupt.hpp"

namespace vorq {

template <class T>
std::vector<T> column_references(const MatrixView<T>& data) {
    const std::size_t n = data.n_rows, d = data.n_cols;
    std::vector<T> low(d, std::numeric_limits<T>::infinity()), high(d, -std::numeric_limits<T>::infinity());
    for (std::size_t i = 0; i < n; ++i) {
        stop_if_cancelled(i);
        for (std::size_t t = 0; t < d; ++t) {
            const T v = data.at(i, t);
            if (v < low[t]) low[t] = v;
            if (v > high[t]) high[t] = v;
        }
    }
    std::vector<T> reference(d, T(0));
    if (n == 0) return reference;
    for (std::size_t t = 0; t < d; ++t) {
        const T lo = low[t], hi = high[t];
        // hi - lo is exact within a factor of two, and lo plus half of it
        // rounds to a value in [lo, hi], itself within a factor of two of
        // every value of the column.
        if ((lo > T(0) && hi <= T(2) * lo) || (hi < T(0) && lo >= T(2) * hi))
            reference[t] = lo + (hi - lo) / T(2);
    }
    return reference;
}

template <class T>
Matrix<T> rows_less(const MatrixView<T>& data, const std::vector<T>& reference) {
    const std::size_t n = data.n_rows, d = data.n_cols;
    VORQ_ASSERT(reference.size() == d, "the reference does not match the rows");
    Matrix<T> out(n, d);
    for (std::size_t i = 0; i < n; ++i) {
        stop_if_cancelled(i);
        T* row = out.values.data() + i * d;
        for (std::size_t t = 0; t < d; ++t) row[t] = data.at(i, t) - reference[t];
    }
    return out;
}

template std::vector<float> column_references<float>(const MatrixView<float>&);
template Matrix<float> rows_less<float>(const MatrixView<float>&, const std::vector<float>&);

}  // namespace vorq
