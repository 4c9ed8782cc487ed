// Entropies and mutual information of two labellings, in nats.
#include <algorithm>
#include <cfloat>
#include <cmath>

#include "core/interrupt.hpp"
#include "core/memory.hpp"
#include "evaluation/cluster/external/measures.hpp"

namespace vorq::evaluation {

namespace {
double ln(std::uint64_t x) { return std::log(static_cast<double>(x)); }
double over(double num, double den) { return den == 0.0 ? 0.0 : num / den; }

// lnN - ln x for each row sum, and for each column sum (0 where a sum is 0,
// which no real cluster has).
struct SelfInformation {
    std::vector<double> rows, columns;
};

SelfInformation self_information(const ContingencyTable& t, double ln_n) {
    // One per cluster, as many as the points at worst: zeroed in polled blocks.
    SelfInformation h;
    h.rows = zeroed_vector_polled<double>(t.k1, &throw_if_interrupted);
    h.columns = zeroed_vector_polled<double>(t.k2, &throw_if_interrupted);
    polled_for(t.k1, [&](std::size_t i) { h.rows[i] = ln_n - ln(t.row_sum(i)); });
    polled_for(t.k2, [&](std::size_t j) { h.columns[j] = ln_n - ln(t.column_sum(j)); });
    return h;
}
}  // namespace

double expected_mutual_information(const ContingencyTable& t) {
    const std::uint64_t n = t.total();
    if (n == 0 || n > kMaxExpectedMiPoints) return 0.0;
    const double inv = 1.0 / static_cast<double>(n);
    const double ln_n = ln(n);
    // ln k and ln k! for k = 0..N.
    std::vector<double> log(n + 1, 0.0), lf(n + 1, 0.0);
    for (std::uint64_t k = 2; k <= n; ++k) {
        log[k] = ln(k);
        lf[k] = lf[k - 1] + log[k];
    }
    const SelfInformation h = self_information(t, ln_n);
    double emi = 0.0;
    for (std::size_t i = 0; i < t.k1; ++i) {
        throw_if_interrupted();  // a row costs up to k2 + N terms
        const std::uint64_t a = t.row_sum(i);
        if (a == 0) continue;
        for (std::size_t j = 0; j < t.k2; ++j) {
            const std::uint64_t b = t.column_sum(j);
            if (b == 0) continue;
            const std::uint64_t start = std::max<std::uint64_t>(1, a + b > n ? a + b - n : 0);
            const std::uint64_t end = std::min(a, b);
            if (start > end) continue;
            const double l = (h.columns[j] + h.rows[i]) - ln_n;
            // The hypergeometric probability that the two clusters share
            // `start` points, as a logarithm first.
            double log_p = ((((lf[b] + lf[a]) + lf[n - a]) + lf[n - b]) - lf[n] - lf[start] -
                            lf[a - start] - lf[b - start] - lf[n + start - a - b]);
            double p = std::exp(log_p);
            // A probability below the normal range would make every later
            // term of the recurrence 0: it is carried as its logarithm
            // until it is normal again.
            bool in_logs = !(p >= DBL_MIN);
            emi += (log[start] + l) * (static_cast<double>(start) * inv) * p;
            for (std::uint64_t k = start + 1; k <= end; ++k) {
                const double factor = (static_cast<double>(b - k + 1) * static_cast<double>(a - k + 1)) /
                                      (static_cast<double>(n + k - a - b) * static_cast<double>(k));
                if (in_logs) {
                    log_p += std::log(factor);
                    p = std::exp(log_p);
                    in_logs = !(p >= DBL_MIN);
                } else {
                    p = factor * p;
                }
                emi += (log[k] + l) * (static_cast<double>(k) * inv) * p;
            }
        }
    }
    return emi;
}

EntropyMeasures entropy_measures(const ContingencyTable& t) {
    EntropyMeasures m;
    const std::uint64_t n = t.total();
    if (n == 0) return m;
    const double inv = 1.0 / static_cast<double>(n);
    const double ln_n = ln(n);
    const SelfInformation h = self_information(t, ln_n);

    double h1 = 0.0, h2 = 0.0;
    polled_for(t.k1, [&](std::size_t i) {
        const std::uint64_t a = t.row_sum(i);
        if (a > 0) h1 += (static_cast<double>(a) * inv) * h.rows[i];
    });
    polled_for(t.k2, [&](std::size_t j) {
        const std::uint64_t b = t.column_sum(j);
        if (b > 0) h2 += (static_cast<double>(b) * inv) * h.columns[j];
    });
    double joint = 0.0, mi = 0.0, vi = 0.0;
    t.for_each_cell([&](std::size_t i, std::size_t j, std::uint64_t x) {
        const double ha = h.rows[i], hb = h.columns[j];
        const double p = static_cast<double>(x) * inv;
        const double hc = ln_n - ln(x);
        joint += hc * p;
        mi += ((ha + hb) - hc) * p;
        vi += (((hc - ha) + hc) - hb) * p;
    });
    m.entropy_first = h1;
    m.entropy_second = h2;
    m.entropy_joint = joint;
    m.mutual_information = mi;
    m.variation_of_information = vi;
    m.expected_mutual_information = expected_mutual_information(t);
    m.conditional_entropy_first = joint - h2;
    m.conditional_entropy_second = joint - h1;
    m.upper_bound_mi = std::min(h1, h2);
    const double ln_k = std::log(static_cast<double>(std::max(t.k1, t.k2)));
    m.upper_bound_vi = std::min(ln_n, ln_k + ln_k);
    m.joint_nmi = over(mi, joint);
    m.min_nmi = over(mi, m.upper_bound_mi);
    m.max_nmi = over(mi, std::max(h1, h2));
    m.arithmetic_nmi = over(mi + mi, h2 + h1);
    m.geometric_nmi = over(mi, std::sqrt(h2 * h1));
    m.normalized_vi = over(vi, joint);
    return m;
}

}  // namespace vorq::evaluation
