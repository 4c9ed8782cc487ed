#include "cluster/kmeans/lloyd/lloyd.hpp"

#include <optional>
#include <span>
#include <vector>

#include "cluster/kmeans/driver/driver.hpp"
#include "cluster/kmeans/lloyd/initial.hpp"
#include "cluster/kmeans/lloyd/nearest.hpp"
#include "core/interrupt.hpp"

namespace vorq {
namespace {

// Moves every point of the chunk to its nearest centre; records the moves.
// Points are measured a batch at a time (as many as the kernel takes at
// once); the moves are recorded in point order.
template <class T>
ChunkDeltas<T> reassign_chunk(const MatrixView<T>& data, const Matrix<T>& centres,
                              const NearestCentre<T>& nearest,
                              std::size_t first, std::span<std::uint64_t> labels) {
    const std::size_t k = centres.n_rows, d = centres.n_cols;
    ChunkDeltas<T> delta(k, d);
    const std::size_t batch = nearest.batch();
    std::vector<T> scratch(checked_mul(d, batch));
    const bool in_place = data.is_row_contiguous();
    auto point = [&](std::size_t p, std::size_t slot) -> const T* {
        const std::size_t i = first + p;
        if (in_place) return data.ptr + static_cast<std::ptrdiff_t>(i) * data.row_stride;
        const std::span<T> row(scratch.data() + slot * d, d);
        detail::copy_view_row(data, i, row);
        return row.data();
    };
    auto move = [&](std::size_t p, const T* x, const Nearest<T>& best) {
        const std::size_t old = static_cast<std::size_t>(labels[p]);
        if (best.index != old) {
            labels[p] = best.index;
            delta.record_move(old, best.index, x, d);
        }
    };
    auto record = [&](std::size_t p, const T* x, const Nearest<T>& best) {
        move(p, x, best);
        delta.cost = delta.cost + best.distance;
    };
    const std::size_t m = labels.size();
    std::size_t p = 0;
    for (std::size_t next_poll = 0; p + batch <= m; p += batch) {
        if (p >= next_poll) {  // a chunk holds n / threads points
            throw_if_interrupted();
            next_poll = p + 510;
        }
        const T* xs[NearestCentre<T>::kMaxBatch];
        for (std::size_t q = 0; q < batch; ++q) xs[q] = point(p + q, q);
        Nearest<T> best[NearestCentre<T>::kMaxBatch];
        nearest(xs, best);
        // The batch's costs first, in point order, in a local kept in a
        // register (the moves below would keep the running cost in memory, a
        // store and reload in its chain of additions per point), and whether
        // any point changes centre: most batches move none once the first
        // passes are done, and those then run no move code, whose row sums
        // would otherwise keep the loop's pointers on the stack.
        T cost = delta.cost;
        std::uint64_t changes = 0;
        for (std::size_t q = 0; q < batch; ++q) {
            cost = cost + best[q].distance;
            changes |= best[q].index ^ labels[p + q];
        }
        delta.cost = cost;
        if (changes != 0)
            for (std::size_t q = 0; q < batch; ++q) move(p + q, xs[q], best[q]);
    }
    for (; p + 2 <= m; p += 2) {
        const T* x0 = point(p, 0);
        const T* x1 = point(p + 1, 1);
        Nearest<T> best[2];
        nearest(x0, x1, best);
        record(p, x0, best[0]);
        record(p + 1, x1, best[1]);
    }
    if (p < m) {
        const T* x = point(p, 0);
        record(p, x, nearest(x));
    }
    return delta;
}

template <class T>
struct LloydPolicy {
    static constexpr LoopPlan plan{.polls = {.started = Poll::signals, .stepped = Poll::signals},
                                   .reports_cost = true};

    KMeansWorkerInput<T>& input;
    std::optional<NearestCentre<T>> nearest{};

    void start(KMeansState<T>& s) {
        s.cost = lloyd_initial_assignment(input.init, input.data, s);
    }

    void prepare(const KMeansState<T>& s) { nearest.emplace(s.centres); }

    ChunkDeltas<T> step_chunk(const KMeansState<T>& s, std::size_t begin, std::span<std::uint64_t> labels) {
        return reassign_chunk(input.data, s.centres, *nearest, begin, labels);
    }
};

}  // namespace

template <class T>
Result<KMeansResult<T>> lloyd_kmeans(KMeansWorkerInput<T>& input) {
    return run_kmeans_loop<LloydPolicy<T>>(input);
}

template Result<KMeansResult<float>> lloyd_kmeans<float>(KMeansWorkerInput<float>&);
template Result<KMeansResult<double>> lloyd_kmeans<double>(KMeansWorkerInput<double>&);

}  // namespace vorq
