// Stochastic outlier selection and its k-nearest-neighbour form.
#include "outlier/sos.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/interrupt.hpp"
#include "core/parallel.hpp"
#include "math/scaling.hpp"
#include "outlier/detectors.hpp"

namespace vorq {
namespace {

// x where it is positive, else 0: distances that decide a list's unit (a
// rounded cosine distance of equal rows, slightly negative, decides none).
double positive_part(double x) { return x > 0.0 ? x : 0.0; }

}  // namespace

std::vector<double> sos_affinities(std::span<const double> d, double perplexity) {
    const double target = perplexity <= 0.0 ? 0.0 : std::log(perplexity);
    const std::size_t m = d.size();
    if (m == 0) return {};
    // The search runs in units of 2^e, e the binade of the largest positive
    // finite distance: where the perplexity cannot be met (duplicates) it
    // ends after a fixed number of halvings or doublings, which in data
    // units could leave the range. Scaling by a power of two is exact, so
    // every product beta * d keeps its bits wherever nothing overflowed.
    std::vector<double> scaled(d.begin(), d.end());
    const int unit = largest_unit_exponent(d, positive_part);
    if (unit != 0) scale_by_power_of_two(scaled.data(), m, -unit, scaled.data());
    d = scaled;
    std::size_t c = 0;
    double s = 0.0;
    for (const double x : d)
        if (x > 0.0 && x < std::numeric_limits<double>::infinity()) {
            ++c;
            s += x;
        }
    // The search starts relative to the positive distances whenever there
    // is one.
    double beta = 1.0;
    if (c >= 2 && s > 0.0) {
        beta = static_cast<double>(c - 1) * (perplexity * (0.5 / s));
    } else if (c == 1) {
        beta = 1.0 / s;
    }
    double lower = -std::numeric_limits<double>::infinity();
    double upper = std::numeric_limits<double>::infinity();
    std::vector<double> p(m);
    for (int eval = 0; eval < 50; ++eval) {
        double z = 0.0;
        for (std::size_t j = 0; j < m; ++j) {
            p[j] = std::exp((-d[j]) * beta);
            z += p[j];
        }
        double h;
        const bool out_of_range = z < std::numeric_limits<double>::min() || z > std::numeric_limits<double>::max();
        const double nearest = out_of_range && beta > 0.0 ? *std::min_element(d.begin(), d.end())
                                                          : std::numeric_limits<double>::quiet_NaN();
        if (std::isfinite(nearest)) {
            // The weights underflowed (1 / z loses its bits or overflows),
            // or overflowed at negative distances (rounding makes cosine
            // distances of equal rows slightly negative), though the
            // distribution is an ordinary one: the weights relative to the
            // nearest candidate, exp(-(d - nearest) beta), are the same
            // values in exact arithmetic, each at most 1, their sum at
            // least 1.
            double zr = 0.0;
            for (std::size_t j = 0; j < m; ++j) {
                p[j] = std::exp((-(d[j] - nearest)) * beta);
                zr += p[j];
            }
            const double r = 1.0 / zr;
            double sum = 0.0;
            for (std::size_t j = 0; j < m; ++j) {
                p[j] = p[j] * r;
                sum = sum + (d[j] - nearest) * p[j];
            }
            h = sum * beta + std::log(zr);
        } else if (z <= 0.0) {
            h = -std::numeric_limits<double>::infinity();
        } else {
            const double r = 1.0 / z;
            double sum = 0.0;
            for (std::size_t j = 0; j < m; ++j) {
                p[j] = p[j] * r;
                sum = sum + d[j] * p[j];
            }
            h = sum * beta + std::log(z);
        }
        const double delta = h - target;
        if (std::abs(delta) < 1e-5) break;
        if (eval == 49) break;
        if (delta > 0.0) {
            lower = beta;
            beta = std::isinf(upper) ? beta + beta : (beta + upper) * 0.5;
        } else {
            upper = beta;
            beta = std::isinf(lower) ? beta * 0.5 : (beta + lower) * 0.5;
        }
    }
    return p;
}

namespace {

// Rows scored per block: their affinity lists are held at once.
constexpr std::size_t kBlock = 256;

struct Binding {
    std::vector<std::uint64_t> ids;
    std::vector<double> affinities;
};

}  // namespace

namespace {

// Each point's binding probabilities over its list, added in log space to
// the accumulators in row order, then the logistic transform of kNN-SOS.
template <class T>
std::vector<T> log_binding_scores(const NeighborhoodTable<T>& lists,
                                  const std::vector<std::vector<double>>& affinities, double scale,
                                  bool positive_sum_only) {
    const std::size_t n = lists.size();
    std::vector<double> acc(n, 1.0);
    // On this thread after the last parallel phase: a stop test every few
    // thousand entries.
    for (std::size_t i = 0; i < n; ++i) {
        const std::vector<double>& a = affinities[i];
        count_work(a.size() + 1);
        if (a.empty() || lists[i].empty()) continue;
        double total = 0.0;
        for (const double x : a)
            if (!positive_sum_only || x > 0.0) total += x;
        if (!(total > 0.0)) continue;
        for (std::size_t e = 0; e < a.size() && e < lists[i].size(); ++e) {
            const double b = a[e] / total;
            if (!(b > 0.0)) break;
            double& x = acc[static_cast<std::size_t>(lists[i][e].index)];
            x = std::log1p(-b) + x;
        }
    }
    std::vector<T> scores(n);
    for (std::size_t j = 0; j < n; ++j) {
        count_work(1);
        const double y = std::exp((-acc[j]) * scale);
        scores[j] = static_cast<T>(1.0 / (y * 99.0 + 1.0));
    }
    return scores;
}

template <IdEstimator E, class T>
std::vector<double> isos_affinities(const OutlierSearch<T>& search, const NeighborList<T>& list,
                                    std::size_t i, std::size_t keff, double perplexity) {
    if (list.empty()) return {};
    std::vector<double> dist;
    dist.reserve(list.size());
    for (const Neighbor<T>& e : list) dist.push_back(static_cast<double>(e.distance));
    const double id = id_estimate<E, T>(search, i, keff + 1);
    if (!std::isfinite(id)) return sos_affinities(dist, perplexity);
    // The distances in the unit of the largest: 1 / dmax of a subnormal
    // dmax would overflow, while the ratios d / dmax are those of 1x (the
    // reciprocal scales by the inverse power, exactly).
    const int unit = largest_unit_exponent(dist, positive_part);
    if (unit != 0) scale_by_power_of_two(dist.data(), dist.size(), -unit, dist.data());
    double dmax = dist[0];
    for (std::size_t j = 1; j < dist.size(); ++j)
        if (!(dmax > dist[j])) dmax = dist[j];
    const double r = 1.0 / dmax;
    const double h = id * 0.5;
    for (double& d : dist) d = std::pow(d * r, h);
    return sos_affinities(dist, perplexity);
}

// The frame of kNN-SOS and ISOS: the kNN lists (the point itself removed,
// cut to min(k, n - 1)) at perplexity k / 3; affinities(lists, keff,
// perplexity) gives every point's affinities over its list.
template <class T, class Affinities>
Result<OutlierResult<T>> knn_binding_outliers(const OutlierSearch<T>& search, std::uint64_t k,
                                              const char* label, bool positive_sum_only,
                                              Affinities&& affinities) {
    const std::size_t n = search.n_points();
    const std::size_t keff = n == 0 ? 0 : static_cast<std::size_t>(std::min<std::uint64_t>(k, n - 1));
    if (keff == 0) return outlier_result_new(std::vector<T>(n, T(0)), label);
    const double perplexity = static_cast<double>(k) / 3.0;
    const double scale = perplexity > 1.0 ? std::log(perplexity) : 0.1;
    auto table = knn_neighborhoods(search, keff + 1, false, keff);
    if (!table) return error_text(std::move(table).error());
    const NeighborhoodTable<T>& lists = table.value();
    auto bindings = affinities(lists, keff, perplexity);
    if (cancel_requested()) return error_text(kInterrupted);
    std::vector<T> scores = log_binding_scores(lists, bindings, scale, positive_sum_only);
    release_elements_polled(kListsPerPoll, bindings);
    release_elements_polled(kListsPerPoll, table.value());
    return outlier_result_new(std::move(scores), label);
}

}  // namespace

template <class T>
Result<OutlierResult<T>> stochastic_outlier_selection(const OutlierSearch<T>& search, double perplexity) {
    const std::size_t n = search.n_points();
    std::vector<double> acc(n, 1.0);
    for (std::size_t start = 0; start < n; start += kBlock) {
        // A block's rows, each a full sort and a search of beta over n - 1
        // candidates: a stopped call skips the rows not yet begun.
        if (std::optional<std::string> stop = check_python_signals()) return error_text(std::move(*stop));
        const std::size_t len = std::min(kBlock, n - start);
        const std::vector<Binding> block = parallel_map(len, [&](std::size_t b) {
            const std::size_t i = start + b;
            Binding out;
            if (cancel_requested()) return out;
            std::vector<double> dist;
            for (const Neighbor<T>& e : search.knn(i, n + 1)) {
                if (static_cast<std::size_t>(e.index) == i) continue;
                if (out.ids.size() == n - 1) break;
                out.ids.push_back(static_cast<std::uint64_t>(e.index));
                dist.push_back(static_cast<double>(e.distance));
            }
            out.affinities = sos_affinities(dist, perplexity);
            return out;
        });
        if (cancel_requested()) return error_text(kInterrupted);
        // Products in row order: the scores do not depend on the thread count.
        for (const Binding& b : block) {
            double total = 0.0;
            for (const double a : b.affinities) total += a;
            if (b.ids.empty() || !(total > 0.0)) continue;
            for (std::size_t e = 0; e < b.ids.size(); ++e) {
                const double a = b.affinities[e];
                if (!(a > 0.0)) continue;
                double& x = acc[static_cast<std::size_t>(b.ids[e])];
                x = (1.0 - a / total) * x;
            }
        }
    }
    std::vector<T> scores(n);
    for (std::size_t j = 0; j < n; ++j) scores[j] = static_cast<T>(acc[j]);
    return outlier_result_new(std::move(scores), "SOS");
}

template <class T>
Result<OutlierResult<T>> knn_sos(const OutlierSearch<T>& search, std::uint64_t k) {
    auto affinities = [](const NeighborhoodTable<T>& lists, std::size_t, double perplexity) {
        return detail::per_point_phase(lists.size(), [&](std::size_t i) {
            std::vector<double> dist;
            dist.reserve(lists[i].size());
            for (const Neighbor<T>& e : lists[i]) dist.push_back(static_cast<double>(e.distance));
            return sos_affinities(dist, perplexity);
        });
    };
    return knn_binding_outliers(search, k, "kNNSOS", true, affinities);
}


template <class T>
Result<OutlierResult<T>> intrinsic_sos(IdEstimator estimator, const OutlierSearch<T>& search,
                                       std::uint64_t k) {
    // Estimates and affinities on the pool (each a pure function of its
    // point); the log sums on this thread in row order.
    auto affinities = [&](const NeighborhoodTable<T>& lists, std::size_t keff, double perplexity) {
        return with_id_estimator(estimator, [&]<IdEstimator E>() {
            return detail::per_point_phase(lists.size(), [&](std::size_t i) {
                return isos_affinities<E, T>(search, lists[i], i, keff, perplexity);
            });
        });
    };
    return knn_binding_outliers(search, k, "ISOS", false, affinities);
}

template Result<OutlierResult<float>> intrinsic_sos(IdEstimator, const OutlierSearch<float>&, std::uint64_t);
template Result<OutlierResult<double>> intrinsic_sos(IdEstimator, const OutlierSearch<double>&, std::uint64_t);
template Result<OutlierResult<float>> stochastic_outlier_selection(const OutlierSearch<float>&, double);
template Result<OutlierResult<double>> stochastic_outlier_selection(const OutlierSearch<double>&, double);
template Result<OutlierResult<float>> knn_sos(const OutlierSearch<float>&, std::uint64_t);
template Result<OutlierResult<double>> knn_sos(const OutlierSearch<double>&, std::uint64_t);

}  // namespace vorq
