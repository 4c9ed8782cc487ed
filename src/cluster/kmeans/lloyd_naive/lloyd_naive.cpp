#include "cluster/kmeans/lloyd_naive/lloyd_naive.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <span>
#include <vector>

#include "cluster/kmeans/driver/driver.hpp"
#include "cluster/kmeans/init/init.hpp"
#include "cluster/kmeans/util.hpp"
#include "core/blocks.hpp"
#include "core/interrupt.hpp"

namespace vorq {
namespace {

// Straight to file descriptor 1; a failed or short write is not the
// clustering's concern, so it is dropped.
void report_empty_cluster() {
    const char* text = kEmptyClusterMessage;
    std::size_t left = std::strlen(text);
    while (left > 0) {
        const ssize_t w = ::write(STDOUT_FILENO, text, left);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return;
        text += w;
        left -= static_cast<std::size_t>(w);
    }
}

// Assigns before it updates, from no labels at all (every label k), so
// n_iter counts assignment passes; the centres are rebuilt from the labels in
// point order.
// Labels written between two stop tests.
constexpr std::size_t kFillBlock = std::size_t{1} << 16;

template <class T>
struct NaivePolicy {
    static constexpr LoopPlan plan{.order = LoopOrder::assign_first,
                                   .update = CentreUpdate::own,
                                   .step = StepKind::own,
                                   .polls = {.started = Poll::signals, .head = Poll::signals},
                                   .reports_cost = true};

    KMeansWorkerInput<T>& input;
    std::vector<T> scratch = std::vector<T>(input.data.n_cols, T(0));
    Matrix<T> before{};
    bool from_members = false;  // rows_need_member_means

    void start(KMeansState<T>& s) {
        from_members = rows_need_member_means(input.data, input.far_values);
        init_centers(input.init, input.data, s.centres, input.k);
        for_polled_blocks(s.labels.size(), kFillBlock, &throw_if_interrupted, [&](std::size_t begin, std::size_t end) {
            std::fill(s.labels.begin() + begin, s.labels.begin() + end, input.k);
        });
        s.cost = std::numeric_limits<T>::infinity();
    }

    std::uint64_t step(KMeansState<T>& s) {
        const MatrixView<T>& data = input.data;
        const std::size_t k = input.k, d = data.n_cols;
        const T inf = std::numeric_limits<T>::infinity();
        s.cost = T(0);
        std::uint64_t changed = 0;
        for (std::size_t i = 0; i < data.n_rows; ++i) {
            if (i % 1024 == 0) throw_if_interrupted();  // one serial pass is n * k distances
            detail::copy_view_row(data, i, std::span<T>(scratch));
            T best = inf;
            std::size_t lab = k;
            for (std::size_t j = 0; j < k; ++j) {
                const T dist = row_sq_distance(matrix_row(s.centres, j).data(), scratch.data(), d);
                if (best > dist) {
                    best = dist;
                    lab = j;
                }
            }
            // No distance below +inf (NaN or infinite coordinates): centre 0,
            // as the other Lloyd forms choose, so the update has a centre to use.
            if (lab == k) lab = 0;
            if (s.labels[i] != lab) {
                s.labels[i] = lab;
                changed += 1;
            }
            s.cost = s.cost + best;
        }
        return changed;
    }

    T update_centres(KMeansState<T>& s, bool with_shift) {
        const MatrixView<T>& data = input.data;
        if (with_shift) before = s.centres;
        const std::size_t d = data.n_cols;
        std::fill(s.counts.begin(), s.counts.end(), 0);
        std::fill(s.sums.values.begin(), s.sums.values.end(), row_sum_t<T>(0));
        for (std::size_t i = 0; i < data.n_rows; ++i) {
            if (i % 1024 == 0) throw_if_interrupted();  // a serial pass over every row, as the step's
            detail::copy_view_row(data, i, std::span<T>(scratch));
            const std::size_t l = static_cast<std::size_t>(s.labels[i]);
            add_row(matrix_row_mut(s.sums, l).data(), scratch.data(), d);
            s.counts[l] += 1;
        }
        for (std::size_t j = 0; j < s.counts.size(); ++j) {
            const std::span<T> c = matrix_row_mut(s.centres, j);
            if (s.counts[j] == 0) {
                // An emptied cluster's centre goes to the zero vector.
                input.put_at_origin(c.data(), d);
                report_empty_cluster();
                continue;
            }
            if (!from_members) mean_from_sum(matrix_row(s.sums, j).data(), s.counts[j], c.data(), d);
        }
        // Rows far out: the means of the members as the other Lloyd forms
        // form them (the emptied centres stay at the origin).
        if (from_members) member_means(data, std::span<const std::uint64_t>(s.labels), s.centres);
        return with_shift ? center_shift(s.centres, before) : T(0);
    }
};

}  // namespace

template <class T>
Result<KMeansResult<T>> lloyd_naive_kmeans(KMeansWorkerInput<T>& input) {
    return run_kmeans_loop<NaivePolicy<T>>(input);
}

template Result<KMeansResult<float>> lloyd_naive_kmeans<float>(KMeansWorkerInput<float>&);
template Result<KMeansResult<double>> lloyd_naive_kmeans<double>(KMeansWorkerInput<double>&);

}  // namespace vorq
