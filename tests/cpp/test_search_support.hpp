// Shared fixtures of the search tests: data sets, a brute-force oracle and
// panic capture.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "core/data.hpp"
#include "core/error.hpp"
#include "math/distance.hpp"
#include "search/neighbors.hpp"

namespace vorq::testing {

// Supplies the search tests with seeded data sets, reference answers computed by measuring each
// row, and small helpers for expected panics and failure output. A generator fills a Dataset with
// rows and then 12 external query points; tests search the rows and compare the result with
// brute_knn or brute_range, both built on all_distances. Those reference lists are sorted by
// distance and then by index, so tests can compare whole vectors.
template <class T>
struct Dataset {
    std::string name;
    Matrix<T> data;
    std::vector<std::vector<T>> queries;  // external points (data rows are queried as well)
};

// Continuous data in general position.
template <class T>
Dataset<T> normal_data(std::size_t n, std::size_t d, unsigned seed) {
    std::mt19937_64 rng(seed);
    std::normal_distribution<double> g(0.0, 1.0);
    Dataset<T> s{"normal n=" + std::to_string(n) + " d=" + std::to_string(d) + " seed=" +
                     std::to_string(seed),
                 Matrix<T>(n, d), {}};
    for (T& x : s.data.values) x = static_cast<T>(g(rng));
    for (int q = 0; q < 12; ++q) {
        std::vector<T> p(d);
        // The factor 1.2 spreads the queries a little wider than the data.
        for (T& x : p) x = static_cast<T>(g(rng) * 1.2);
        s.queries.push_back(p);
    }
    return s;
}

// Small non-negative integers: many equal distances and duplicate rows.
template <class T>
Dataset<T> grid_data(std::size_t n, std::size_t d, int levels, unsigned seed) {
    std::mt19937_64 rng(seed);
    std::uniform_int_distribution<int> u(0, levels - 1);
    Dataset<T> s{"grid n=" + std::to_string(n) + " d=" + std::to_string(d) + " levels=" +
                     std::to_string(levels) + " seed=" + std::to_string(seed),
                 Matrix<T>(n, d), {}};
    for (T& x : s.data.values) x = static_cast<T>(u(rng) + 1);  // > 0 for the ratio metrics
    // For n = 200 row 100 copies row 0, row 107 copies row 7 and so on; the linear scan test
    // relies on the first pair.
    for (std::size_t i = n / 2; i < n; i += 7)                  // explicit duplicate rows
        std::copy(s.data.row(i - n / 2).begin(), s.data.row(i - n / 2).end(), s.data.row(i).begin());
    for (int q = 0; q < 12; ++q) {
        std::vector<T> p(d);
        for (T& x : p) x = static_cast<T>(u(rng) + 1);
        s.queries.push_back(p);
    }
    return s;
}

template <class T>
std::vector<Neighbor<T>> all_distances(const Matrix<T>& data, const Distance<T>& metric,
                                       std::span<const T> q) {
    std::vector<Neighbor<T>> all;
    for (std::size_t i = 0; i < data.n_rows; ++i) all.push_back({metric.distance(q, data.row(i)), i});
    return all;
}

// k nearest plus every tie of the k-th distance, nearest first, ties by index.
template <class T>
std::vector<Neighbor<T>> brute_knn(const Matrix<T>& data, const Distance<T>& metric,
                                   std::span<const T> q, std::size_t k) {
    std::vector<Neighbor<T>> all = all_distances(data, metric, q);
    std::sort(all.begin(), all.end(), [](const auto& a, const auto& b) {
        return a.distance < b.distance || (a.distance == b.distance && a.index < b.index);
    });
    // This must come before the tie loop, which for k = 0 would otherwise read all[end - 1] with
    // end at 0.
    if (k == 0) return {};
    // Distances 1, 2, 2, 3 with k = 2 start with end = 2; all[2] ties with all[1], so end grows to
    // 3 and three neighbours are returned.
    std::size_t end = std::min(k, all.size());
    while (end < all.size() && all[end].distance == all[end - 1].distance) ++end;
    all.resize(end);
    return all;
}

// Every point within r (inclusive), nearest first, ties by index.
template <class T>
std::vector<Neighbor<T>> brute_range(const Matrix<T>& data, const Distance<T>& metric,
                                     std::span<const T> q, T r) {
    std::vector<Neighbor<T>> out;
    // NaN distances fail this comparison and are gone before the sort, whose order could not
    // handle them.
    for (const auto& e : all_distances(data, metric, q))
        if (e.distance <= r) out.push_back(e);
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
        return a.distance < b.distance || (a.distance == b.distance && a.index < b.index);
    });
    return out;
}

template <class T>
std::vector<Neighbor<T>> sorted_copy(std::vector<Neighbor<T>> v) {
    std::sort(v.begin(), v.end(), [](const auto& a, const auto& b) {
        return a.distance < b.distance || (a.distance == b.distance && a.index < b.index);
    });
    return v;
}

// Radii that hit existing distances exactly, plus a few in between.
template <class T>
std::vector<T> probe_radii(const Matrix<T>& data, const Distance<T>& metric, std::span<const T> q) {
    std::vector<Neighbor<T>> all = sorted_copy(all_distances(data, metric, q));
    std::vector<T> r{T(0)};
    for (std::size_t f : {1u, 5u, 20u, 60u})
        if (f < all.size()) r.push_back(all[f].distance);
    // Halfway between the third and fourth distances, so the radius separates the two unless they
    // tie.
    if (all.size() > 3) r.push_back((all[2].distance + all[3].distance) / T(2));
    r.push_back(std::numeric_limits<T>::infinity());
    return r;
}

// Only Panic is caught, so another exception still fails the test; a call that returns normally
// gives a text that matches no expected message.
inline std::string panic_text(const std::function<void()>& f) {
    try {
        f();
    } catch (const Panic& p) {
        return p.message();
    }
    return "<no panic>";
}

// std::to_string prints six decimals, so distances that differ by less can look the same in a
// failure message.
template <class T>
std::string show(const std::vector<Neighbor<T>>& v) {
    std::string s;
    for (const auto& e : v) s += "(" + std::to_string(e.distance) + "," + std::to_string(e.index) + ")";
    return s;
}

}  // namespace vorq::testing
