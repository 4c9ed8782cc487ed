#include "evaluation/cluster/internal/cophenetic.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include "core/interrupt.hpp"
#include "core/memory.hpp"
#include "evaluation/blocks.hpp"
#include "math/condensed.hpp"
#include "math/scaling.hpp"

namespace vorq::evaluation {

namespace {
// Truncation toward zero; negative and NaN to 0, 2^64 and above to the
// largest word.
std::uint64_t saturating_id(double v) {
    if (!(v > 0.0)) return 0;
    if (v >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(v);
}

std::string id_text(std::uint64_t id) { return std::to_string(id); }
}  // namespace

Result<MergeHistory<double>> read_linkage_matrix(const MatrixView<double>& z) {
    const std::size_t m = z.n_rows;
    MergeHistory<double> h(m);
    if (m == 0) return h;
    if (z.n_cols < 4)
        return error_text("a linkage matrix needs 4 columns (idx1, idx2, distance, size); got " +
                          std::to_string(z.n_cols));
    const std::size_t n = m + 1;
    std::vector<std::uint8_t> used(n + m, 0);
    for (std::size_t j = 0; j < m; ++j) {
        MergeRow<double> row;
        row.idx1 = saturating_id(z.at(j, 0));
        row.idx2 = saturating_id(z.at(j, 1));
        row.distance = z.at(j, 2);
        row.size = saturating_id(z.at(j, 3));
        const std::string where = "linkage row " + std::to_string(j) + ": ";
        for (const std::uint64_t id : {row.idx1, row.idx2}) {
            if (id >= n + j)
                return error_text(where + "cluster id " + id_text(id) +
                                  " is neither a point nor a cluster of an earlier row (ids below " +
                                  std::to_string(n + j) + ")");
        }
        if (row.idx1 == row.idx2)
            return error_text(where + "joins cluster id " + id_text(row.idx1) + " with itself");
        for (const std::uint64_t id : {row.idx1, row.idx2}) {
            if (used[id]) return error_text(where + "cluster id " + id_text(id) + " was merged already");
            used[id] = 1;
        }
        h.push(row);
    }
    return h;
}

namespace {
// A checked linkage is one binary tree. In its leaf order, the pair of
// leaves at positions a < b meets first at the highest (latest) of the
// merges that join neighbouring leaves between a and b; so each point's row
// of the cophenetic vector is one walk outwards from its position.
class CopheneticRows {
public:
    // `height` gives the height of each row (the rows' own, or a copy of
    // them scaled); it must outlive the walk.
    CopheneticRows(const MergeHistory<double>& rows, std::size_t n, std::span<const double> height)
        : n_(n), height_(height) {
        const std::size_t m = rows.size();
        VORQ_ASSERT(m == n - 1, "a linkage of n - 1 rows is read over n points");
        const std::span<const std::uint64_t> left = rows.idx1(), right = rows.idx2();
        order_.reserve(n);
        gap_.reserve(n - 1);
        struct Frame {
            std::size_t node;
            bool right_done;
        };
        std::vector<Frame> stack{{n + m - 1, false}};
        while (!stack.empty()) {
            Frame& f = stack.back();
            if (f.node < n) {
                order_.push_back(f.node);
                stack.pop_back();
                continue;
            }
            const std::size_t r = f.node - n;
            if (!f.right_done) {
                f.right_done = true;
                stack.push_back({static_cast<std::size_t>(left[r]), false});
                continue;
            }
            // The left subtree is out: the next leaf is across row r.
            gap_.push_back(r);
            const std::size_t next = right[r];
            stack.pop_back();
            stack.push_back({next, false});
        }
        VORQ_ASSERT(order_.size() == n && gap_.size() == n - 1, "linkage is not one tree");
        position_.resize(n);
        for (std::size_t k = 0; k < n; ++k) position_[order_[k]] = k;
    }

    // Writes the heights of the pairs (i, j), j < i, to row[j]: sequential
    // reads, and writes inside that row only.
    void fill(std::size_t i, double* row) const {
        const std::size_t p = position_[i];
        std::size_t top = 0;
        for (std::size_t k = p; k-- > 0;) {
            top = std::max(top, gap_[k]);
            const std::size_t j = order_[k];
            if (j < i) row[j] = height_[top];
        }
        top = 0;
        for (std::size_t k = p + 1; k < n_; ++k) {
            top = std::max(top, gap_[k - 1]);
            const std::size_t j = order_[k];
            if (j < i) row[j] = height_[top];
        }
    }

private:
    std::size_t n_;
    std::span<const double> height_;
    std::vector<std::size_t> order_;     // leaf order
    std::vector<std::size_t> gap_;       // gap_[k]: the row joining order_[k], order_[k + 1]
    std::vector<std::size_t> position_;  // position_[order_[k]] = k
};
}  // namespace

std::vector<double> cophenetic_distances(const MergeHistory<double>& rows, std::size_t n) {
    if (n <= 1) return {};
    // Zeroed in polled blocks: n(n-1)/2 zeros are a second of page faults at
    // tens of thousands of points, before the fill's first poll.
    std::vector<double> out = zeroed_vector_polled<double>(condensed_length(n), &throw_if_interrupted);
    if (rows.size() == 0) return out;
    const CopheneticRows tree(rows, n, rows.heights());
    // A row costs n steps.
    polled_for(n - 1, [&](std::size_t r) { tree.fill(r + 1, out.data() + (r + 1) * r / 2); }, n);
    return out;
}

namespace {
// The heights times the power of two that brings the largest finite one to
// [1, 2). Squares and products of heights in data units leave the range
// where the heights do not (a height of 2^500 has no square); relative to
// the largest they stay in it, and the correlation, unchanged by scaling
// either hierarchy, keeps its bits: every sum and product below is then the
// same operation on the same values times a power of two.
std::vector<double> relative_heights(const MergeHistory<double>& rows) {
    const std::span<const double> h = rows.heights();
    std::vector<double> out(h.size());
    scale_by_power_of_two(h.data(), h.size(), -largest_unit_exponent(h), out.data());
    return out;
}
}  // namespace

double cophenetic_correlation(const MergeHistory<double>& first, const MergeHistory<double>& second,
                              std::size_t n) {
    if (n <= 1) return 1.0;
    // The five running sums over the two vectors in condensed order, one row
    // at a time: the same additions in the same order as over the whole
    // vectors, without holding them.
    const std::vector<double> height_x = relative_heights(first), height_y = relative_heights(second);
    const CopheneticRows tree_x(first, n, height_x), tree_y(second, n, height_y);
    std::vector<double> x(n), y(n);
    double sx = 0.0, sy = 0.0, sxy = 0.0, sxx = 0.0, syy = 0.0;
    polled_for(
        n - 1,
        [&](std::size_t r) {
            const std::size_t i = r + 1;
            tree_x.fill(i, x.data());
            tree_y.fill(i, y.data());
            for (std::size_t j = 0; j < i; ++j) {
                sx += x[j];
                sy += y[j];
                sxy += x[j] * y[j];
                sxx += x[j] * x[j];
                syy += y[j] * y[j];
            }
        },
        3 * n);
    const auto nn = static_cast<double>(condensed_length(n));
    const double a = nn * sxx - sx * sx;
    const double b = nn * syy - sy * sy;
    const double num = nn * sxy - sx * sy;
    // a and b are differences of squares, small where most heights nearly
    // agree, and their product can then leave the range where neither
    // does. Each factor is taken times an even power of two before the
    // product and the root is scaled back by half of it: where the plain
    // product is a normal number that changes no bit.
    double spread = a * b;
    int half = 0;
    if (std::isfinite(a) && std::isfinite(b) && a != 0.0 && b != 0.0) {
        const int ea = unit_exponent(a) & ~1, eb = unit_exponent(b) & ~1;
        spread = times_power_of_two(a, -ea) * times_power_of_two(b, -eb);
        half = (ea + eb) / 2;
    }
    if (spread > 0.0 || std::isnan(spread)) return num / times_power_of_two(std::sqrt(spread), half);
    return 0.0;
}

}  // namespace vorq::evaluation
