#include "cluster/kmeans/lloyd_blas/lloyd_blas.hpp"

#include <cblas.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <iterator>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "cluster/kmeans/driver/driver.hpp"
#include "cluster/kmeans/init/init.hpp"
#include "cluster/kmeans/lloyd/nearest.hpp"
#include "cluster/kmeans/util.hpp"
#include "cluster/reference_point.hpp"
#include "core/blas_exit.hpp"
#include "core/blocks.hpp"
#include "core/interrupt.hpp"
#include "core/memory.hpp"
#include "core/parallel.hpp"
#include "core/simd.hpp"

namespace vorq {
namespace {

// Points per task of the nearest-centre scan.
constexpr std::size_t kScanBlock = 1024;

template <class T>
T dot_self(const T* x, std::size_t d) {
    if (d >= 32 && d <= static_cast<std::size_t>(INT_MAX)) {
        const blasint n = static_cast<blasint>(d);
        const BlasSection blas;
        if constexpr (sizeof(T) == 4)
            return cblas_sdot(n, x, 1, x, 1);
        else
            return cblas_ddot(n, x, 1, x, 1);
    }
    T s = T(0);
    for (std::size_t t = 0; t < d; ++t) s = s + x[t] * x[t];
    return s;
}

bool fits_blas(std::size_t v) { return v >= 1 && v <= static_cast<std::size_t>(INT_MAX); }

// Multiply-adds of one product call between two stop tests (a few ms), and
// its fewest rows.
constexpr std::size_t kProductWork = std::size_t{1} << 20;
constexpr std::size_t kProductRowsMin = 1024;

// P = X * C^T (n x k, row-major). One product call for the whole matrix, run
// on the worker thread while no pool loop runs. The OpenMP build of OpenBLAS
// that we link runs it on the pool's own threads, so the scan that follows
// starts on threads that are free; a pthread build's threads would keep
// polling after the call returns and take cores from the scan.
template <class T>
void product(const T* x, std::size_t n, const Matrix<T>& c, T* p) {
    const std::size_t k = c.n_rows, d = c.n_cols;
    const bool tiny = n < 8 && k < 8 && d < 8;
    // Blocks of rows with a stop test between them: one call over millions
    // of rows is seconds without one. Every entry of P is the same dot
    // product in whichever block its row lies.
    const std::size_t rows = std::max<std::size_t>(kProductRowsMin, kProductWork / std::max<std::size_t>(k * d, 1));
    if (!tiny && n > rows) {
        for_polled_blocks(n, rows, &throw_if_interrupted,
                          [&](std::size_t begin, std::size_t end) { product(x + begin * d, end - begin, c, p + begin * k); });
        return;
    }
    if (!tiny && fits_blas(n) && fits_blas(k) && fits_blas(d)) {
        const blasint bn = static_cast<blasint>(n), bk = static_cast<blasint>(k),
                      bd = static_cast<blasint>(d);
        const BlasSection blas;
        if constexpr (sizeof(T) == 4)
            cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, bn, bk, bd, 1.0f, x, bd,
                        c.values.data(), bd, 0.0f, p, bk);
        else
            cblas_dgemm(CblasRowMajor, CblasNoTrans, CblasTrans, bn, bk, bd, 1.0, x, bd,
                        c.values.data(), bd, 0.0, p, bk);
        return;
    }
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < k; ++j) {
            const T* a = x + i * d;
            const T* b = c.values.data() + j * d;
            T s = T(0);
            for (std::size_t t = 0; t < d; ++t) s = s + a[t] * b[t];
            p[i * k + j] = s;
        }
}

// Fills w[j] = (cn[j] + xi) - 2 row[j] and returns the index a strict scan
// from entry 0 stops at: entry 0 when it is NaN, else the first entry equal
// to the smallest non-NaN value. The minimum runs in four independent
// registers (one running minimum is a single long dependency chain, and the
// compiler may not reorder a floating-point minimum by itself); the order
// cannot change the index found, since NaNs never win a comparison and the
// search treats -0 and +0 alike.
template <class T>
std::size_t nearest_in_row(const T* row, const T* cn, T xi, T* w, std::size_t k) {
    using S = simd::Sse<T>;
    constexpr std::size_t L = S::L, R = 4 * S::L;
    const T w0 = (cn[0] + xi) - T(2) * row[0];
    if (w0 != w0) {
        for (std::size_t j = 0; j < k; ++j) w[j] = (cn[j] + xi) - T(2) * row[j];
        return 0;
    }
    const typename S::V x = S::set1(xi), two = S::set1(T(2));
    auto entries = [&](std::size_t j) {
        const typename S::V v = S::sub(S::add(S::load(cn + j), x), S::mul(two, S::load(row + j)));
        S::store(w + j, v);
        return v;
    };
    typename S::V a0 = S::set1(w0), a1 = a0, a2 = a0, a3 = a0;
    std::size_t j = 0;
    for (; j + R <= k; j += R) {
        a0 = S::min(entries(j), a0);
        a1 = S::min(entries(j + L), a1);
        a2 = S::min(entries(j + 2 * L), a2);
        a3 = S::min(entries(j + 3 * L), a3);
    }
    for (; j + L <= k; j += L) a0 = S::min(entries(j), a0);
    alignas(16) T lanes[R];
    S::store(lanes, a0);
    S::store(lanes + L, a1);
    S::store(lanes + 2 * L, a2);
    S::store(lanes + 3 * L, a3);
    T m = w0;
    for (std::size_t l = 0; l < R; ++l) m = lanes[l] < m ? lanes[l] : m;
    for (; j < k; ++j) {
        const T v = (cn[j] + xi) - T(2) * row[j];
        w[j] = v;
        m = v < m ? v : m;
    }
    // Whole registers first: entries are compared one by one only in the
    // register known to hold the minimum.
    const typename S::V mv = S::set1(m);
    j = 0;
    while (j + L <= k && !S::any_equal(S::load(w + j), mv)) j += L;
    while (!(w[j] == m)) ++j;
    return j;
}

// Rows per Ctrl-C count of the passes over all the data.
constexpr std::size_t kRowsPerCount = 1024;

// L/16, L the largest number: the most |x|^2 or |c|^2 may be for the
// product form (measure_out_of_range_rows).
template <class T>
constexpr T kNearLargest = std::numeric_limits<T>::max() / T(16);

// The distances |x|^2 - 2 x.c + |c|^2 are formed on the points and centres
// less their reference point m (reference_point, for products). About
// the origin, |x|^2 and |c|^2 grow with the data's offset while their
// difference is of the order of the squared spread, so the digits that
// decide a label cancel (a float64 run at 1e8 or a float32 run at 3,000
// labels half its points unlike the direct distances). Moved to m, the
// terms are of the order of the spread and the moves exact where the offset
// is larger than the spread, so the labels are those of the direct
// distances of the stored rows at any offset. The centres themselves stay
// the means of the rows as handed in. Float32 rows away from the origin
// arrive less their reference point for sums already (run_from_reference,
// which keeps the centres' rounding in units of the spread), and are taken
// as they come, so that every row is moved once. A far value (a fill value
// among rows at an offset) decides neither m nor its grid, nor do blocks of
// them, however many: its column's m is the mean of the other rows, and the
// rows m is not a mean of are measured directly (far_rows).
//
// The cost: one pass over the data for m, in registers of columns (about
// one instruction a value in 256-bit registers, two in 128-bit ones, with
// few for the loop at any width), and the inner spread of every column over
// 64 rows (with a count of their values, about 3,000 instructions a column);
// where m is not 0 a copy of the data less m (n d values, beside
// the n k product, made in the pass that takes the row norms), and k d
// subtractions a pass.
template <class T>
struct BlasState {
    const T* x = nullptr;    // n x d row-major, the rows as given
    std::size_t n = 0, k = 0, d = 0;
    std::vector<T> mean;     // m, the reference point
    std::vector<std::size_t> far_rows;  // measured directly (measure_out_of_range_rows), in order
    std::unique_ptr<T[]> xc;  // x - m, n x d row-major, where m is not 0
    const T* xm = nullptr;   // x - m: xc, or x itself where m is 0
    std::vector<T> xn;       // squared row norms of x - m
    std::unique_ptr<T[]> p;  // n x k product, rewritten by every pass
    std::vector<T> nearest;  // per point: the chosen value of its pass
    Matrix<T> cc;            // the centres less m, rewritten by every pass

    BlasState() = default;
    // moved: the rows arrive less their reference point already
    // (run_from_reference), whose far rows are `far`.
    BlasState(const T* rows, std::size_t n_, std::size_t k_, std::size_t d_, bool moved,
              const std::vector<std::size_t>& far)
        : x(rows), n(n_), k(k_), d(d_), xm(rows),
          xn(zeroed_vector_polled<T>(n_, &throw_if_interrupted)),
          nearest(zeroed_vector_polled<T>(n_, &throw_if_interrupted)), cc(k_, d_) {
        ReferencePoint<T> point = moved ? ReferencePoint<T>{std::vector<T>(d, T(0)), far}
                                        : reference_point(MatrixView<T>::row_major(rows, n, d), AboutOrigin::mean);
        mean = std::move(point.m);
        // x - 0 is x: data about 0 need no copy.
        if (std::any_of(mean.begin(), mean.end(), [](T v) { return v != T(0); })) {
            xc.reset(new T[checked_mul(n, d)]);
            // Released after the call's last stop test: huge pages make that
            // a few entries instead of a walk over every small page.
            advise_huge_pages(xc.get(), n * d * sizeof(T));
            xm = xc.get();
        }
        // One loop with the copy and one without: the test of each row
        // would cost as much as the norm of a short row.
        const auto norm_rows = [this]<bool Copy>(std::bool_constant<Copy>) {
            T* const copy = xc.get();
            const T* const m = mean.data();
            T* const norms = xn.data();
            std::vector<std::size_t> beyond;
            for (std::size_t begin = 0; begin < n; begin += kRowsPerCount) {
                const std::size_t end = std::min(n, begin + kRowsPerCount);
                count_work((end - begin) * d);
                for (std::size_t i = begin; i < end; ++i) {
                    if constexpr (Copy) {
                        const T* r = x + i * d;
                        T* c = copy + i * d;
                        for (std::size_t t = 0; t < d; ++t) c[t] = r[t] - m[t];
                    }
                    const T v = dot_self(xm + i * d, d);
                    norms[i] = v;
                    if (!(v <= kNearLargest<T>)) beyond.push_back(i);
                }
            }
            return beyond;
        };
        const std::vector<std::size_t> beyond = xc ? norm_rows(std::true_type{}) : norm_rows(std::false_type{});
        std::set_union(point.far_rows.begin(), point.far_rows.end(), beyond.begin(), beyond.end(),
                       std::back_inserter(far_rows));
    }
};

// Where |x|^2 or |c|^2 nears the largest number (a row or a centre past
// about its root: a fill value of 1e300 among ordinary rows), the terms of
// (|c|^2 + |x|^2) - 2 x.c turn infinite or NaN while the distance itself
// may be 0 (the far row to its own centre): such a row took centre 0 at NaN
// or +inf, and the cost with it. Those rows are measured directly, as the
// naive form measures every row, so they get its labels and distances.
// With L the largest number, a row with |x|^2 <= L/16 against centres with
// |c|^2 <= L/16 has every term finite (|2 x.c| <= |x|^2 + |c|^2); a centre
// with |c|^2 past L is then farther from it than 9 L/16, and every other
// centre nearer than L/4, so the scan (which never chooses a NaN or +inf
// while a finite value is there) chooses as the direct distances would,
// unless its entry 0 is NaN: such rows, the rows past L/16, and every row
// when a centre lies between L/16 and L are measured directly. So are the
// rows the reference point is not a mean of (its far_rows): less m, their
// |x|^2 is far above the others', and the product form's rounding, a unit
// in its last place, would be their whole distance to a centre among them.
// Those and the rows past L/16 are listed once (far_rows), so that only a
// centre past L/16 makes a pass test every row. On data without far values
// the test is one comparison per centre a pass.
template <class T>
void measure_out_of_range_rows(BlasState<T>& s, const Matrix<T>& centres, const std::vector<T>& cn,
                               std::span<std::uint64_t> labels) {
    constexpr T kLargest = std::numeric_limits<T>::max(), kNear = kNearLargest<T>;
    bool far = false, between = false;
    for (const T v : cn) {
        far = far || !(v <= kLargest);
        between = between || (v > kNear && v <= kLargest);
    }
    const bool every_row = far || between;
    if (!every_row && s.far_rows.empty()) return;
    std::optional<NearestCentre<T>> direct;
    const auto measure = [&](std::size_t i) {
        if (!direct) direct.emplace(centres);
        count_work(s.k);
        const Nearest<T> got = (*direct)(s.x + i * s.d);
        labels[i] = got.index;
        s.nearest[i] = got.distance;
    };
    if (!every_row) {
        for (const std::size_t i : s.far_rows) measure(i);
        return;
    }
    auto listed = s.far_rows.begin();
    for (std::size_t i = 0; i < s.n; ++i) {
        count_work(1);
        const bool far_row = listed != s.far_rows.end() && *listed == i;
        listed += far_row;
        if (!far_row && !between && s.xn[i] <= kNear && std::isfinite(s.nearest[i])) continue;
        measure(i);
    }
}

// Rows of the totals between two stop tests.
constexpr std::size_t kTotalsBlock = std::size_t{1} << 16;

// Labels every point with the centre of smallest (cn + xn) - 2 P (lowest
// index on ties, never a NaN), all of them less m, then rebuilds
// counts, sums and cost in point order, the sums from the rows as given.
// The scan of each point only reads its own row of P, so running it in
// blocks on the pool changes nothing.
template <class T>
T assignment_pass(BlasState<T>& s, const Matrix<T>& centres, std::span<std::uint64_t> labels,
                  std::span<std::uint64_t> counts, Matrix<row_sum_t<T>>& sums) {
    const std::size_t n = s.n, k = s.k, d = s.d;
    std::vector<T> cn(k);
    for (std::size_t j = 0; j < k; ++j) {
        const T* c = centres.values.data() + j * d;
        T* cc = s.cc.values.data() + j * d;
        for (std::size_t t = 0; t < d; ++t) cc[t] = c[t] - s.mean[t];
        cn[j] = dot_self(cc, d);
    }
    product(s.xm, n, s.cc, s.p.get());

    const std::size_t blocks = (n + kScanBlock - 1) / kScanBlock;
    parallel_for(
        blocks,
        [&](std::size_t b) {
            if (cancel_requested()) throw Interrupted{};
            std::vector<T> w(k);
            const std::size_t end = std::min(n, (b + 1) * kScanBlock);
            for (std::size_t i = b * kScanBlock; i < end; ++i) {
                const T* row = s.p.get() + i * k;
                const T xi = s.xn[i];
                const std::size_t best = nearest_in_row(row, cn.data(), xi, w.data(), k);
                labels[i] = best;
                s.nearest[i] = w[best];
            }
        },
        1);
    measure_out_of_range_rows(s, centres, cn, labels);

    std::fill(counts.begin(), counts.end(), 0);
    std::fill(sums.values.begin(), sums.values.end(), row_sum_t<T>(0));
    T cost = T(0);
    for_polled_blocks(n, kTotalsBlock, &throw_if_interrupted, [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) {
            counts[static_cast<std::size_t>(labels[i])] += 1;
            cost = cost + s.nearest[i];
        }
        // Rows in order, block after block: the additions of one call.
        add_labelled_rows(sums.values.data(), s.x + begin * d, labels.data() + begin, end - begin, d);
    });
    return cost;
}

template <class T>
struct BlasPolicy {
    // Every pass rebuilds the totals, so the update divides the sums it was
    // handed and measures its shift against a copy of the old centres.
    static constexpr LoopPlan plan{.update = CentreUpdate::own,
                                   .step = StepKind::own,
                                   .polls = {.seeded = Poll::signals, .head = Poll::signals},
                                   .reports_cost = true};

    KMeansWorkerInput<T>& input;
    std::optional<ContiguousMatrix<T>> rows{};
    BlasState<T> blas{};
    Matrix<T> before{};
    std::vector<std::uint64_t> labels_before{};
    bool from_members = false;  // rows_need_member_means

    void seed(KMeansState<T>& s) { init_centers(input.init, input.data, s.centres, input.k); }

    void start(KMeansState<T>& s) {
        const std::size_t n = input.data.n_rows, k = input.k, d = input.data.n_cols;
        rows.emplace(to_contiguous_rows(input.data));
        from_members = rows_need_member_means(rows->view(), input.far_values);
        blas = BlasState<T>(rows->data(), n, k, d, !input.origin.empty(), input.far_rows);
        // Allocated once and fully rewritten by each product; no need to zero it.
        blas.p.reset(new T[checked_mul(n, k)]);
        // The product walks P in tiles of rows k apart: with small pages
        // each row of a tile can be its own TLB miss.
        advise_huge_pages(blas.p.get(), n * k * sizeof(T));
        s.cost = pass(s);
    }

    T update_centres(KMeansState<T>& s, bool with_shift) {
        if (with_shift) before = s.centres;
        for (std::size_t j = 0; j < s.counts.size(); ++j) {
            if (s.counts[j] == 0) continue;
            const row_sum_t<T> c = static_cast<row_sum_t<T>>(s.counts[j]);
            const std::span<const row_sum_t<T>> sr = matrix_row(s.sums, j);
            const std::span<T> cr = matrix_row_mut(s.centres, j);
            for (std::size_t t = 0; t < cr.size(); ++t) cr[t] = static_cast<T>(sr[t] / c);
        }
        // Rows far out: the means of the members as every Lloyd form forms them.
        if (from_members) member_means(input.data, std::span<const std::uint64_t>(s.labels), s.centres);
        return with_shift ? center_shift(s.centres, before) : T(0);
    }

    // Reports a change when any label differs from the pass before.
    std::uint64_t step(KMeansState<T>& s) {
        const std::size_t n = s.labels.size();
        if (labels_before.size() != n) labels_before = zeroed_vector_polled<std::uint64_t>(n, &throw_if_interrupted);
        for_polled_blocks(n, kTotalsBlock, &throw_if_interrupted, [&](std::size_t begin, std::size_t end) {
            std::copy(s.labels.begin() + begin, s.labels.begin() + end, labels_before.begin() + begin);
        });
        s.cost = pass(s);
        bool same = true;
        for_polled_blocks(n, kTotalsBlock, &throw_if_interrupted, [&](std::size_t begin, std::size_t end) {
            same = same && std::equal(s.labels.begin() + begin, s.labels.begin() + end, labels_before.begin() + begin);
        });
        return same ? 0 : 1;
    }

    T pass(KMeansState<T>& s) {
        return assignment_pass(blas, s.centres, std::span<std::uint64_t>(s.labels),
                               std::span<std::uint64_t>(s.counts), s.sums);
    }
};

}  // namespace

template <class T>
Result<KMeansResult<T>> lloyd_blas_kmeans(KMeansWorkerInput<T>& input) {
    VORQ_ASSERT(input.k != 0, "k must be positive");
    return run_kmeans_loop<BlasPolicy<T>>(input);
}

template Result<KMeansResult<float>> lloyd_blas_kmeans<float>(KMeansWorkerInput<float>&);
template Result<KMeansResult<double>> lloyd_blas_kmeans<double>(KMeansWorkerInput<double>&);

}  // namespace vorq
