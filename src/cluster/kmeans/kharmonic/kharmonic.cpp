#include "cluster/kmeans/kharmonic/kharmonic.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <vector>

#include "cluster/kmeans/driver/driver.hpp"
#include "cluster/kmeans/init/init.hpp"
#include "cluster/kmeans/util.hpp"
#include "cluster/kmeans/point_passes.hpp"
#include "core/interrupt.hpp"
#include "core/parallel.hpp"
#include "math/scaling.hpp"

namespace vorq {
namespace {

// Points per interrupt poll: each costs k distances and up to 2k powers.
constexpr std::size_t kPollPoints = 256;

// The powers D^-p and D^-(p + 2) leave the element type's range within
// ordinary magnitudes (float32 data near 1e5 or 1e-6), but every quantity
// the method uses is a ratio of them: the memberships divide by the point's
// own sums, the centres by their total weight. So each point's distances
// are taken relative to the power of two of its nearest positive distance
// before the powers (an exact scaling, which puts the dominant terms near 1),
// and what differs between points (the weights, the objective) is carried
// by powers of two of the points' reference exponents, taken relative to
// the data's largest (or, for the weights where p < 2, smallest) one.
// Scaling the data by 2^k then shifts every exponent by k and leaves all
// memberships and weights bit for bit as they were.
template <class T>
struct KHarmonicPolicy {
    static constexpr LoopPlan plan{.order = LoopOrder::assign_first,
                                   .update = CentreUpdate::own,
                                   .step = StepKind::own,
                                   .polls = {.seeded = Poll::signals, .head = Poll::signals},
                                   .reports_cost = true,
                                   .shift_test = false};
    // The reference exponent of a point without a positive finite distance
    // (every centre on it, or every distance +inf or NaN): its powers are
    // taken of the distances as they are, and its weight is 0.
    static constexpr int kNoReference = std::numeric_limits<int>::min();

    KMeansWorkerInput<T>& input;
    T p;
    T minus_p;
    T minus_p2;  // -(p + 2), the sum rounded before the negation
    std::optional<ContiguousMatrix<T>> rows{};
    Matrix<T> dist{};    // D, n x k: the Euclidean distances of the last measurement
    Matrix<T> pulls{};   // (D / 2^e)^-p where D > 0 (else 0); then the memberships of the update
    std::vector<T> own{};      // per point: k / (sum over centres of (D / 2^e)^-p), +inf terms for D = 0
    std::vector<int> level{};  // per point: e, the exponent of its nearest positive distance
    int top = 0;               // the largest e over the points that have one
    int bottom = 0;            // the smallest
    std::vector<T> weight{};   // per point, for the update
    std::vector<row_sum_t<T>> totals{};
    T previous = std::numeric_limits<T>::infinity();

    KHarmonicPolicy(KMeansWorkerInput<T>& in, T exponent)
        : input(in), p(exponent), minus_p(-exponent), minus_p2(-(exponent + T(2))) {}

    // x * 2^(power * e), with x >= 0 or NaN: a power of two whose exponent
    // need not be an integer. The exponent power * e is split exactly (the
    // product's rounding error by a fused multiply-add) into an integer,
    // applied by times_power_of_two, and a fraction near [0, 1), raised by
    // pow: the result is rounded once where it falls below the normal range,
    // and a shift of e by an amount that makes power * shift an integer
    // moves it by exactly that power of two.
    static T times_two_to_product(T x, int e, T power) {
        constexpr T kFar = T(1 << 20);  // beyond every exponent of the type
        const T te = static_cast<T>(e);
        const T y = power * te;
        if (x == T(0) || y == T(0)) return x;
        if (!(y < kFar)) return x * std::numeric_limits<T>::infinity();
        if (!(y > -kFar)) return x * T(0);
        const T err = std::fma(power, te, -y);
        const T whole = std::floor(y);
        return times_power_of_two(x * std::pow(T(2), (y - whole) + err), static_cast<std::int64_t>(whole));
    }

    // 2^(power * (e - reference)) for e = bottom .. top, by e - bottom: the
    // factors that carry the points' values from their own references to
    // one (the table holds a value per exponent, not per point).
    std::vector<T> factors(int reference, T power) const {
        std::vector<T> out(static_cast<std::size_t>(top - bottom) + 1);
        for (int e = bottom; e <= top; ++e)
            out[static_cast<std::size_t>(e - bottom)] = times_two_to_product(T(1), e - reference, power);
        return out;
    }

    T carried(T x, std::size_t i, const std::vector<T>& table) const {
        if (level[i] == kNoReference) return x;
        return x * table[static_cast<std::size_t>(level[i] - bottom)];
    }

    // The scaling of a point's distances into the unit 2^e of its nearest
    // positive one (exact for every distance at least that one); a point
    // without a reference keeps its distances as they are.
    static PowerOfTwo<T> to_unit(int e) { return PowerOfTwo<T>(e == kNoReference ? 0 : -std::int64_t{e}); }

    void seed(KMeansState<T>& s) { init_centers(input.init, input.data, s.centres, input.k); }

    void start(KMeansState<T>& s) {
        const std::size_t n = input.data.n_rows, k = input.k;
        rows.emplace(to_contiguous_rows(input.data));
        // Filled in polled blocks: they come before the first polled pass.
        dist = zeroed_matrix_polled<T>(n, k);
        pulls = zeroed_matrix_polled<T>(n, k);
        own = zeroed_vector_polled<T>(n, &throw_if_interrupted);
        level = filled_vector_polled<int>(n, kNoReference, &throw_if_interrupted);
        weight = zeroed_vector_polled<T>(n, &throw_if_interrupted);
        s.cost = std::numeric_limits<T>::infinity();  // what max_iter = 0 reports
    }

    // Distances, labels and the objective of the current centres; 0 (stop)
    // when the objective moved by less than tol.
    std::uint64_t step(KMeansState<T>& s) {
        const std::size_t k = input.k, d = s.centres.n_cols;
        const MatrixView<T> x = rows->view();
        const std::span<std::uint64_t> labels(s.labels);
        const T inf = std::numeric_limits<T>::infinity();
        const T kk = static_cast<T>(k);
        for_point_chunks(labels, k * (d + 1), [&](std::size_t first, std::span<std::uint64_t> chunk) {
            for (std::size_t q = 0; q < chunk.size(); ++q) {
                if (q % kPollPoints == 0) throw_if_interrupted();
                const std::size_t i = first + q;
                const T* xi = x.ptr + static_cast<std::ptrdiff_t>(i) * x.row_stride;
                T* di = dist.values.data() + i * k;
                T* ai = pulls.values.data() + i * k;
                std::size_t label = 0;
                T nearest = inf;
                for (std::size_t j = 0; j < k; ++j) {
                    di[j] = std::sqrt(row_sq_distance(s.centres.values.data() + j * d, xi, d));
                    if (di[j] > T(0) && di[j] < nearest) nearest = di[j];
                    if (di[label] > di[j]) label = j;
                }
                const int e = nearest < inf ? unit_exponent(nearest) : kNoReference;
                const PowerOfTwo<T> unit = to_unit(e);
                T sum = T(0);
                for (std::size_t j = 0; j < k; ++j) {
                    if (di[j] > T(0)) {
                        ai[j] = std::pow(unit(di[j]), minus_p);
                        sum = sum + ai[j];
                    } else {
                        ai[j] = T(0);
                        sum = sum + inf;
                    }
                }
                level[i] = e;
                own[i] = kk / sum;
                chunk[q] = label;
            }
            return std::uint64_t{0};
        });
        bool any = false;
        for (const int e : level) {
            if (e == kNoReference) continue;
            top = any ? std::max(top, e) : e;
            bottom = any ? std::min(bottom, e) : e;
            any = true;
        }
        if (!any) top = bottom = 0;
        // J = 2^(p top) * sum over points of own * 2^(p (e - top)), every
        // factor of the sum at most 1.
        const std::vector<T> to_top = factors(top, p);
        T objective = T(0);
        for (std::size_t i = 0; i < own.size(); ++i) objective = objective + carried(own[i], i, to_top);
        objective = times_two_to_product(objective, top, p);
        if (tol_stops(objective)) {
            s.cost = objective == T(0) ? previous : objective;
            return 0;
        }
        s.cost = objective;
        previous = objective;
        return 1;
    }

    bool tol_stops(T objective) const { return input.tol > std::abs(previous - objective); }

    // Memberships and weights of every point, then every centre moves to the
    // mean of the points weighted by membership times weight (a centre
    // without positive total keeps the plain sum). A weight has the unit
    // D^(p - 2); it is carried relative to the reference that keeps every
    // factor at most 1.
    T update_centres(KMeansState<T>& s, bool) {
        const std::size_t k = input.k, d = s.centres.n_cols;
        const std::span<std::uint64_t> points(s.labels);  // only their number and split are used
        const T p2 = p - T(2);
        const std::vector<T> to_reference = factors(p2 < T(0) ? bottom : top, p2);
        for_point_chunks(points, 2 * k, [&](std::size_t first, std::span<std::uint64_t> chunk) {
            for (std::size_t i = first; i < first + chunk.size(); ++i) {
                if ((i - first) % kPollPoints == 0) throw_if_interrupted();
                const T* di = dist.values.data() + i * k;
                T* qi = pulls.values.data() + i * k;
                const PowerOfTwo<T> unit = to_unit(level[i]);
                T s1 = T(0), s2 = T(0);
                for (std::size_t j = 0; j < k; ++j) s1 = s1 + qi[j];
                for (std::size_t j = 0; j < k; ++j) {
                    if (di[j] > T(0)) {
                        qi[j] = std::pow(unit(di[j]), minus_p2);
                        s2 = s2 + qi[j];
                    } else {
                        qi[j] = T(0);
                    }
                }
                const T s11 = s1 * s1;
                weight[i] = s11 > T(0) ? carried(s2 / s11, i, to_reference) : T(0);
                if (s2 > T(0))
                    for (std::size_t j = 0; j < k; ++j) qi[j] = qi[j] / s2;
            }
            return std::uint64_t{0};
        });
        const T* q = pulls.values.data();
        weighted_centre_sums(
            rows->view(),
            [&](std::size_t i, std::size_t j, T& out) {
                const T qij = q[i * k + j];
                if (qij == T(0)) return false;
                out = qij * weight[i];
                return true;
            },
            s.sums, totals);
        for (std::size_t j = 0; j < k; ++j) {
            const row_sum_t<T>* sum = s.sums.values.data() + j * d;
            T* c = s.centres.values.data() + j * d;
            if (totals[j] > row_sum_t<T>(0)) {
                mean_from_sum(sum, totals[j], c, d);
                continue;
            }
            // No positive weight: the centre is the sum itself (the origin
            // where every weight was 0).
            for (std::size_t t = 0; t < d; ++t) c[t] = static_cast<T>(sum[t]);
            if (!input.origin.empty())
                for (std::size_t t = 0; t < d; ++t) c[t] = c[t] + input.origin[t];
        }
        return T(0);
    }
};

}  // namespace

template <class T>
Result<KMeansResult<T>> kharmonic(KMeansWorkerInput<T>& input, T p) {
    VORQ_ASSERT(p > T(0), "assertion failed: p > N::zero()");
    KHarmonicPolicy<T> policy(input, p);
    return run_kmeans_loop(input, policy);
}

template Result<KMeansResult<float>> kharmonic<float>(KMeansWorkerInput<float>&, float);
template Result<KMeansResult<double>> kharmonic<double>(KMeansWorkerInput<double>&, double);

}  // namespace vorq
