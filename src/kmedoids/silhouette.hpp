// Silhouettes of a clustering: the classic per-object silhouette of a label
// vector (serially with per-object values, or on n_cpu threads giving the
// score alone) and the medoid silhouette 1 - d1/d2 of a medoid list.
#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "core/interrupt.hpp"
#include "kmedoids/dissimilarity.hpp"

namespace vorq::kmedoids {

// Label values mapped to a table of per-label sums. Labels 0..max keep their
// value when the table stays small; far larger values are compacted to their
// rank, with one empty slot at the first value below the largest that no
// object carries (an absent label counts as a cluster of mean 0, and a
// second absent one can no longer change the nearest other cluster).
struct LabelTable {
    std::vector<std::uint32_t> slot;  // per object
    std::size_t size = 0;             // table entries
};
LabelTable label_table(std::span<const std::uint64_t> labels);

// s(i) of object i: mean dissimilarity (row i) to its own cluster against the
// smallest mean of another label, in label order; sums in double.
template <class N, class D>
double silhouette_of_object(const D& d, const LabelTable& labels, std::size_t i,
                            std::vector<std::pair<std::uint32_t, double>>& table) {
    const std::size_t n = labels.slot.size();
    table.assign(labels.size, {0u, 0.0});
    auto add = [&](std::size_t j, N value) {
        auto& e = table[labels.slot[j]];
        e.first += 1;
        e.second += static_cast<double>(value);
    };
    auto scan = [&](std::size_t begin, std::size_t end) {
        if constexpr (requires { d.view; }) {
            const MatrixView<N>& v = d.view;
            const N* row = &v.at(i, 0);
            for (std::size_t j = begin; j < end; ++j)
                if (j != i) add(j, row[static_cast<std::ptrdiff_t>(j) * v.col_stride]);
        } else {
            for (std::size_t j = begin; j < end; ++j)
                if (j != i) add(j, d.get(i, j));
        }
    };
    // A row of millions of entries (a broadcast matrix holds any n) tests
    // for a stop between blocks of them; a shorter row is one scan.
    constexpr std::size_t kEntriesPerPoll = std::size_t{1} << 16;
    if (n <= kEntriesPerPoll) {
        scan(0, n);
    } else {
        for (std::size_t begin = 0; begin < n; begin += kEntriesPerPoll) {
            throw_if_interrupted();
            scan(begin, std::min(n, begin + kEntriesPerPoll));
        }
    }
    const std::uint32_t own = labels.slot[i];
    if (table[own].first == 0) return 0.0;
    const double a = table[own].second / static_cast<double>(table[own].first);
    double b = 0.0;
    bool have = false;
    for (std::size_t l = 0; l < table.size(); ++l) {
        if (l == own) continue;
        const double t = table[l].first == 0 ? 0.0 : table[l].second / static_cast<double>(table[l].first);
        if (!have) {
            b = t;
            have = true;
        } else if (t < b) {
            b = t;
        }
    }
    if (a > b) return a > 0.0 ? (b - a) / a : 0.0;
    return b > 0.0 ? (b - a) / b : 0.0;
}

// (score, per-object values when `samples`); every label 0 scores 0. Reads
// the leading n x n block of the matrix, n = labels.size() (at most its side).
template <class N>
std::pair<double, std::vector<double>> silhouette(const SquareDissimilarity<N>& d,
                                                  std::span<const std::uint64_t> labels, bool samples);
// The same score on n_cpu threads (0: the pool size) without the every-label-0
// shortcut; bit for bit the serial score otherwise.
template <class N>
double par_silhouette(const SquareDissimilarity<N>& d, std::span<const std::uint64_t> labels, std::size_t n_cpu);

// (1 - mean of d1/d2, per-object values when `samples`). k = 1 scores 1.
template <class N>
std::pair<double, std::vector<double>> medoid_silhouette(const SquareDissimilarity<N>& d,
                                                         std::span<const std::uint64_t> medoids, bool samples);

}  // namespace vorq::kmedoids
