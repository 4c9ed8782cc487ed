#include <algorithm>
#include <cstdint>
#include <limits>
#include <vector>

#include "cluster/density/density.hpp"
#include "cluster/density/neighbourhood.hpp"
#include "core/blocks.hpp"
#include "core/interrupt.hpp"
#include "core/memory.hpp"
#include "core/parallel.hpp"

namespace vorq {

namespace {

constexpr std::size_t kNotCore = std::numeric_limits<std::size_t>::max();

// Union by size with full path compression over the core ordinals. Which
// element ends as a root depends on the order of the unions, the partition
// does not, and the clusters are numbered from the partition alone.
class CoreUnion {
public:
    // Filled in polled blocks: every point may be a core point.
    explicit CoreUnion(std::size_t k)
        : parent_(vector_polled<std::size_t>(k, &throw_if_interrupted, [](std::size_t j) { return j; })),
          size_(filled_vector_polled<std::size_t>(k, 1, &throw_if_interrupted)) {}
    std::size_t find(std::size_t x) {
        std::size_t root = x;
        while (parent_[root] != root) root = parent_[root];
        while (parent_[x] != root) {
            const std::size_t next = parent_[x];
            parent_[x] = root;
            x = next;
        }
        return root;
    }
    void unite(std::size_t a, std::size_t b) {
        const std::size_t ra = find(a), rb = find(b);
        if (ra == rb) return;
        if (size_[ra] < size_[rb]) {
            parent_[ra] = rb;
            size_[rb] += size_[ra];
        } else {
            parent_[rb] = ra;
            size_[ra] += size_[rb];
        }
    }

private:
    std::vector<std::size_t> parent_;
    std::vector<std::size_t> size_;
};

// Points a sequential pass between the parallel phases visits between two
// polls: a few milliseconds of work.
constexpr std::size_t kPointsPerPoll = std::size_t{1} << 20;

// Core points whose neighbour lists the pool gathers at once for the union
// pass; bounds the memory of the lists held between query and union.
constexpr std::size_t kUnionBlock = 4096;
// Core points labelled between two stop tests.
constexpr std::size_t kFindBlock = std::size_t{1} << 14;

}  // namespace

template <class T>
Result<std::vector<std::int64_t>> parallel_dbscan(const DensityInput<T>& in) {
    density::require_radius(in.eps);
    density::require_min_points(in.min_points);
    const std::size_t n = in.rows.n_rows;
    if (n == 0) return std::vector<std::int64_t>{};

    // Every phase queries in the index's order; each point's answer lands
    // in its own slot, so only speed depends on it.
    const std::vector<std::size_t> order = density::query_order(in);

    // Phase 1: core flags. A stopped call skips its remaining queries; the
    // flags are then wrong, but the run ends with "interrupted" below.
    // The per-point buffers below are filled in polled blocks: at hundreds
    // of millions of points each is a second of page faults or more.
    std::vector<std::uint8_t> is_core = zeroed_vector_polled<std::uint8_t>(n, &throw_if_interrupted);
    parallel_for(n, [&](std::size_t s) {
        if (cancel_requested()) return;
        const std::size_t i = order[s];
        is_core[i] = density::neighbourhood(in, i).size() >= in.min_points ? 1 : 0;
    });
    if (cancel_requested()) return error_text(kInterrupted);

    std::size_t k = 0;
    const std::vector<std::size_t> core_ordinal = vector_polled<std::size_t>(
        n, &throw_if_interrupted, [&](std::size_t i) { return is_core[i] ? k++ : kNotCore; });
    if (k == 0) return filled_vector_polled<std::int64_t>(n, -1, &throw_if_interrupted);
    std::vector<std::size_t> cores;  // in query order
    cores.reserve(k);
    for_polled_blocks(n, kPointsPerPoll, &throw_if_interrupted, [&](std::size_t begin, std::size_t end) {
        for (std::size_t s = begin; s < end; ++s)
            if (is_core[order[s]]) cores.push_back(order[s]);
    });

    // Phase 2: join core points that lie in each other's neighbourhoods. The
    // queries of a block run on the pool and keep only the core neighbours;
    // the unions stay sequential. The partition does not depend on the
    // order of the unions.
    CoreUnion sets(k);
    for (std::size_t begin = 0; begin < k; begin += kUnionBlock) {
        const std::size_t count = std::min(kUnionBlock, k - begin);
        const std::vector<std::vector<std::size_t>> joined =
            parallel_map(count, [&](std::size_t b) {
                std::vector<std::size_t> out;
                if (cancel_requested()) return out;
                for (const Neighbor<T>& e : density::neighbourhood(in, cores[begin + b])) {
                    const std::size_t q = density::checked_point(e.index, n);
                    if (core_ordinal[q] != kNotCore) out.push_back(core_ordinal[q]);
                }
                return out;
            });
        for (std::size_t b = 0; b < count; ++b) {
            if (auto stop = check_interrupt()) return error_text(std::move(*stop));
            const std::size_t j = core_ordinal[cores[begin + b]];
            for (std::size_t other : joined[b]) sets.unite(j, other);
        }
    }

    // Clusters numbered by their smallest core point.
    std::vector<std::int64_t> core_label;
    {
        std::vector<std::int64_t> root_label = filled_vector_polled<std::int64_t>(k, -1, &throw_if_interrupted);
        std::int64_t next = 0;
        // A find is a walk of cache misses: blocks far smaller than a fill's.
        core_label = zeroed_vector_polled<std::int64_t>(k, &throw_if_interrupted);
        for_polled_blocks(k, kFindBlock, &throw_if_interrupted, [&](std::size_t begin, std::size_t end) {
            for (std::size_t j = begin; j < end; ++j) {
                std::int64_t& label = root_label[sets.find(j)];
                if (label < 0) label = next++;
                core_label[j] = label;
            }
        });
    }
    if (auto stop = check_interrupt()) return error_text(std::move(*stop));

    // Phase 3: a core point keeps its cluster; any other point joins the
    // first core point of its own neighbour list, or is noise.
    std::vector<std::int64_t> labels = filled_vector_polled<std::int64_t>(n, -1, &throw_if_interrupted);
    parallel_for(n, [&](std::size_t s) {
        const std::size_t i = order[s];
        if (core_ordinal[i] != kNotCore) {
            labels[i] = core_label[core_ordinal[i]];
            return;
        }
        if (cancel_requested()) return;
        for (const Neighbor<T>& e : density::neighbourhood(in, i)) {
            const std::size_t q = density::checked_point(e.index, n);
            if (core_ordinal[q] != kNotCore) {
                labels[i] = core_label[core_ordinal[q]];
                return;
            }
        }
    });
    if (auto stop = check_interrupt()) return error_text(std::move(*stop));
    return labels;
}

template Result<std::vector<std::int64_t>> parallel_dbscan<float>(const DensityInput<float>&);
template Result<std::vector<std::int64_t>> parallel_dbscan<double>(const DensityInput<double>&);

}  // namespace vorq
