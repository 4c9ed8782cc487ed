#include "evaluation/cluster/internal/cophenetic.hpp"

#include <cmath>
#include <limits>
#include <string>

#include "core/interrupt.hpp"
#include "math/condensed.hpp"

namespace vorq::evaluation {

namespace {
constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();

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

std::vector<double> cophenetic_distances(const MergeHistory<double>& rows, std::size_t n) {
    if (n <= 1) return {};
    const std::size_t m = rows.size();
    const std::size_t total = n + m;
    std::vector<double> out(condensed_length(n), 0.0);
    // Member lists threaded through the points: joining two costs one link.
    std::vector<std::size_t> first(total, kNone), last(total, kNone), next(n, kNone);
    for (std::size_t i = 0; i < n; ++i) first[i] = last[i] = i;
    for (std::size_t j = 0; j < m; ++j) {
        const MergeRow<double> row = rows[j];
        const std::size_t a = row.idx1, b = row.idx2;
        VORQ_ASSERT(a < total && b < total, "index out of bounds: cluster id past the last row");
        if (first[a] == kNone) {
            first[n + j] = first[b];
            last[n + j] = last[b];
            continue;
        }
        for (std::size_t p = first[a]; p != kNone; p = next[p]) {
            throw_if_interrupted();
            for (std::size_t q = first[b]; q != kNone; q = next[q]) out[condensed_index(p, q)] = row.distance;
        }
        if (first[b] != kNone) {
            next[last[a]] = first[b];
            last[a] = last[b];
        }
        first[n + j] = first[a];
        last[n + j] = last[a];
    }
    return out;
}

double cophenetic_correlation(const std::vector<double>& x, const std::vector<double>& y) {
    VORQ_ASSERT(x.size() == y.size(), "cophenetic vectors differ in length");
    const std::size_t len = x.size();
    if (len == 0) return 1.0;
    constexpr std::size_t kPoll = std::size_t{1} << 20;
    double sx = 0.0, sy = 0.0, sxy = 0.0, sxx = 0.0, syy = 0.0;
    for (std::size_t i = 0; i < len; ++i) {
        if ((i & (kPoll - 1)) == 0) throw_if_interrupted();
        sx += x[i];
        sy += y[i];
        sxy += x[i] * y[i];
        sxx += x[i] * x[i];
        syy += y[i] * y[i];
    }
    const auto nn = static_cast<double>(len);
    const double spread = (nn * sxx - sx * sx) * (nn * syy - sy * sy);
    const double num = nn * sxy - sx * sy;
    if (spread > 0.0 || std::isnan(spread)) return num / std::sqrt(spread);
    return 0.0;
}

}  // namespace vorq::evaluation
