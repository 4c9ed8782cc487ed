#include "cluster/kmeans/spherical/elkan.hpp"

#include <limits>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "cluster/kmeans/spherical/bounds.hpp"
#include "cluster/kmeans/spherical/driver.hpp"
#include "core/memory.hpp"

namespace vorq {
namespace {

// The bound rows of a chunk: point p's k bounds.
template <class T>
struct BoundRows {
    T* first;
    std::size_t k;
    T* row(std::size_t p) const { return first + p * k; }
};

// ---- full form ------------------------------------------------------------------

// First pass: a centre is measured only when its half-angle value from the
// current best exceeds the best similarity; each centre ruled out gets the
// upper bound cos(angle(best, j) - angle(x, best)) from the final best, the
// angles taken at their least and most.
template <class T, class Reader>
OpeningSums<T> elkan_first_chunk(const Reader& reader, const Matrix<T>& centres, const HalfAngleTable<T>& h,
                               const SimilaritySlack<T>& slack, std::size_t begin, std::span<std::uint64_t> labels,
                               BoundRows<T> bounds) {
    const std::size_t k = centres.n_rows, d = centres.n_cols;
    OpeningSums<T> out(k, d);
    const T marker = T(4);  // above every similarity of unit rows
    const T unit = std::numeric_limits<T>::epsilon() / T(2);
    for_each_chunk_point(reader, k, d, labels.size(), [&](std::size_t p, auto& cursor) {
        T* b = bounds.row(p);
        const auto row = cursor.row(begin + p);
        std::size_t best = 0;
        T top = row.similarity(centres.values.data());
        b[0] = top;
        for (std::size_t j = 1; j < k; ++j) {
            if (h.pair(best, j) > top) {
                const T s = row.similarity(centres.values.data() + j * d);
                b[j] = s;
                if (s > top) {
                    best = j;
                    top = s;
                }
            } else {
                b[j] = marker;
            }
        }
        if (k > 1) {
            // cos(angle(x, best)) at least x, and its sine.
            T x = top - slack.delta;
            if (x > T(1)) x = T(1);
            const T sx = detail::sine_of(x);
            for (std::size_t j = 1; j < k; ++j) {
                if (b[j] != marker) continue;
                // cos(angle(best, j)) at most m: 2 t^2 - 1 of a half-angle
                // value t that is at least the true one, and its rounding.
                const T t = h.pair(best, j);
                T m = T(2) * t * t - T(1) + T(8) * unit;
                if (m > T(1)) m = T(1);
                b[j] = cos_difference_above(m, x, sx) + (slack.delta + slack.carry);
            }
        }
        join_in_chunk(out, labels, p, best, row, d);
    });
    return out;
}

// ---- simplified form --------------------------------------------------------------

template <class T, class Reader>
OpeningSums<T> simp_first_chunk(const Reader& reader, const Matrix<T>& centres, std::size_t begin,
                              std::span<std::uint64_t> labels, BoundRows<T> bounds) {
    const std::size_t k = centres.n_rows, d = centres.n_cols;
    OpeningSums<T> out(k, d);
    for_each_chunk_point(reader, k, d, labels.size(), [&](std::size_t p, auto& cursor) {
        T* b = bounds.row(p);
        const auto row = cursor.row(begin + p);
        row.similarities(centres, b);
        std::size_t best = 0;
        for (std::size_t j = 1; j < k; ++j)
            if (b[j] > b[best]) best = j;
        join_in_chunk(out, labels, p, best, row, d);
    });
    return out;
}

// Later passes: a point whose bound on its own centre still beats that
// centre's nearest half-angle value keeps its label; otherwise every centre
// not ruled out by its bound (and, in the full form, by its half-angle value
// from the current best) is measured.
template <bool Simplified, class T, class Reader>
UnitDeltas<T> elkan_chunk(const Reader& reader, const Matrix<T>& centres, const HalfAngleTable<T>& h,
                           std::size_t begin, std::span<std::uint64_t> labels, BoundRows<T> bounds) {
    const std::size_t k = centres.n_rows, d = centres.n_cols;
    UnitDeltas<T> out(k, d);
    for_each_chunk_point(reader, k, d, labels.size(), [&](std::size_t p, auto& cursor) {
        T* b = bounds.row(p);
        const std::size_t old = static_cast<std::size_t>(labels[p]);
        if constexpr (!Simplified)
            if (b[old] >= h.nearest[old]) return;
        std::size_t best = old;
        T top = b[old];
        std::optional<decltype(cursor.row(begin + p))> row;
        for (std::size_t j = 0; j < k; ++j) {
            if (j == old || top >= b[j]) continue;
            if constexpr (!Simplified)
                if (top >= h.pair(best, j)) continue;
            if (!row) {
                row.emplace(cursor.row(begin + p));
                const T s = row->similarity(centres.values.data() + old * d);
                b[old] = s;
                top = s;
                if (s >= b[j]) continue;
                if constexpr (!Simplified)
                    if (s >= h.pair(old, j)) continue;
            }
            const T t = row->similarity(centres.values.data() + j * d);
            b[j] = t;
            if (t > top) {
                best = j;
                top = t;
            }
        }
        b[best] = top;
        if (best != old) move_in_chunk(out, labels, p, old, best, *row, d);
    });
    return out;
}

// ---- the step policy ------------------------------------------------------------

template <class T, class Rows, bool Simplified>
struct SphericalElkanStep {
    static constexpr LoopPlan plan{.order = LoopOrder::update_step_shift,
                                   .update = CentreUpdate::own,
                                   .polls = {.seeded = Poll::signals,
                                             .started = Poll::signals,
                                             .stepped = Poll::signals}};

    const Rows& rows;
    SphericalParams<T>& params;
    // n x k, unset until the first pass writes every entry: a fill would be
    // a pass over gigabytes before the first poll.
    UninitVector<T> bounds{};
    std::vector<CentreMove<T>> moves{};
    std::vector<T> buffer{};  // a centre's mean, d values: zeroed once, polled
    HalfAngleTable<T> table{};
    SimilaritySlack<T> slack{};
    std::optional<typename Rows::Reader> reader{};

    void seed(UnitState<T>& s) { seed_unit_centres(rows, params, s.centres); }

    void start(UnitState<T>& s) {
        const std::size_t k = s.centres.n_rows;
        bounds.resize(checked_mul(s.labels.size(), k));
        buffer = zeroed_vector_polled<T>(rows.n_cols(), &throw_if_interrupted);
        slack = similarity_slack<T>(rows.n_cols(), rows.widest_row());
        if constexpr (!Simplified) table.rebuild(s.centres, slack);
        reader.emplace(rows.reader(s.centres));
        const std::span<std::uint64_t> labels(s.labels);
        auto records = map_reader_chunks(*reader, labels, [&](const auto& r, std::size_t begin, auto chunk) {
            const BoundRows<T> b{bounds.data() + begin * k, k};
            if constexpr (Simplified)
                return simp_first_chunk(r, s.centres, begin, chunk, b);
            else
                return elkan_first_chunk(r, s.centres, table, slack, begin, chunk, b);
        });
        add_chunk_sums(records, s);
    }

    T update_centres(UnitState<T>& s, bool with_shift) {
        return update_unit_means_with_moves(s.centres, s.sums, s.counts, with_shift, buffer, moves);
    }

    // Carries every bound across the update, then rebuilds the tables. The
    // points go to the pool in slabs of about 2^22 bounds (some 20 ms on
    // one thread), their work counted between slabs on this thread: a count
    // per point cost the carry loop a few per cent.
    void prepare(const UnitState<T>& s) {
        const std::size_t n = s.labels.size(), k = s.centres.n_rows;
        const std::size_t slab = std::max<std::size_t>(1, (std::size_t{1} << 22) / std::max<std::size_t>(1, k));
        const BoundCarry<T> carry(moves, slack);
        // Runs of points to a task, so that a run's constants are set up once.
        constexpr std::size_t run = 64;
        for (std::size_t first = 0; first < n; first += slab) {
            const std::size_t count = std::min(slab, n - first);
            count_work(count * k);
            parallel_for(
                (count + run - 1) / run,
                [&](std::size_t r) {
                    const std::size_t p = first + r * run;
                    carry.carry(bounds.data() + p * k, s.labels.data() + p, std::min(run, first + count - p));
                },
                std::max<std::size_t>(1, 4096 / std::max<std::size_t>(1, k * run)));
        }
        if constexpr (!Simplified) table.rebuild(s.centres, slack);
        reader.emplace(rows.reader(s.centres));
    }

    UnitDeltas<T> step_chunk(const UnitState<T>& s, std::size_t begin, std::span<std::uint64_t> labels) {
        const std::size_t k = s.centres.n_rows;
        const BoundRows<T> b{bounds.data() + begin * k, k};
        return std::visit(
            [&](const auto& r) {
                return elkan_chunk<Simplified>(r, s.centres, table, begin, labels, b);
            },
            *reader);
    }
};

}  // namespace

VORQ_SPHERICAL_DEFINE(spherical_elkan, PruningForm<SphericalElkanStep, false>::Step)
VORQ_SPHERICAL_DEFINE(spherical_simp_elkan, PruningForm<SphericalElkanStep, true>::Step)

}  // namespace vorq
