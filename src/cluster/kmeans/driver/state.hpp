// What a Lloyd-type body carries from pass to pass: the centres, the labels,
// and the member counts and coordinate sums the centres are rebuilt from; and
// the records through which a reassignment changes the running totals, one
// per chunk, added in chunk order so a result depends only on the arguments
// and the pool size.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "cluster/kmeans/bounds/point_state.hpp"
#include "cluster/kmeans/util.hpp"
#include "core/chunks.hpp"
#include "core/data.hpp"
#include "core/error.hpp"
#include "core/interrupt.hpp"
#include "core/memory.hpp"

namespace vorq {

// The passes over one centre row of the centre updates, counted at their
// width: the mean of a row of sums and a copy a block of columns at a
// time; a squared distance, whose kernel keeps its order of sums only over
// the whole row, as one count before it runs.
template <class T, class S>
void mean_in_counted_blocks(const S* sum, std::uint64_t count, T* out, std::size_t d) {
    for_counted_column_blocks(1, d, [&](std::size_t begin, std::size_t end) {
        mean_from_sum(sum + begin, count, out + begin, end - begin);
    });
}
template <class T>
void copy_in_counted_blocks(const T* from, T* to, std::size_t d) {
    for_counted_column_blocks(1, d, [&](std::size_t begin, std::size_t end) {
        std::memcpy(to + begin, from + begin, (end - begin) * sizeof(T));
    });
}
template <class T>
T counted_sq_distance(const T* a, const T* b, std::size_t d) {
    count_row_work(2 * d);
    return row_sq_distance(a, b, d);
}

// A zero-filled k x d matrix, zeroed in polled blocks (hundreds of
// megabytes at millions of columns); `what` names it in the error when it
// cannot be allocated (or its size does not fit in memory at all).
template <class T>
Matrix<T> allocate_centres(const char* what, std::size_t k, std::size_t d) {
    return naming_allocation(
        [&] { return Matrix<T>(zeroed_vector_polled<T>(checked_mul(k, d), &throw_if_interrupted), k, d); }, [&] {
            return std::string(what) + ": k \u00d7 d = " + std::to_string(k) + " \u00d7 " + std::to_string(d) + " " +
                   element_type_name<T>() + " values";
        });
}

// The sums are kept in S, row_sum_t<T> (double for float rows) for every
// body, the spherical ones included.
template <class T, class S = row_sum_t<T>>
struct KMeansState {
    Matrix<T> centres;                  // k x d
    std::vector<std::uint64_t> labels;  // n
    std::vector<std::uint64_t> counts;  // k: members per centre
    Matrix<S> sums;                     // k x d: coordinate sums of the members
    T cost = T(0);                      // of the last assignment, where the body reports one

    // Everything zero-filled, as the opening passes expect; the labels in
    // polled blocks, as they come before the first polled pass.
    KMeansState(std::size_t n, std::size_t k, std::size_t d)
        : centres(allocate_centres<T>("the centres", k, d)),
          labels(zeroed_vector_polled<std::uint64_t>(n, &throw_if_interrupted)),
          counts(k, 0),
          sums(allocate_centres<S>("the centre sums", k, d)) {}
};

// A chunk's record of a full opening pass, its sums in row_sum_t<T>.
template <class T>
using OpeningSums = ChunkSums<T, row_sum_t<T>>;

// A point of `row` leaves centre a for centre b, in the running totals.
template <class T, class S>
void move_point(KMeansState<T, S>& s, std::size_t a, std::size_t b, const T* row) {
    const std::size_t d = s.sums.n_cols;
    s.counts[a] -= 1;
    s.counts[b] += 1;
    subtract_row(s.sums.values.data() + a * d, row, d);
    add_row(s.sums.values.data() + b * d, row, d);
}

// What one chunk of a reassignment changed: the rows of the points that moved
// leave their old centre's block and join the new one; counts change by -1
// and +1 (kept as two's complement, so adding them to unsigned totals with
// wrap-around applies them). `cost` sums the chunk's nearest distances where
// the step measures them.
template <class T, class S = row_sum_t<T>>
struct ChunkDeltas {
    std::vector<S> sums;
    std::uint64_t changed = 0;
    std::vector<std::int64_t> counts;
    T cost = T(0);

    ChunkDeltas() = default;
    ChunkDeltas(std::size_t k, std::size_t d)
        : sums(zeroed_sums<S>(k, d)), counts(k, 0) {}

    void record_move(std::size_t from, std::size_t to, const T* row, std::size_t d) {
        subtract_row(sums.data() + from * d, row, d);
        add_row(sums.data() + to * d, row, d);
        counts[from] -= 1;
        counts[to] += 1;
        changed += 1;
    }
};

// Adds the records in chunk order, releasing each once added, and returns
// the number of points moved. With `with_cost` the state's cost becomes the
// chunks' costs summed from +0.
template <class T, class S>
std::uint64_t add_chunk_deltas(std::vector<ChunkDeltas<T, S>>& records, KMeansState<T, S>& s, bool with_cost) {
    std::uint64_t changed = 0;
    if (with_cost) s.cost = T(0);
    for (ChunkDeltas<T, S>& r : records) {
        changed += r.changed;
        if (with_cost) s.cost = s.cost + r.cost;
        for (std::size_t j = 0; j < s.counts.size(); ++j) s.counts[j] += static_cast<std::uint64_t>(r.counts[j]);
        S* sums = s.sums.values.data();
        const S* add = r.sums.data();
        for_counted_column_blocks(1, s.sums.values.size(), [&](std::size_t begin, std::size_t end) {
            for (std::size_t e = begin; e < end; ++e) sums[e] += add[e];
        });
        r = ChunkDeltas<T, S>{};
    }
    return changed;
}

// Adds the records of a full opening pass in chunk order: counts, then sums.
template <class Record, class T, class S>
void add_chunk_sums(const std::vector<Record>& records, KMeansState<T, S>& s) {
    combine_in_chunk_order<S>(records, std::span<std::uint64_t>(s.counts), std::span<S>(s.sums.values));
}

// The Ctrl-C count of the point loops of the bound-keeping steps, by work
// done: a point its bounds settle is one unit, one measured against the
// centres k (at most that many distances). The points go in blocks of a
// power of two, so that a block of measured points is about kWorkPerPoll
// units; each block is counted as it starts, with the points measured in
// the block before, so a settled point costs the loop nothing and a
// measured one an increment. A step that reads a point's coordinates says so
// through measured().
class PointWork {
public:
    explicit PointWork(std::size_t k)
        : k_(k),
          block_(std::bit_floor(std::clamp<std::size_t>(kWorkPerPoll / std::max<std::size_t>(k, 1), 1, kWorkPerPoll))) {}

    // For loops that visit p = 0 .. n-1 in order with their own body: counts
    // the block that starts at begin and returns its end, so the inner loop
    // over the block's points tests nothing.
    std::size_t block_end(std::size_t begin, std::size_t n) {
        count_block();
        return std::min(n, begin + block_);
    }
    // visit(p) for p = 0 .. n-1 in order, without a test per point.
    template <class Visit>
    void for_each(std::size_t n, Visit&& visit) {
        for (std::size_t begin = 0; begin < n; begin += block_) {
            const std::size_t end = block_end(begin, n);
            for (std::size_t p = begin; p < end; ++p) visit(p);
        }
    }
    void measured() { ++measured_; }

private:
    void count_block() {
        count_work(block_ + measured_ * k_);
        measured_ = 0;
    }

    std::size_t k_, block_, measured_ = 0;
};

// The chunk loop of a point-by-point step over the points begin .. begin +
// labels.size() - 1 of `data`: rule(p, a, work) rewrites point p's own state
// and returns its new centre (a, its label, when it stays), telling
// work.measured() whenever it read the point's coordinates. A point that
// moves adds its own row, read here, so what a rule read or left unread
// never reaches the sums.
template <class T, class Rule>
ChunkDeltas<T> record_moves(const MatrixView<T>& data, std::size_t begin, std::size_t k,
                            std::span<std::uint64_t> labels, Rule&& rule) {
    const std::size_t d = data.n_cols;
    ChunkDeltas<T> out(k, d);
    std::vector<T> scratch(data.is_row_contiguous() ? 0 : d);  // point_row's copy of a strided row
    // Out of the loop's way: most points stay, and the loop over them keeps
    // its values in registers.
    const auto move = [&](std::size_t p, std::size_t a, std::size_t b) __attribute__((noinline)) {
        labels[p] = b;
        out.record_move(a, b, point_row(data, begin + p, std::span<T>(scratch)), d);
    };
    PointWork work(k);
    work.for_each(labels.size(), [&](std::size_t p) {
        const std::size_t a = static_cast<std::size_t>(labels[p]);
        const std::size_t b = rule(p, a, work);
        if (b != a) move(p, a, b);
    });
    return out;
}

// The same rule over every point of `data` on this thread, each move applied
// to the running totals at once. The totals then differ in their last bits
// from a chunked pass, so a body picks this form by point count alone.
template <class T, class S, class Rule>
std::uint64_t apply_moves(KMeansState<T, S>& s, const MatrixView<T>& data, Rule&& rule) {
    std::uint64_t changed = 0;
    std::vector<T> scratch(data.is_row_contiguous() ? 0 : data.n_cols);
    PointWork work(s.counts.size());
    work.for_each(s.labels.size(), [&](std::size_t i) {
        const std::size_t a = static_cast<std::size_t>(s.labels[i]);
        const std::size_t b = rule(i, a, work);
        if (b == a) return;
        s.labels[i] = b;
        move_point(s, a, b, point_row(data, i, std::span<T>(scratch)));
        ++changed;
    });
    return changed;
}

}  // namespace vorq
