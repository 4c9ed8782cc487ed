#include "cluster/kmeans/spherical/unit_rows.hpp"

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include "cluster/kmeans/spherical/driver.hpp"
#include "core/interrupt.hpp"

namespace vorq {
namespace {

// The squared length of m values in double; a NaN length is not unit length.
// A zero sum passes only for a row of zeros (a square can underflow).
template <class T, class Values>
bool unit_or_zero(const Values& values, std::size_t m) {
    double s = 0.0;
    values([&](T x) {
        const double v = static_cast<double>(x);
        s += v * v;
    });
    if (s == 0.0) {
        bool zero = true;
        values([&](T x) { zero = zero && x == T(0); });
        return zero;
    }
    return std::abs(s - 1.0) <= unit_length_tolerance<T>(m);
}

// For the message of a refused row only.
template <class T, class Values>
long double squared_length(const Values& values) {
    long double s = 0.0L;
    values([&](T x) {
        const long double v = static_cast<long double>(x);
        s += v * v;
    });
    return s;
}

// The stored values of CSR row i as the passes read it: a repeated column
// with its last stored value. `entries` is scratch.
template <class T>
void last_stored_values(const CsrMatrixView<T>& data, std::size_t i, std::vector<std::pair<std::size_t, T>>& entries) {
    entries.clear();
    bool canonical = true;
    data.for_each_in_row(i, [&](std::size_t c, T v) {
        if (!entries.empty() && c <= entries.back().first) canonical = false;
        entries.emplace_back(c, v);
    });
    if (canonical) return;
    // A stable sort keeps the storage order within a column; the last of a
    // run of equal columns wins.
    std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::size_t out = 0;
    for (std::size_t p = 0; p < entries.size(); ++p) {
        if (p + 1 < entries.size() && entries[p + 1].first == entries[p].first) continue;
        entries[out++] = entries[p];
    }
    entries.resize(out);
}

}  // namespace

template <class T>
std::optional<NonUnitRow> first_non_unit_row(const MatrixView<T>& data) {
    const std::size_t d = data.n_cols;
    const std::size_t stride = spherical_poll_stride(1, d);
    for (std::size_t i = 0; i < data.n_rows; ++i) {
        if (i % stride == 0) throw_if_interrupted();
        const auto row = [&](auto&& f) {
            for (std::size_t j = 0; j < d; ++j) f(data.at(i, j));
        };
        if (!unit_or_zero<T>(row, d)) return NonUnitRow{i, squared_length<T>(row)};
    }
    return std::nullopt;
}

template <class T>
std::optional<NonUnitRow> first_non_unit_row(const CsrMatrixView<T>& data) {
    std::vector<std::pair<std::size_t, T>> entries;
    std::size_t since_poll = 0;
    for (std::size_t i = 0; i < data.n_rows; ++i) {
        const std::size_t m = data.row_end(i) - data.row_begin(i);
        since_poll += m + 1;
        if (since_poll >= (std::size_t{1} << 18)) {
            since_poll = 0;
            throw_if_interrupted();
        }
        last_stored_values(data, i, entries);
        const auto row = [&](auto&& f) {
            for (const auto& e : entries) f(e.second);
        };
        if (!unit_or_zero<T>(row, m)) return NonUnitRow{i, squared_length<T>(row)};
    }
    return std::nullopt;
}

template std::optional<NonUnitRow> first_non_unit_row<float>(const MatrixView<float>&);
template std::optional<NonUnitRow> first_non_unit_row<double>(const MatrixView<double>&);
template std::optional<NonUnitRow> first_non_unit_row<float>(const CsrMatrixView<float>&);
template std::optional<NonUnitRow> first_non_unit_row<double>(const CsrMatrixView<double>&);

}  // namespace vorq
