// The distance-based outlier score and detection (one range count per
// point) and the reference scores that use no index.
#include <algorithm>
#include <cmath>
#include <limits>

#include "core/chunks.hpp"
#include "core/interrupt.hpp"
#include "core/memory.hpp"
#include "core/parallel.hpp"
#include "core/random.hpp"
#include "outlier/detectors.hpp"

namespace vorq {
namespace {

// The number of rows within d of each point, the point itself included.
template <class T>
Result<std::vector<std::size_t>> range_counts(const OutlierSearch<T>& search, T d) {
    return map_points<std::size_t>(search, [&](std::size_t i) -> Result<std::size_t> {
        const std::size_t c = search.range(i, d).size();
        if (std::optional<std::string> stop = check_interrupt()) return error_text(std::move(*stop));
        return c;
    });
}

// floor(x) as an unsigned word: NaN and negatives 0, beyond the range the
// largest word.
std::uint64_t saturating_floor(double x) {
    if (!(x > 0.0)) return 0;
    if (x >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(x);
}

}  // namespace

template <class T>
Result<OutlierResult<T>> db_outlier_score(const OutlierSearch<T>& search, T d) {
    const std::size_t n = search.n_points();
    auto counts = range_counts(search, d);
    if (!counts) return error_text(std::move(counts).error());
    const std::vector<std::size_t>& c = counts.value();
    return outlier_result_new(vector_polled<T>(n, &throw_if_interrupted,
                                               [&](std::size_t i) {
                                                   return static_cast<T>(1.0 - static_cast<double>(c[i]) /
                                                                                   static_cast<double>(n));
                                               }),
                              "DBOutlierScore");
}

template <class T>
Result<OutlierResult<T>> db_outlier_detection(const OutlierSearch<T>& search, T d, double p) {
    const std::size_t n = search.n_points();
    if (n == 0) {
        OutlierResult<T> r = outlier_result_new(std::vector<T>{}, "DBOutlierDetection");
        r.baseline = T(1);
        return r;
    }
    const std::uint64_t m = saturating_floor(std::floor((1.0 - p) * static_cast<double>(n)));
    auto counts = range_counts(search, d);
    if (!counts) return error_text(std::move(counts).error());
    const std::vector<std::size_t>& c = counts.value();
    return outlier_result_new(
        vector_polled<T>(n, &throw_if_interrupted, [&](std::size_t i) { return c[i] < m ? T(1) : T(0); }),
        "DBOutlierDetection");
}

template <class T>
OutlierResult<T> zero_scores(const MatrixView<T>& data) {
    return outlier_result_new(zeroed_vector_polled<T>(data.n_rows, &throw_if_interrupted), "Random outlier score");
}

namespace {
// Rows between two polls of the sequential baselines: a few milliseconds.
constexpr std::size_t kPollRows = std::size_t{1} << 18;
}  // namespace

template <class T>
OutlierResult<T> random_scores(const MatrixView<T>& data, std::uint64_t seed) {
    ChaCha12Rng rng = rng_from_seed(seed);
    const std::size_t n = data.n_rows;
    // Filled block by block, without zero-filling first: hundreds of
    // millions of rows take seconds. Advised for huge pages (before the
    // first touch), so that the release after the last poll is cheap.
    std::vector<T> scores;
    reserve_huge_pages(scores, n);
    for (std::size_t start = 0; start < n; start += kPollRows) {
        throw_if_interrupted();
        const std::size_t end = std::min(n, start + kPollRows);
        for (std::size_t i = start; i < end; ++i)
            scores.push_back(static_cast<T>(static_cast<double>(rng.next_u64() >> 11) * 0x1p-53));
    }
    return outlier_result_new(std::move(scores), "Random outlier score");
}

namespace {
// The metric's distance of every row (first) of `view`, row-major, to
// `reference` (second).
template <class T>
std::vector<T> distances_to(const MatrixView<T>& view, const Distance<T>& metric, const std::vector<T>& reference) {
    std::vector<T> out = zeroed_vector_polled<T>(view.n_rows, &throw_if_interrupted);
    parallel_for(view.n_rows, [&](std::size_t i) {
        stop_if_cancelled(i);
        out[i] = metric.distance(view.row(i), std::span<const T>(reference));
    });
    return out;
}
}  // namespace

template <class T>
OutlierResult<T> distance_from_center(const MatrixView<T>& data, const Distance<T>& metric) {
    const std::size_t n = data.n_rows, d = data.n_cols;
    const char* label = "Distance from center";
    if (n == 0) return outlier_result_new(std::vector<T>{}, label);
    const ContiguousMatrix<T> rows = to_contiguous_rows(data);
    const MatrixView<T> view = rows.view();
    // The mean's sums in row_sum_t<T>, rounded to T once: a float sum of
    // rows away from 0 rounds in units of the running total, so its error
    // would grow with n times the offset and outweigh the rows' spread.
    std::vector<row_sum_t<T>> sums(d, row_sum_t<T>(0));
    for (std::size_t i = 0; i < n; ++i) {
        if (i % kPollRows == 0) throw_if_interrupted();
        add_row(sums.data(), view.row(i).data(), d);
    }
    std::vector<T> center(d);
    for (std::size_t j = 0; j < d; ++j) center[j] = static_cast<T>(sums[j] / static_cast<row_sum_t<T>>(n));
    return outlier_result_new(distances_to(view, metric, center), label);
}

template <class T>
OutlierResult<T> distance_from_origin(const MatrixView<T>& data, const Distance<T>& metric) {
    const ContiguousMatrix<T> rows = to_contiguous_rows(data);
    return outlier_result_new(distances_to(rows.view(), metric, std::vector<T>(data.n_cols, T(0))),
                              "Distance from origin");
}

#define VORQ_INSTANTIATE(T)                                                                          \
    template Result<OutlierResult<T>> db_outlier_score<T>(const OutlierSearch<T>&, T);               \
    template Result<OutlierResult<T>> db_outlier_detection<T>(const OutlierSearch<T>&, T, double);   \
    template OutlierResult<T> zero_scores<T>(const MatrixView<T>&);                                  \
    template OutlierResult<T> random_scores<T>(const MatrixView<T>&, std::uint64_t);                 \
    template OutlierResult<T> distance_from_center<T>(const MatrixView<T>&, const Distance<T>&);     \
    template OutlierResult<T> distance_from_origin<T>(const MatrixView<T>&, const Distance<T>&);
VORQ_INSTANTIATE(float)
VORQ_INSTANTIATE(double)
#undef VORQ_INSTANTIATE

}  // namespace vorq
