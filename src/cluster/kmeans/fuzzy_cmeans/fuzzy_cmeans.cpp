#include "cluster/kmeans/fuzzy_cmeans/fuzzy_cmeans.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "cluster/kmeans/driver/driver.hpp"
#include "cluster/kmeans/lloyd/initial.hpp"
#include "cluster/kmeans/util.hpp"
#include "cluster/kmeans/point_passes.hpp"
#include "core/finite.hpp"
#include "core/interrupt.hpp"
#include "core/parallel.hpp"
#include "math/scaling.hpp"

namespace vorq {
namespace {

// Points per interrupt poll in the membership pass: each costs k * k powers.
constexpr std::size_t kPollPoints = 16;

template <class T>
struct FuzzyPolicy {
    static constexpr LoopPlan plan{.order = LoopOrder::update_first,
                                   .update = CentreUpdate::own,
                                   .step = StepKind::own,
                                   .polls = {.started = Poll::signals, .head = Poll::signals},
                                   .reports_cost = true,
                                   .opening_pass_counts = false,
                                   .shift_test = false};

    KMeansWorkerInput<T>& input;
    T m;
    T e;  // 1 / (m - 1), the power of the distance ratios
    bool e_is_one;
    std::optional<ContiguousMatrix<T>> rows{};
    Matrix<T> u{};        // memberships, n x k
    Matrix<T> weights{};  // u^m: the weight of the next centre update, the objective's factor
    Matrix<T> terms{};    // u^m * squared distance, added in point order after the pass
    std::vector<row_sum_t<T>> totals{};
    int data_unit = 0;  // unit_exponent of the data's largest magnitude

    FuzzyPolicy(KMeansWorkerInput<T>& in, T fuzziness)
        : input(in), m(fuzziness), e(T(1) / (fuzziness - T(1))), e_is_one(e == T(1)) {}

    // sums[j] = the sum over l ascending of pow(ratio(j, l), e), ratio(j, l)
    // being delta[j] / delta[l]. The sums advance side by side, l in the
    // outer loop, each still adding its terms in l order. pow is skipped
    // where that cannot change a bit: pow(1, y) is 1 for every y, and
    // pow(r, 1) is r exactly, since r is representable and pow errs by less
    // than one unit in the last place. So m = 2 (e = 1) costs no power here,
    // and a distance's ratio to itself never does.
    template <class Ratio>
    void ratio_sums(Ratio ratio, T* sums, std::size_t k) const {
        std::fill(sums, sums + k, T(0));
        if (e_is_one) {
            for (std::size_t l = 0; l < k; ++l)
                for (std::size_t j = 0; j < k; ++j) sums[j] = sums[j] + ratio(j, l);
            return;
        }
        for (std::size_t l = 0; l < k; ++l)
            for (std::size_t j = 0; j < k; ++j) {
                const T r = ratio(j, l);
                sums[j] = sums[j] + (r == T(1) ? r : std::pow(r, e));
            }
    }

    // The memberships u = 1 / sums of a point on no centre, their weights
    // u^m and the objective terms u^m delta; returns its label, the first
    // centre of largest membership.
    std::size_t memberships(const T* sums, const T* delta, T* ui, T* wi, T* ti, std::size_t k) const {
        std::size_t label = 0;
        T best = T(0);
        for (std::size_t j = 0; j < k; ++j) {
            ui[j] = T(1) / sums[j];
            if (ui[j] > best) {
                best = ui[j];
                label = j;
            }
            wi[j] = std::pow(ui[j], m);
            ti[j] = wi[j] * delta[j];
        }
        return label;
    }

    // memberships for a point whose squared distance to some centre passed
    // the largest number (delta[j] = +inf), where the plain ratios would
    // form inf / inf. Those distances are measured again in units of their
    // own, so every ratio is the exact one rounded once (+inf or 0 only
    // where that lies past the range): the point's membership of a centre
    // beyond the range is 0 wherever another lies within it (the limit of
    // 1 / inf), and the ratios among the others keep their bits. The
    // objective terms of those centres are formed in their units too (0 for
    // a membership of 0).
    [[gnu::noinline]] std::size_t far_memberships(const T* centres, const T* xi, std::size_t d, const T* delta,
                                ScaledValue<T>* scaled, T* sums, T* ui, T* wi, T* ti, std::size_t k) const {
        for (std::size_t j = 0; j < k; ++j)
            scaled[j] = delta[j] <= std::numeric_limits<T>::max() ? ScaledValue<T>{delta[j], 0}
                                                                  : row_sq_distance_scaled(centres + j * d, xi, d);
        ratio_sums(
            [scaled](std::size_t j, std::size_t l) {
                return quotient_times_power_of_two(scaled[j].value, scaled[l].value,
                                                   scaled[j].exponent - scaled[l].exponent);
            },
            sums, k);
        const std::size_t label = memberships(sums, delta, ui, wi, ti, k);
        for (std::size_t j = 0; j < k; ++j)
            if (!(delta[j] <= std::numeric_limits<T>::max())) ti[j] = times_power_of_two(wi[j] * scaled[j].value, scaled[j].exponent);
        return label;
    }

    void start(KMeansState<T>& s) {
        lloyd_initial_assignment(input.init, input.data, s);
        const std::size_t n = input.data.n_rows, k = input.k;
        // Every n x k pass here polls by blocks: the first iteration's polls
        // come after them.
        u = zeroed_matrix_polled<T>(n, k);
        // pow(1, m) = 1 and pow(0, m) = 0 for m > 1: the one-hot rows are their own weights.
        weights = zeroed_matrix_polled<T>(n, k);
        for_polled_blocks(n, std::size_t{1} << 16, &throw_if_interrupted, [&](std::size_t begin, std::size_t end) {
            for (std::size_t i = begin; i < end; ++i) {
                u.values[i * k + s.labels[i]] = T(1);
                weights.values[i * k + s.labels[i]] = T(1);
            }
        });
        terms = zeroed_matrix_polled<T>(n, k);
        rows.emplace(to_contiguous_rows(input.data));
        // One scan at the speed of reading memory (the rows are finite).
        Result<T> largest = largest_magnitude(rows->view());
        if (!largest) throw Interrupted{};
        data_unit = std::max(0, unit_exponent(largest.value()));
        s.cost = T(0);
    }

    // Whether a squared distance of some row to some centre can pass the
    // largest number: every |c - x| lies below 2^(u + 2), u the larger of
    // the data's and the centres' unit exponents, so every delta below
    // d 4^(u + 2), which with a factor 2 to spare for the rounding of its
    // sum must reach 2^max_exponent before any delta can be +inf.
    bool may_overflow(const Matrix<T>& centres) const {
        const int u = std::max(data_unit, largest_unit_exponent(centres.values));
        return 2 * (u + 2) + log2_above(centres.n_cols) + 1 >= std::numeric_limits<T>::max_exponent;
    }

    // Every centre with a non-zero weight total becomes its weighted mean;
    // the others keep their place.
    T update_centres(KMeansState<T>& s, bool) {
        const std::size_t k = input.k;
        const T* w = weights.values.data();
        weighted_centre_sums(
            rows->view(),
            [&](std::size_t i, std::size_t j, T& out) {
                out = w[i * k + j];
                return out != T(0);
            },
            s.sums, totals);
        const std::size_t d = s.centres.n_cols;
        for (std::size_t j = 0; j < k; ++j) {
            if (totals[j] == row_sum_t<T>(0)) continue;
            mean_from_sum(s.sums.values.data() + j * d, totals[j], s.centres.values.data() + j * d, d);
        }
        return T(0);
    }

    // The membership pass against the centres just computed; returns the
    // number of labels it changed.
    std::uint64_t step(KMeansState<T>& s) {
        const std::size_t n = input.data.n_rows, k = input.k, d = s.centres.n_cols;
        if (n == 0) {
            s.cost = T(0);
            return 0;
        }
        const MatrixView<T> x = rows->view();
        const std::span<std::uint64_t> labels(s.labels);
        // Checked only where a distance can pass the range: elsewhere the
        // pass is the plain one, without a test per distance.
        auto pass = [&]<bool Checked>(std::size_t first, std::span<std::uint64_t> chunk) {
            std::vector<T> delta(k), sums(k);
            std::vector<ScaledValue<T>> scaled(Checked ? k : 0);
            std::uint64_t moved = 0;
            for (std::size_t p = 0; p < chunk.size(); ++p) {
                if (p % kPollPoints == 0) throw_if_interrupted();
                const std::size_t i = first + p;
                const T* xi = x.ptr + static_cast<std::ptrdiff_t>(i) * x.row_stride;
                T* ui = u.values.data() + i * k;
                T* wi = weights.values.data() + i * k;
                T* ti = terms.values.data() + i * k;
                std::size_t zero = k;  // the last centre at distance zero
                bool far = false;      // a distance past the largest number
                for (std::size_t j = 0; j < k; ++j) {
                    delta[j] = row_sq_distance(s.centres.values.data() + j * d, xi, d);
                    if (delta[j] == T(0)) zero = j;
                    if constexpr (Checked) far = far || delta[j] > std::numeric_limits<T>::max();
                }
                std::size_t label = 0;
                if (zero < k) {
                    for (std::size_t j = 0; j < k; ++j) ui[j] = wi[j] = ti[j] = T(0);
                    ui[zero] = wi[zero] = T(1);
                    label = zero;
                } else if (far) [[unlikely]] {
                    label = far_memberships(s.centres.values.data(), xi, d, delta.data(), scaled.data(), sums.data(),
                                            ui, wi, ti, k);
                } else {
                    const T* dj = delta.data();
                    ratio_sums([dj](std::size_t j, std::size_t l) { return dj[j] / dj[l]; }, sums.data(), k);
                    label = memberships(sums.data(), dj, ui, wi, ti, k);
                }
                if (label != chunk[p]) {
                    chunk[p] = label;
                    ++moved;
                }
            }
            return moved;
        };
        const std::uint64_t changed =
            may_overflow(s.centres)
                ? for_point_chunks(labels, k * (k + d), [&](std::size_t first, std::span<std::uint64_t> chunk) {
                      return pass.template operator()<true>(first, chunk);
                  })
                : for_point_chunks(labels, k * (k + d), [&](std::size_t first, std::span<std::uint64_t> chunk) {
                      return pass.template operator()<false>(first, chunk);
                  });
        T objective = T(0);
        for_polled_blocks(terms.values.size(), std::size_t{1} << 18, &throw_if_interrupted,
                          [&](std::size_t begin, std::size_t end) {
                              for (std::size_t e = begin; e < end; ++e) objective = objective + terms.values[e];
                          });
        s.cost = objective;
        return changed;
    }
};

}  // namespace

template <class T>
Result<FuzzyCMeansResult<T>> fuzzy_cmeans(KMeansWorkerInput<T>& input, T m) {
    VORQ_ASSERT(m > T(1), "fuzziness exponent must be > 1");
    FuzzyPolicy<T> policy(input, m);
    Result<KMeansResult<T>> hard = run_kmeans_loop(input, policy);
    if (!hard) return error_text(std::move(hard).error());
    return FuzzyCMeansResult<T>{std::move(hard).value(), std::move(policy.u)};
}

template Result<FuzzyCMeansResult<float>> fuzzy_cmeans<float>(KMeansWorkerInput<float>&, float);
template Result<FuzzyCMeansResult<double>> fuzzy_cmeans<double>(KMeansWorkerInput<double>&, double);

}  // namespace vorq
