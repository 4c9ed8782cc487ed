#include "cluster/kmeans/spherical/unit_rows.hpp"

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include "cluster/kmeans/spherical/driver.hpp"
#include "core/interrupt.hpp"
#include "core/parallel.hpp"

namespace vorq {
namespace {

// m values at x, x + stride, ...
template <class T>
struct Strided {
    const T* x;
    std::ptrdiff_t stride;
    std::size_t m;
    T operator[](std::size_t j) const { return x[static_cast<std::ptrdiff_t>(j) * stride]; }
};

// The squared length in double, in four running sums (a check, not a
// result: no order is fixed, and four sums keep the scan at memory speed).
template <class T>
double squared_length(const Strided<T>& r) {
    double s[4] = {0.0, 0.0, 0.0, 0.0};
    std::size_t j = 0;
    for (; j + 4 <= r.m; j += 4)
        for (std::size_t l = 0; l < 4; ++l) {
            const double v = static_cast<double>(r[j + l]);
            s[l] += v * v;
        }
    for (; j < r.m; ++j) {
        const double v = static_cast<double>(r[j]);
        s[0] += v * v;
    }
    return (s[0] + s[1]) + (s[2] + s[3]);
}

// A NaN length is not unit length; a zero sum passes only for a row of
// zeros (a square can underflow).
template <class T>
bool unit_or_zero(const Strided<T>& r) {
    const double s = squared_length(r);
    if (s == 0.0) {
        for (std::size_t j = 0; j < r.m; ++j)
            if (r[j] != T(0)) return false;
        return true;
    }
    return std::abs(s - 1.0) <= unit_length_tolerance<T>(r.m);
}

// For the message of a refused row only.
template <class T>
NonUnitRow refused(std::size_t i, const Strided<T>& r) {
    long double s = 0.0L;
    for (std::size_t j = 0; j < r.m; ++j) {
        const long double v = static_cast<long double>(r[j]);
        s += v * v;
    }
    return NonUnitRow{i, s};
}

// The values of CSR row i as the passes read it: a repeated column with its
// last stored value. `entries` and `values` are scratch.
template <class T>
void last_stored_values(const CsrMatrixView<T>& data, std::size_t i, std::vector<std::pair<std::size_t, T>>& entries,
                        std::vector<T>& values) {
    entries.clear();
    values.clear();
    bool canonical = true;
    data.for_each_in_row(i, [&](std::size_t c, T v) {
        if (!entries.empty() && c <= entries.back().first) canonical = false;
        entries.emplace_back(c, v);
    });
    if (!canonical) {
        // A stable sort keeps the storage order within a column; the last of
        // a run of equal columns wins.
        std::stable_sort(entries.begin(), entries.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
    }
    for (std::size_t p = 0; p < entries.size(); ++p)
        if (p + 1 == entries.size() || entries[p + 1].first != entries[p].first) values.push_back(entries[p].second);
}

}  // namespace

template <class T>
std::optional<NonUnitRow> first_non_unit_row(const MatrixView<T>& data) {
    // Blocks of rows on the pool, each polled once; the first refused row of
    // the first block that has one, whatever the schedule.
    const std::size_t block = spherical_poll_stride(1, data.n_cols);
    const std::size_t blocks = (data.n_rows + block - 1) / block;
    const auto found = parallel_map(blocks, [&](std::size_t b) -> std::optional<NonUnitRow> {
        throw_if_interrupted();
        const std::size_t end = std::min(data.n_rows, (b + 1) * block);
        for (std::size_t i = b * block; i < end; ++i) {
            const Strided<T> row{data.ptr + static_cast<std::ptrdiff_t>(i) * data.row_stride, data.col_stride,
                                 data.n_cols};
            if (!unit_or_zero(row)) return refused(i, row);
        }
        return std::nullopt;
    }, 1);
    for (const auto& f : found)
        if (f) return f;
    return std::nullopt;
}

template <class T>
std::optional<NonUnitRow> first_non_unit_row(const CsrMatrixView<T>& data) {
    std::vector<std::pair<std::size_t, T>> entries;
    std::vector<T> values;
    std::size_t since_poll = 0;
    for (std::size_t i = 0; i < data.n_rows; ++i) {
        since_poll += data.row_end(i) - data.row_begin(i) + 1;
        if (since_poll >= (std::size_t{1} << 18)) {
            since_poll = 0;
            throw_if_interrupted();
        }
        last_stored_values(data, i, entries, values);
        const Strided<T> row{values.data(), 1, values.size()};
        if (!unit_or_zero(row)) return refused(i, row);
    }
    return std::nullopt;
}

template std::optional<NonUnitRow> first_non_unit_row<float>(const MatrixView<float>&);
template std::optional<NonUnitRow> first_non_unit_row<double>(const MatrixView<double>&);
template std::optional<NonUnitRow> first_non_unit_row<float>(const CsrMatrixView<float>&);
template std::optional<NonUnitRow> first_non_unit_row<double>(const CsrMatrixView<double>&);

}  // namespace vorq
