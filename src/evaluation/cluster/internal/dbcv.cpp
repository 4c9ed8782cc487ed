// Density-based clustering validation: per valid cluster (not noise, two or
// more members) all-points core distances, mutual reachability, a minimum
// spanning tree by Prim, its sparseness, and the separation from the other
// clusters' internal members.
#include <cfloat>
#include <cmath>
#include <limits>

#include "core/error.hpp"
#include "core/interrupt.hpp"
#include "core/memory.hpp"
#include "evaluation/cluster/internal/internal.hpp"
#include "math/scaling.hpp"

namespace vorq::evaluation {

namespace {
constexpr double kInf = std::numeric_limits<double>::infinity();

struct ClusterDensity {
    const LabelCluster* cluster = nullptr;
    std::vector<double> core;                  // per position
    std::vector<std::size_t> internal;         // point indices
    double sparseness = 0.0;
};

// Core distance from the squared distances of one member to its mates, in
// log space: the mean of (1/dist)^d as exp(log-sum-exp), raised to -1/d.
double log_space_core(const std::vector<double>& squared, double d) {
    double top = -kInf;
    std::size_t c = 0;
    for (const double s : squared) {
        if (!(s > 0.0)) continue;
        top = nan_max(top, -0.5 * d * std::log(s));
        ++c;
    }
    if (c == 0 || top == -kInf) return kInf;
    double sum = 0.0;
    for (const double s : squared)
        if (s > 0.0) sum += std::exp(-0.5 * d * std::log(s) - top);
    const double log_mean = top + std::log(sum) - std::log(static_cast<double>(c));
    return std::exp(-log_mean / d);
}

ClusterDensity analyse(const Rows& rows, const LabelCluster& cl, double d, double e) {
    ClusterDensity out;
    out.cluster = &cl;
    const std::size_t m = cl.size();
    const std::span<const std::size_t> x = cl.members;
    // One m x m buffer: squared distances above the diagonal, (1/dist)^d
    // below it (-1 where the pair coincides or is NaN), then the mutual
    // reachability distances in both halves.
    std::vector<double> mat = zeroed_vector_polled<double>(checked_mul(m, m), &throw_if_interrupted);
    auto at = [&](std::size_t r, std::size_t c) -> double& { return mat[r * m + c]; };
    double smallest = kInf;
    for (std::size_t k = 0; k < m; ++k) {
        throw_if_interrupted();
        const std::span<const double> a = rows.row(x[k]);
        for (std::size_t l = k + 1; l < m; ++l) {
            const double s = squared_distance<double>(a, rows.row(x[l]));
            at(k, l) = s;
            if (s > 0.0 && s < smallest) smallest = s;
        }
    }
    // The powers are taken of the distances times 2^-j, 2^(2j) the even
    // power of two at or below the cluster's smallest positive squared
    // distance (exact): every term is then at most 1 and leaves the range
    // only through the cluster's own spread, never through the data's unit,
    // and the core distances, scaled back by 2^j, are the same for the data
    // times any power of two. (The power -1/d of an unscaled mean would not
    // give that even in range: -1/d is rounded unless d is a power of two.)
    const int j = unit_exponent(smallest) >> 1;  // floor(e / 2); 0 without a positive distance
    const PowerOfTwo<double> to_unit(-2 * j);
    for (std::size_t k = 0; k < m; ++k) {
        throw_if_interrupted();
        for (std::size_t l = k + 1; l < m; ++l) {
            const double s = at(k, l);
            at(l, k) = s > 0.0 ? std::pow(1.0 / std::sqrt(to_unit(s)), d) : -1.0;
        }
    }
    out.core.assign(m, kInf);
    std::vector<double> squared;
    for (std::size_t p = 0; p < m; ++p) {
        throw_if_interrupted();
        double acc = 0.0;
        std::size_t c = 0;
        for (std::size_t q = 0; q < m; ++q) {
            if (q == p) continue;
            const double t = q < p ? at(p, q) : at(q, p);
            if (t < 0.0) continue;
            acc += t;
            ++c;
        }
        if (c == 0) continue;
        if (acc == 0.0 || acc < DBL_MIN || std::isinf(acc)) {
            // At high dimension every term can underflow.
            squared.clear();
            for (std::size_t q = 0; q < m; ++q)
                if (q != p) squared.push_back(to_unit(q < p ? at(q, p) : at(p, q)));
            out.core[p] = times_power_of_two(log_space_core(squared, d), j);
        } else {
            out.core[p] = times_power_of_two(std::pow(acc / static_cast<double>(c), e), j);
        }
    }
    for (std::size_t k = 0; k < m; ++k) {
        throw_if_interrupted();
        at(k, k) = 0.0;
        for (std::size_t l = k + 1; l < m; ++l) {
            const double v = nan_max(nan_max(out.core[k], out.core[l]), std::sqrt(at(k, l)));
            at(k, l) = v;
            at(l, k) = v;
        }
    }

    // Prim over the dense matrix; ties go to the lowest position, and a key
    // of +inf or NaN is never picked.
    std::vector<double> key(m, kInf);
    std::vector<std::size_t> parent(m, m);
    std::vector<std::uint8_t> visited(m, 0);
    key[0] = 0.0;
    for (std::size_t step = 0; step < m; ++step) {
        if ((step & 255) == 0) throw_if_interrupted();
        std::size_t u = m;
        double best = kInf;
        for (std::size_t v = 0; v < m; ++v)
            if (!visited[v] && key[v] < best) {
                best = key[v];
                u = v;
            }
        if (u == m) break;
        visited[u] = 1;
        const double* row = mat.data() + u * m;
        for (std::size_t v = 0; v < m; ++v)
            if (!visited[v] && row[v] < key[v]) {
                key[v] = row[v];
                parent[v] = u;
            }
    }
    std::vector<std::size_t> degree(m, 0);
    for (std::size_t v = 1; v < m; ++v)
        if (parent[v] != m) {
            ++degree[v];
            ++degree[parent[v]];
        }
    double internal_max = 0.0, any_max = 0.0;
    bool has_internal_edge = false;
    for (std::size_t v = 1; v < m; ++v) {
        if (parent[v] == m) continue;
        const double w = at(v, parent[v]);
        any_max = nan_max(any_max, w);
        if (degree[v] >= 2 && degree[parent[v]] >= 2) {
            internal_max = nan_max(internal_max, w);
            has_internal_edge = true;
        }
    }
    out.sparseness = has_internal_edge ? internal_max : any_max;
    for (std::size_t p = 0; p < m; ++p)
        if (m == 2 || degree[p] >= 2) out.internal.push_back(p);
    return out;
}
}  // namespace

double dbcv(const InternalInput& in) {
    const std::size_t n = in.n();
    if (n == 0) return 0.0;
    const Rows& rows = in.rows;
    const LabelGrouping g = group_by_label(in.labels, in.noise_label, NoiseHandling::Merge);
    const double d = static_cast<double>(rows.n_cols);
    const double e = -1.0 / d;
    std::vector<ClusterDensity> valid;
    for (const LabelCluster& cl : g.clusters)
        if (!cl.is_noise && cl.size() >= 2) valid.push_back(analyse(rows, cl, d, e));
    double result = 0.0;
    for (std::size_t i = 0; i < valid.size(); ++i) {
        const ClusterDensity& ci = valid[i];
        double separation = kInf;
        for (const std::size_t p : ci.internal) {
            throw_if_interrupted();
            const std::size_t xp = ci.cluster->members[p];
            for (std::size_t j = 0; j < valid.size(); ++j) {
                if (j == i) continue;
                const ClusterDensity& cj = valid[j];
                for (const std::size_t q : cj.internal) {
                    const double reach = nan_max(nan_max(ci.core[p], cj.core[q]),
                                                 distance(rows, xp, cj.cluster->members[q]));
                    separation = nan_min(separation, reach);
                }
            }
        }
        const double validity = (separation - ci.sparseness) / nan_max(ci.sparseness, separation);
        result += validity * (static_cast<double>(ci.cluster->size()) / static_cast<double>(n));
    }
    return result;
}

}  // namespace vorq::evaluation
