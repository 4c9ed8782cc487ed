#include "cluster/kmeans/reference.hpp"

#include <algorithm>

#include "core/error.hpp"
#include "core/interrupt.hpp"

namespace vorq {

namespace {

// Whether a column whose values lie in [lo, hi] (lo <= hi) is wholly within
// a factor of two of one of its values. Once not, never again as the range
// grows.
template <class T>
bool within_factor_two(T lo, T hi) {
    return (lo > T(0) && hi <= T(2) * lo) || (hi < T(0) && lo >= T(2) * hi);
}

// Rows between the tests of whether any column can still take a reference:
// rows about the origin settle every column within the first block.
constexpr std::size_t kReferenceBlock = 64;

}  // namespace

template <class T>
std::vector<T> column_references(const MatrixView<T>& data) {
    const std::size_t n = data.n_rows, d = data.n_cols;
    std::vector<T> reference(d, T(0));
    if (n == 0) return reference;
    std::vector<T> low(d), high(d);
    for (std::size_t t = 0; t < d; ++t) low[t] = high[t] = data.at(0, t);
    for (std::size_t first = 1; first < n; first += kReferenceBlock) {
        stop_if_cancelled(first);
        const std::size_t end = std::min(n, first + kReferenceBlock);
        for (std::size_t i = first; i < end; ++i)
            for (std::size_t t = 0; t < d; ++t) {
                const T v = data.at(i, t);
                low[t] = v < low[t] ? v : low[t];
                high[t] = v > high[t] ? v : high[t];
            }
        bool open = false;
        for (std::size_t t = 0; t < d && !open; ++t) open = within_factor_two(low[t], high[t]);
        if (!open) return reference;
    }
    for (std::size_t t = 0; t < d; ++t) {
        const T lo = low[t], hi = high[t];
        // hi - lo is exact within a factor of two, and lo plus half of it
        // rounds to a value in [lo, hi], itself within a factor of two of
        // every value of the column.
        if (within_factor_two(lo, hi)) reference[t] = lo + (hi - lo) / T(2);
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
