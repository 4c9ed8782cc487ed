// The optimal one-to-one matching of clusters (Hungarian method, shortest
// augmenting paths with potentials; rows and columns 1-based inside, column 0
// the virtual start of every path).
#include <algorithm>
#include <limits>

#include "core/error.hpp"
#include "core/interrupt.hpp"
#include "evaluation/cluster/external/measures.hpp"

namespace vorq::evaluation {

std::vector<std::size_t> match_clusters(const std::vector<double>& cost, std::size_t n, std::size_t m) {
    if (n == 0) return {};
    VORQ_ASSERT(n <= m, "match_clusters needs no more rows than columns");
    constexpr double kInf = std::numeric_limits<double>::infinity();
    const std::size_t k = n > m ? n : m;
    std::vector<double> u(k + 1, 0.0), v(k + 1, 0.0), minv(k + 1);
    std::vector<std::size_t> p(k + 1, 0), way(k + 1, 0);
    std::vector<std::uint8_t> used(k + 1);
    for (std::size_t i = 1; i <= n; ++i) {
        p[0] = i;
        std::fill(minv.begin(), minv.end(), kInf);
        std::fill(used.begin(), used.end(), 0);
        std::size_t j0 = 0;
        do {
            // One step scans every column; a row may take as many steps as
            // there are rows before it.
            throw_if_interrupted();
            used[j0] = 1;
            const std::size_t i0 = p[j0];
            const double* row = cost.data() + (i0 - 1) * m;
            double delta = kInf;
            std::size_t j1 = 0;
            for (std::size_t j = 1; j <= m; ++j) {
                if (used[j]) continue;
                const double cur = row[j - 1] - u[i0] - v[j];
                if (cur < minv[j]) {
                    minv[j] = cur;
                    way[j] = j0;
                }
                if (minv[j] < delta) {
                    delta = minv[j];
                    j1 = j;
                }
            }
            for (std::size_t j = 0; j <= m; ++j) {
                if (used[j]) {
                    u[p[j]] += delta;
                    v[j] -= delta;
                } else {
                    minv[j] -= delta;
                }
            }
            j0 = j1;
        } while (p[j0] != 0);
        do {
            const std::size_t j1 = way[j0];
            p[j0] = p[j1];
            j0 = j1;
        } while (j0 != 0);
    }
    std::vector<std::size_t> assignment(n, 0);
    for (std::size_t j = 1; j <= m; ++j)
        if (p[j] != 0) assignment[p[j] - 1] = j - 1;
    return assignment;
}

}  // namespace vorq::evaluation
