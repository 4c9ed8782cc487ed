#include "cluster/kmeans/spherical/lloyd.hpp"

#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "cluster/kmeans/spherical/driver.hpp"

namespace vorq {
namespace {

// A later pass over one chunk: the first centre of largest similarity,
// except that the current label keeps a point it ties with; only moves are
// recorded, the similarity total covers every point.
template <class T, class Reader>
UnitDeltas<T> reassign_chunk(const Reader& reader, const Matrix<T>& centres, std::size_t begin,
                              std::span<std::uint64_t> labels) {
    const std::size_t k = centres.n_rows, d = centres.n_cols;
    UnitDeltas<T> out(k, d);
    std::vector<T> sims(k);
    for_each_chunk_point(reader, k, d, labels.size(), [&](std::size_t p, auto& cursor) {
        const std::size_t old = static_cast<std::size_t>(labels[p]);
        const auto row = cursor.row(begin + p);
        row.similarities(centres, sims.data());
        std::size_t best = 0;
        T top = sims[0];
        for (std::size_t j = 1; j < k; ++j) {
            if (sims[j] > top) {
                best = j;
                top = sims[j];
            } else if (j == old && sims[j] == top) {
                best = j;
            }
        }
        // The total first: the best similarity then need not outlive a
        // move's call, and stays in a register through the scan.
        out.cost = out.cost + top;
        if (best != old) move_in_chunk(out, labels, p, old, best, row, d);
    });
    return out;
}

template <class T, class Rows>
struct SphericalLloydStep {
    static constexpr LoopPlan plan{.update = CentreUpdate::unit_means,
                                   .polls = {.seeded = Poll::signals,
                                             .started = Poll::signals,
                                             .stepped = Poll::signals},
                                   .reports_cost = true,
                                   .negates_cost = true};

    const Rows& rows;
    SphericalParams<T>& params;
    std::optional<typename Rows::Reader> reader{};

    void seed(UnitState<T>& s) { seed_unit_centres(rows, params, s.centres); }
    void start(UnitState<T>& s) { spherical_first_pass(rows, s); }
    void prepare(const UnitState<T>& s) { reader.emplace(rows.reader(s.centres)); }

    UnitDeltas<T> step_chunk(const UnitState<T>& s, std::size_t begin, std::span<std::uint64_t> labels) {
        return std::visit([&](const auto& r) { return reassign_chunk(r, s.centres, begin, labels); }, *reader);
    }
};

}  // namespace

VORQ_SPHERICAL_DEFINE(spherical_lloyd, SphericalLloydStep)

}  // namespace vorq
