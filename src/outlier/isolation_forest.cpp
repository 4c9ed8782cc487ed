// Isolation forest: one generator stream drives the shuffles, the split
// columns and the split values, so a seed fixes the scores.
#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <numeric>

#include "core/blocks.hpp"
#include "core/interrupt.hpp"
#include "core/memory.hpp"
#include "core/random.hpp"
#include "outlier/detectors.hpp"

namespace vorq {
namespace {

// Expected path length of an unsuccessful search among m >= 2 points.
double average_path_length(double m) {
    return 2.0 * (std::log(m - 1.0) + 0.5772156649015329) - 2.0 * (m - 1.0) / m;
}

// A uniform double in [0, 1) on a grid of 2^-52: the high 52 bits of a
// 64-bit draw as the fraction of a number in [1, 2), less one.
double unit_interval(ChaCha12Rng& rng) {
    const std::uint64_t bits = (rng.next_u64() >> 12) | 0x3FF0000000000000ULL;
    return std::bit_cast<double>(bits) - 1.0;
}

struct Node {
    std::uint32_t left = 0;  // 0: a leaf (the root is never a child)
    std::uint32_t right = 0;
    std::size_t column = 0;
    double split = 0.0;
    std::size_t size = 0;  // rows that reached a leaf
};

constexpr std::size_t kPollRows = 4096;
// Rows of a plain fill between two polls: a few milliseconds.
constexpr std::size_t kFillRows = std::size_t{1} << 20;

template <class T>
class TreeBuilder {
public:
    TreeBuilder(const MatrixView<T>& rows, std::size_t limit, ChaCha12Rng& rng)
        : rows_(rows), limit_(limit), rng_(rng), lo_(rows.n_cols), hi_(rows.n_cols) {}

    // Nodes in creation order, the root first; a left subtree is complete,
    // with all its draws, before its right sibling starts.
    std::vector<Node> build(std::span<std::size_t> subset) {
        nodes_.clear();
        grow(subset, 0);
        return std::move(nodes_);
    }

private:
    std::uint32_t leaf(std::size_t size) {
        nodes_.push_back(Node{0, 0, 0, 0.0, size});
        return static_cast<std::uint32_t>(nodes_.size() - 1);
    }

    std::uint32_t grow(std::span<std::size_t> subset, std::size_t depth) {
        if (depth >= limit_ || subset.size() <= 1) return leaf(subset.size());
        // A node costs a pass over its rows: large ones poll first (a tree
        // over 10^7 rows takes seconds), small subtrees end within moments.
        if (subset.size() >= kPollRows) throw_if_interrupted();
        const std::size_t d = rows_.n_cols;
        std::fill(lo_.begin(), lo_.end(), std::numeric_limits<double>::infinity());
        std::fill(hi_.begin(), hi_.end(), -std::numeric_limits<double>::infinity());
        for (const std::size_t i : subset) {
            const std::span<const T> row = rows_.row(i);
            for (std::size_t j = 0; j < d; ++j) {
                const double v = row[j];
                if (v < lo_[j]) lo_[j] = v;
                if (v > hi_[j]) hi_[j] = v;
            }
        }
        candidates_.clear();
        for (std::size_t j = 0; j < d; ++j)
            if (hi_[j] > lo_[j]) candidates_.push_back(j);
        if (candidates_.empty()) return leaf(subset.size());
        const std::size_t column = candidates_[static_cast<std::size_t>(uniform_index(rng_, candidates_.size()))];
        const double u = unit_interval(rng_);
        const double split = (hi_[column] - lo_[column]) * u + lo_[column];
        const auto middle = std::stable_partition(subset.begin(), subset.end(), [&](std::size_t i) {
            return static_cast<double>(rows_.row(i)[column]) <= split;
        });
        const auto n_left = static_cast<std::size_t>(middle - subset.begin());
        if (n_left == 0 || n_left == subset.size()) return leaf(subset.size());
        nodes_.push_back(Node{0, 0, column, split, 0});
        const auto self = static_cast<std::uint32_t>(nodes_.size() - 1);
        const std::uint32_t left = grow(subset.first(n_left), depth + 1);
        const std::uint32_t right = grow(subset.subspan(n_left), depth + 1);
        nodes_[self].left = left;
        nodes_[self].right = right;
        return self;
    }

    const MatrixView<T>& rows_;
    std::size_t limit_;
    ChaCha12Rng& rng_;
    std::vector<double> lo_, hi_;
    std::vector<std::size_t> candidates_;
    std::vector<Node> nodes_;
};

}  // namespace

template <class T>
OutlierResult<T> isolation_forest(const MatrixView<T>& data, std::uint64_t num_trees,
                                  std::uint64_t subsample_size, std::uint64_t seed) {
    const std::size_t n = data.n_rows;
    if (n == 0 || subsample_size < 2) {
        OutlierResult<T> r = outlier_result_new(std::vector<T>{}, "IsolationForest");
        r.theoretical_maximum = T(1);
        return r;
    }
    const ContiguousMatrix<T> copy = to_contiguous_rows(data);
    const MatrixView<T> rows = copy.view();
    ChaCha12Rng rng = rng_from_seed(seed);
    const std::size_t psi = static_cast<std::size_t>(std::min<std::uint64_t>(subsample_size, n));
    const double c_psi = n >= 2 ? average_path_length(static_cast<double>(psi)) : 0.0;
    const auto limit = static_cast<std::size_t>(std::ceil(std::log2(static_cast<double>(psi))));
    auto leaf_depth = [](std::size_t size) {
        return size >= 2 ? average_path_length(static_cast<double>(size)) : 0.0;
    };

    // Every pass over the n rows below polls by blocks, the fills included:
    // with a small subsample, they are most of the call.
    std::vector<double> sums = zeroed_vector_polled<double>(n, &throw_if_interrupted);
    std::vector<std::size_t> perm = zeroed_vector_polled<std::size_t>(n, &throw_if_interrupted);
    TreeBuilder<T> builder(rows, limit, rng);
    for (std::uint64_t t = 0; t < num_trees; ++t) {
        for_polled_blocks(n, kFillRows, &throw_if_interrupted, [&](std::size_t begin, std::size_t end) {
            std::iota(perm.begin() + static_cast<std::ptrdiff_t>(begin),
                      perm.begin() + static_cast<std::ptrdiff_t>(end), begin);
        });
        if (n >= 2) shuffle_indices(rng, perm, &throw_if_interrupted);
        const std::vector<Node> tree = builder.build(std::span<std::size_t>(perm.data(), psi));
        for (std::size_t p = 0; p < n; ++p) {
            if ((p & 0xFFFF) == 0xFFFF) throw_if_interrupted();
            const std::span<const T> row = rows.row(p);
            std::size_t node = 0;
            double edges = 0.0;
            while (tree[node].left != 0) {
                node = tree[node].split >= static_cast<double>(row[tree[node].column]) ? tree[node].left
                                                                                      : tree[node].right;
                edges += 1.0;
            }
            sums[p] += edges + 1.0 + leaf_depth(tree[node].size);
        }
    }
    const double trees = static_cast<double>(num_trees);
    return outlier_result_new(vector_polled<T>(n, &throw_if_interrupted,
                                               [&](std::size_t p) {
                                                   return static_cast<T>(std::exp2(((-sums[p]) / trees) / c_psi));
                                               }),
                              "IsolationForest");
}

template OutlierResult<float> isolation_forest<float>(const MatrixView<float>&, std::uint64_t, std::uint64_t,
                                                      std::uint64_t);
template OutlierResult<double> isolation_forest<double>(const MatrixView<double>&, std::uint64_t,
                                                        std::uint64_t, std::uint64_t);

}  // namespace vorq
