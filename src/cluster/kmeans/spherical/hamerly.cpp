#include "cluster/kmeans/spherical/hamerly.hpp"

#include <limits>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "cluster/kmeans/spherical/bounds.hpp"
#include "cluster/kmeans/spherical/driver.hpp"
#include "core/interrupt.hpp"
#include "core/memory.hpp"

namespace vorq {
namespace {

template <class T>
struct PointBounds {
    T lower;  // at most the computed similarity to the own centre
    T upper;  // at least the computed similarity to any other centre
};

// The best and second-best similarity of a scan; a strictly larger value
// replaces the best (the earlier candidate wins ties), a NaN never wins.
template <class T>
struct TopTwo {
    std::size_t best;
    T top;
    T second = -std::numeric_limits<T>::infinity();

    void offer(std::size_t j, T s) {
        if (s > top) {
            second = top;
            best = j;
            top = s;
        } else if (s > second) {
            second = s;
        }
    }
};

// First pass. Full form: centre j is measured only while the second-best
// similarity stays below the half-angle value of the current best and j
// (past it, x is nearer the best than j by at least the second best).
template <class T, bool Pruned, class Reader>
OpeningSums<T> hamerly_first_chunk(const Reader& reader, const Matrix<T>& centres, const HalfAngleTable<T>& h,
                                 std::size_t begin, std::span<std::uint64_t> labels,
                                 std::span<PointBounds<T>> bounds) {
    const std::size_t k = centres.n_rows, d = centres.n_cols;
    OpeningSums<T> out(k, d);
    std::vector<T> sims(Pruned ? 0 : k);
    for_each_chunk_point(reader, k, d, labels.size(), [&](std::size_t p, auto& cursor) {
        const auto row = cursor.row(begin + p);
        TopTwo<T> t{0, T(0)};
        if constexpr (Pruned) {
            t.top = row.similarity(centres.values.data());
            for (std::size_t j = 1; j < k; ++j) {
                if (t.second >= h.pair(t.best, j)) continue;
                t.offer(j, row.similarity(centres.values.data() + j * d));
            }
        } else {
            row.similarities(centres, sims.data());
            t.top = sims[0];
            for (std::size_t j = 1; j < k; ++j) t.offer(j, sims[j]);
        }
        bounds[p] = PointBounds<T>{t.top, t.second};
        join_in_chunk(out, labels, p, t.best, row, d);
    });
    return out;
}

template <class T, bool Pruned, class Reader>
UnitDeltas<T> hamerly_chunk(const Reader& reader, const Matrix<T>& centres, const HalfAngleTable<T>& h,
                             std::size_t begin, std::span<std::uint64_t> labels, std::span<PointBounds<T>> bounds) {
    const std::size_t k = centres.n_rows, d = centres.n_cols;
    UnitDeltas<T> out(k, d);
    std::vector<T> sims(k);
    for_each_chunk_point(reader, k, d, labels.size(), [&](std::size_t p, auto& cursor) {
        PointBounds<T>& b = bounds[p];
        const std::size_t a = static_cast<std::size_t>(labels[p]);
        if (b.lower >= b.upper) return;
        if constexpr (Pruned) {
            if (b.lower >= h.nearest[a]) return;
        }
        const auto row = cursor.row(begin + p);
        const T own = row.similarity(centres.values.data() + a * d);
        if (own >= b.upper) {
            b.lower = own;
            return;
        }
        row.similarities(centres, sims.data());
        TopTwo<T> t{a, own};
        for (std::size_t j = 0; j < k; ++j)
            if (j != a) t.offer(j, sims[j]);
        b = PointBounds<T>{t.top, t.second};
        if (t.best != a) move_in_chunk(out, labels, p, a, t.best, row, d);
    });
    return out;
}

template <class T, class Rows, bool Simplified>
struct SphericalHamerlyStep {
    static constexpr LoopPlan plan{.order = Simplified ? LoopOrder::update_first : LoopOrder::update_step_shift,
                                   .update = CentreUpdate::own,
                                   .polls = {.seeded = Poll::signals,
                                             .started = Poll::signals,
                                             .stepped = Poll::signals}};
    static constexpr bool pruned = !Simplified;

    const Rows& rows;
    SphericalParams<T>& params;
    std::vector<PointBounds<T>> bounds{};
    std::vector<CentreMove<T>> moves{};
    std::vector<T> buffer{};  // a centre's mean, d values: zeroed once, polled
    HalfAngleTable<T> table{};
    SimilaritySlack<T> slack{};
    std::optional<typename Rows::Reader> reader{};

    void seed(UnitState<T>& s) { seed_unit_centres(rows, params, s.centres); }

    void start(UnitState<T>& s) {
        bounds = filled_vector_polled(s.labels.size(), PointBounds<T>{T(0), -std::numeric_limits<T>::infinity()},
                                      &throw_if_interrupted);
        buffer = zeroed_vector_polled<T>(rows.n_cols(), &throw_if_interrupted);
        slack = similarity_slack<T>(rows.n_cols(), rows.widest_row());
        if constexpr (pruned) table.rebuild(s.centres, slack);
        reader.emplace(rows.reader(s.centres));
        const std::span<std::uint64_t> labels(s.labels);
        auto records = map_reader_chunks(*reader, labels, [&](const auto& r, std::size_t begin, auto chunk) {
            return hamerly_first_chunk<T, pruned>(r, s.centres, table, begin, chunk,
                                                  std::span(bounds).subspan(begin, chunk.size()));
        });
        add_chunk_sums(records, s);
    }

    T update_centres(UnitState<T>& s, bool with_shift) {
        return update_unit_means_with_moves(s.centres, s.sums, s.counts, with_shift, buffer, moves);
    }

    // Carries both bounds across the update (the own centre's move into the
    // lower bound, the largest move of any other centre into the upper); a
    // centre that kept its bits leaves its bounds as they are.
    void prepare(const UnitState<T>& s) {
        const std::size_t k = moves.size();
        // The two largest moves: the least cosine, of two equal the larger
        // sine (a pair of one angle, which the carry needs).
        auto larger = [&](std::size_t i, std::size_t j) {
            const CentreMove<T>&a = moves[i], &b = moves[j];
            if (a.moved != b.moved) return a.moved;
            return a.cos < b.cos || (a.cos == b.cos && a.sin > b.sin);
        };
        std::size_t first = 0, second = k;
        for (std::size_t j = 1; j < k; ++j) {
            if (larger(j, first)) {
                second = first;
                first = j;
            } else if (second == k || larger(j, second)) {
                second = j;
            }
        }
        const CentreMove<T> none{};
        const CentreMove<T>& largest = k ? moves[first] : none;
        const CentreMove<T>& next = second < k ? moves[second] : none;
        const SimilaritySlack<T> e = slack;  // not aliased by the bounds the loop writes
        parallel_for(
            s.labels.size(),
            [&, e](std::size_t i) {
                PointBounds<T>& b = bounds[i];
                const std::size_t a = static_cast<std::size_t>(s.labels[i]);
                if (moves[a].moved) b.lower = moved_lower_bound(b.lower, moves[a], e);
                const CentreMove<T>& other = a == first ? next : largest;
                if (other.moved) b.upper = moved_upper_bound(b.upper, other, e);
            },
            4096);
        if constexpr (pruned) table.rebuild(s.centres, slack);
        reader.emplace(rows.reader(s.centres));
    }

    UnitDeltas<T> step_chunk(const UnitState<T>& s, std::size_t begin, std::span<std::uint64_t> labels) {
        const std::span<PointBounds<T>> b = std::span(bounds).subspan(begin, labels.size());
        return std::visit([&](const auto& r) { return hamerly_chunk<T, pruned>(r, s.centres, table, begin, labels, b); },
                          *reader);
    }
};

}  // namespace

VORQ_SPHERICAL_DEFINE(spherical_hamerly, PruningForm<SphericalHamerlyStep, false>::Step)
VORQ_SPHERICAL_DEFINE(spherical_simp_hamerly, PruningForm<SphericalHamerlyStep, true>::Step)

}  // namespace vorq
