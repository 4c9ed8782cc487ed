#include "cluster/kmeans/kharmonic/kharmonic.hpp"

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

namespace vorq {
namespace {

// Points per interrupt poll: each costs k distances and up to 2k powers.
constexpr std::size_t kPollPoints = 256;

template <class T>
struct KHarmonicPolicy {
    static constexpr LoopPlan plan{.order = LoopOrder::assign_first,
                                   .update = CentreUpdate::own,
                                   .step = StepKind::own,
                                   .polls = {.seeded = Poll::signals, .head = Poll::signals},
                                   .reports_cost = true,
                                   .shift_test = false};

    KMeansWorkerInput<T>& input;
    T minus_p;
    T minus_p2;  // -(p + 2), the sum rounded before the negation
    std::optional<ContiguousMatrix<T>> rows{};
    Matrix<T> dist{};    // D, n x k: the Euclidean distances of the last measurement
    Matrix<T> pulls{};   // D^-p where D > 0 (else 0); then the memberships of the update
    std::vector<T> inverse{};  // per point: sum over centres of D^-p (+inf for D = 0)
    std::vector<T> weight{};   // per point, for the update
    std::vector<T> totals{};
    T previous = std::numeric_limits<T>::infinity();

    KHarmonicPolicy(KMeansWorkerInput<T>& in, T exponent)
        : input(in), minus_p(-exponent), minus_p2(-(exponent + T(2))) {}

    void seed(KMeansState<T>& s) { init_centers(input.init, input.data, s.centres, input.k); }

    void start(KMeansState<T>& s) {
        const std::size_t n = input.data.n_rows, k = input.k;
        rows.emplace(to_contiguous_rows(input.data));
        dist = Matrix<T>(n, k);
        pulls = Matrix<T>(n, k);
        inverse.assign(n, T(0));
        weight.assign(n, T(0));
        s.cost = std::numeric_limits<T>::infinity();  // what max_iter = 0 reports
    }

    // Distances, labels and the objective of the current centres; 0 (stop)
    // when the objective moved by less than tol.
    std::uint64_t step(KMeansState<T>& s) {
        const std::size_t k = input.k, d = s.centres.n_cols;
        const MatrixView<T> x = rows->view();
        const std::span<std::uint64_t> labels(s.labels);
        const T inf = std::numeric_limits<T>::infinity();
        for_point_chunks(labels, k * (d + 1), [&](std::size_t first, std::span<std::uint64_t> chunk) {
            for (std::size_t q = 0; q < chunk.size(); ++q) {
                if (q % kPollPoints == 0) throw_if_interrupted();
                const std::size_t i = first + q;
                const T* xi = x.ptr + static_cast<std::ptrdiff_t>(i) * x.row_stride;
                T* di = dist.values.data() + i * k;
                T* ai = pulls.values.data() + i * k;
                T sum = T(0);
                std::size_t label = 0;
                for (std::size_t j = 0; j < k; ++j) {
                    di[j] = std::sqrt(row_sq_distance(s.centres.values.data() + j * d, xi, d));
                    if (di[j] > T(0)) {
                        ai[j] = std::pow(di[j], minus_p);
                        sum = sum + ai[j];
                    } else {
                        ai[j] = T(0);
                        sum = sum + inf;
                    }
                    if (di[label] > di[j]) label = j;
                }
                inverse[i] = sum;
                chunk[q] = label;
            }
            return std::uint64_t{0};
        });
        const T kk = static_cast<T>(k);
        T objective = T(0);
        for (const T v : inverse) objective = objective + kk / v;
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
    // without positive total keeps the plain sum).
    T update_centres(KMeansState<T>& s, bool) {
        const std::size_t k = input.k, d = s.centres.n_cols;
        const std::span<std::uint64_t> points(s.labels);  // only their number and split are used
        for_point_chunks(points, 2 * k, [&](std::size_t first, std::span<std::uint64_t> chunk) {
            for (std::size_t i = first; i < first + chunk.size(); ++i) {
                if ((i - first) % kPollPoints == 0) throw_if_interrupted();
                const T* di = dist.values.data() + i * k;
                T* qi = pulls.values.data() + i * k;
                T s1 = T(0), s2 = T(0);
                for (std::size_t j = 0; j < k; ++j) s1 = s1 + qi[j];
                for (std::size_t j = 0; j < k; ++j) {
                    if (di[j] > T(0)) {
                        qi[j] = std::pow(di[j], minus_p2);
                        s2 = s2 + qi[j];
                    } else {
                        qi[j] = T(0);
                    }
                }
                const T s11 = s1 * s1;
                weight[i] = s11 > T(0) ? s2 / s11 : T(0);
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
            s.centres, totals);
        for (std::size_t j = 0; j < k; ++j) {
            if (!(totals[j] > T(0))) continue;
            const T r = T(1) / totals[j];
            T* c = s.centres.values.data() + j * d;
            for (std::size_t t = 0; t < d; ++t) c[t] = c[t] * r;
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
