/*
 * Clusters points around k centres while leaving the worst-fitting points out of the averages. The
 * entry point turns alpha into a fixed number of points to keep, then hands a policy object to
 * run_kmeans_loop. A pass labels the points, records their squared distances, sums the cost, flags
 * the nearest ones as inliers and counts what differs from the pass before; the centre update then
 * averages flagged points alone. The two halves meet in the labels of the loop state and the
 * inlier flags of the policy, so the update needs a finished assignment and trim.
 */
#include "cluster/kmeans/tkmeans/tkmeans.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>
#include <optional>
#include <span>
#include <vector>

#include "cluster/kmeans/driver/driver.hpp"
#include "cluster/kmeans/init/init.hpp"
#include "cluster/kmeans/lloyd/nearest.hpp"
#include "cluster/kmeans/point_passes.hpp"
#include "cluster/kmeans/util.hpp"
#include "core/interrupt.hpp"
#include "core/memory.hpp"
#include "core/parallel.hpp"
#include "core/polled_sort.hpp"

namespace vorq {
namespace {

// 2^64 as a float or double, the first value no 64-bit word holds.
template <class F>
constexpr F kTwoTo64 = F(18446744073709551616.0);

// Holds what must survive from one pass to the next. It is an aggregate filled by position, so
// input and kept have to stay the first two members. start must run before step, which indexes the
// arrays sized there, and prepare before step, since assign dereferences nearest without a check.
template <class T>
struct TrimmedPolicy {
    static constexpr LoopPlan plan{.order = LoopOrder::assign_first,
                                   .update = CentreUpdate::own,
                                   .step = StepKind::own,
                                   .polls = {.seeded = Poll::signals, .head = Poll::signals},
                                   .reports_cost = true,
                                   .at_least_one_pass = true};

    KMeansWorkerInput<T>& input;
    std::size_t kept;
    // assign and update_centres step between rows with row_stride but read the values of a row as
    // adjacent, which the caller's strided view does not promise.
    std::optional<ContiguousMatrix<T>> rows{};
    std::optional<NearestCentre<T>> nearest{};
    // Squared distance of point i to its nearest centre, written by assign and read by both the
    // cost sum and the trimming sort.
    std::vector<T> dist{};
    std::vector<std::uint8_t> inlier{}, previous_inlier{};
    std::vector<std::uint64_t> previous_labels{};
    std::vector<std::size_t> order{};  // the trimming sort's index array
    Matrix<T> before{};
    bool first_pass = true;

    void seed(KMeansState<T>& s) { init_centers(input.init, input.data, s.centres, input.k); }

    void start(KMeansState<T>&) {
        const std::size_t n = input.data.n_rows;
        rows.emplace(to_contiguous_rows(input.data));
        // Filled in polled blocks: they come before the first polled pass.
        dist = zeroed_vector_polled<T>(n, &throw_if_interrupted);
        inlier = filled_vector_polled<std::uint8_t>(n, 1, &throw_if_interrupted);
        previous_inlier = zeroed_vector_polled<std::uint8_t>(n, &throw_if_interrupted);
        // All bits set is no index below k, so in the first comparison every label counts as
        // changed.
        previous_labels =
            filled_vector_polled<std::uint64_t>(n, ~std::uint64_t{0}, &throw_if_interrupted);
    }

    // Replaces the searcher of the pass before, so that assign measures against the centres as
    // they now stand.
    void prepare(const KMeansState<T>& s) { nearest.emplace(s.centres); }

    std::uint64_t step(KMeansState<T>& s) {
        assign(s);
        const std::size_t n = dist.size();
        // The blocks add to one plain variable, so they rely on running one after another; point
        // order also fixes the rounding of the sum.
        T cost = T(0);
        for_polled_points(n, [&](std::size_t begin, std::size_t end) {
            for (std::size_t i = begin; i < end; ++i) cost = cost + dist[i];
        });
        s.cost = cost;
        trim();
        // Starting at 1 keeps the first pass from looking like a repeat even when there are no
        // points to compare.
        std::uint64_t changed = first_pass ? 1 : 0;
        first_pass = false;
        // The changes are counted and the step remembered block by block.
        for_polled_points(n, [&](std::size_t begin, std::size_t end) {
            // A point that changes both label and flag counts twice; the total is zero only when
            // both arrays repeat exactly.
            for (std::size_t i = begin; i < end; ++i)
                changed += (s.labels[i] != previous_labels[i]) + (inlier[i] != previous_inlier[i]);
            const auto from = static_cast<std::ptrdiff_t>(begin), to = static_cast<std::ptrdiff_t>(end);
            std::copy(s.labels.begin() + from, s.labels.begin() + to, previous_labels.begin() + from);
            std::copy(inlier.begin() + from, inlier.begin() + to, previous_inlier.begin() + from);
        });
        return changed;
    }

    // Nearest centre and its squared distance of every point, two points at a time.
    void assign(KMeansState<T>& s) {
        const MatrixView<T> x = rows->view();
        const std::span<std::uint64_t> labels(s.labels);
        auto row = [&](std::size_t i) { return x.ptr + static_cast<std::ptrdiff_t>(i) * x.row_stride; };
        const std::size_t work = input.k * (x.n_cols + 1);
        for_point_chunks(labels, work, [&](std::size_t first, std::span<std::uint64_t> chunk) {
            const std::size_t m = chunk.size();
            std::size_t q = 0;
            for (; q + 2 <= m; q += 2) {
                // q is even and so meets every multiple of 512: one poll per 256 pairs, the first
                // at the start of the chunk.
                if (q % 512 == 0) throw_if_interrupted();
                Nearest<T> best[2];
                (*nearest)(row(first + q), row(first + q + 1), best);
                for (std::size_t t = 0; t < 2; ++t) {
                    chunk[q + t] = best[t].index;
                    dist[first + q + t] = best[t].distance;
                }
            }
            // An odd chunk leaves one point over: with 5 points the pairs are 0-1 and 2-3, and
            // point 4 is measured alone.
            if (q < m) {
                const Nearest<T> best = (*nearest)(row(first + q));
                chunk[q] = best.index;
                dist[first + q] = best.distance;
            }
            // No changes are counted here, because the inlier flags that also decide them are set
            // only later, in trim.
            return std::uint64_t{0};
        });
    }

    // The kept nearest points stay inliers: a stable sort by distance, NaN last.
    void trim() {
        const std::size_t n = dist.size();
        auto set_all = [&](std::uint8_t value) {
            for_polled_points(n, [&](std::size_t begin, std::size_t end) {
                std::fill(inlier.begin() + static_cast<std::ptrdiff_t>(begin),
                          inlier.begin() + static_cast<std::ptrdiff_t>(end), value);
            });
        };
        if (kept >= n) {
            set_all(1);
            return;
        }
        // Allocated at the first pass that really trims, then reused.
        if (order.size() != n) order = zeroed_vector_polled<std::size_t>(n, &throw_if_interrupted);
        // The indices are reset to 0..n-1 on each sort; starting from the last pass's order would
        // let old distances decide ties.
        for_polled_points(n, [&](std::size_t begin, std::size_t end) {
            std::iota(order.begin() + static_cast<std::ptrdiff_t>(begin),
                      order.begin() + static_cast<std::ptrdiff_t>(end), begin);
        });
        // NaN values compare as equal to each other and after all numbers, which keeps the
        // ordering valid where a bare less-than would not. With distances 4, NaN, 1, 4 and kept 2
        // the order is 2, 0, 3, 1, so points 2 and 0 stay.
        polled_stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
            const T da = dist[a], db = dist[b];
            if (std::isnan(da)) return false;
            return std::isnan(db) || da < db;
        });
        set_all(0);
        for_polled_points(kept, [&](std::size_t begin, std::size_t end) {
            for (std::size_t r = begin; r < end; ++r) inlier[order[r]] = 1;
        });
    }

    // Every centre becomes the mean of its inliers, the zero vector without
    // any; returns the centre shift when it is tested. Each centre adds its
    // inliers in point order; groups of centres run side by side, each
    // streaming through the points for its own members.
    T update_centres(KMeansState<T>& s, bool with_shift) {
        const std::size_t k = input.k, d = s.centres.n_cols, n = dist.size();
        // The copy must be taken before the groups overwrite the centres, and is skipped when no
        // shift is wanted.
        if (with_shift) before = s.centres;
        const MatrixView<T> x = rows->view();
        const std::size_t groups =
            n * (d + 1) < kSmallPass ? 1 : std::max<std::size_t>(1, std::min(k, pool_size()));
        // Rounded up so that the groups cover all k centres.
        const std::size_t per_group = (k + groups - 1) / groups;
        parallel_for(
            groups,
            [&](std::size_t g) {
                const std::size_t first = g * per_group, last = std::min(k, first + per_group);
                // Rounding up can leave trailing groups empty: k = 5 in 4 groups gives 2 per
                // group, and the last would start at 6.
                if (first >= last) return;
                std::fill(s.sums.values.begin() + first * d, s.sums.values.begin() + last * d, row_sum_t<T>(0));
                std::fill(s.counts.begin() + first, s.counts.begin() + last, std::uint64_t{0});
                for (std::size_t i = 0; i < n; ++i) {
                    if (i % 8192 == 0) throw_if_interrupted();
                    const std::size_t c = s.labels[i];
                    // A group touches only the sums, counts and centres of its own range, so the
                    // groups need no lock.
                    if (!inlier[i] || c < first || c >= last) continue;
                    s.counts[c] += 1;
                    add_row(s.sums.values.data() + c * d, x.ptr + static_cast<std::ptrdiff_t>(i) * x.row_stride, d);
                }
                for (std::size_t c = first; c < last; ++c) {
                    T* centre = s.centres.values.data() + c * d;
                    // Tested before the mean, which divides by the count.
                    if (s.counts[c] == 0) {
                        input.put_at_origin(centre, d);
                        continue;
                    }
                    mean_from_sum(s.sums.values.data() + c * d, s.counts[c], centre, d);
                }
            },
            1);
        return with_shift ? center_shift(s.centres, before) : T(0);
    }
};

}  // namespace

template <class T>
std::size_t tkmeans_kept_count(std::size_t n, float alpha) {
    const float a = alpha < 0.0f ? 0.0f : alpha;  // a NaN stays NaN
    if (a >= 1.0f) {
        const float t = std::floor(a);
        // Converting a float of 2^64 or more to an integer is undefined, so such values, infinity
        // included, saturate first. For alpha = 2.7 and n = 10, two points are trimmed and 8 kept.
        const std::size_t trimmed = t >= kTwoTo64<float> ? std::numeric_limits<std::size_t>::max()
                                                         : static_cast<std::size_t>(t);
        return trimmed > n ? 0 : n - trimmed;
    }
    // A NaN alpha acts as 1, which makes the kept share zero.
    const float f = std::isnan(a) ? 1.0f : std::min(a, 1.0f);
    const T kept = std::floor((T(1) - static_cast<T>(f)) * static_cast<T>(n));
    if (!(kept > T(-1) && kept < kTwoTo64<T>)) return 0;
    // n itself may round up in T: as a float 16777219 becomes 16777220, so alpha = 0 would
    // otherwise keep one point too many.
    return std::min(static_cast<std::size_t>(kept), n);
}

template <class T>
Result<KMeansResult<T>> tkmeans(KMeansWorkerInput<T>& input, float alpha) {
    VORQ_ASSERT(input.k > 0, "assertion failed: k > 0");
    // The policy refers to input rather than owning it, and the kept count stays the same for all
    // passes.
    TrimmedPolicy<T> policy{input, tkmeans_kept_count<T>(input.data.n_rows, alpha)};
    return run_kmeans_loop(input, policy);
}

// The template bodies are defined in this source file, so other sources can link only against the
// types instantiated here.
template std::size_t tkmeans_kept_count<float>(std::size_t, float);
template std::size_t tkmeans_kept_count<double>(std::size_t, float);
template Result<KMeansResult<float>> tkmeans<float>(KMeansWorkerInput<float>&, float);
template Result<KMeansResult<double>> tkmeans<double>(KMeansWorkerInput<double>&, float);

}  // namespace vorq
