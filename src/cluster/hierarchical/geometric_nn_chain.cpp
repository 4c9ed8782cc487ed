#include "cluster/hierarchical/geometric_nn_chain.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <vector>

#include "cluster/hierarchical/linkage/linkage.hpp"
#include "cluster/hierarchical/nn_chain_loop.hpp"
#include "core/interrupt.hpp"
#include "core/memory.hpp"
#include "math/scalar.hpp"

namespace vorq {

std::optional<GeometricLinkage> geometric_linkage_from_name(std::string_view name) {
    const std::optional<Linkage> l = linkage_from_name(name);
    if (!l) return std::nullopt;
    switch (*l) {
        case Linkage::average: return GeometricLinkage::average;
        case Linkage::centroid: return GeometricLinkage::centroid;
        case Linkage::ward: return GeometricLinkage::ward;
        case Linkage::minimum_sum_squares: return GeometricLinkage::minimum_sum_squares;
        case Linkage::minimum_variance: return GeometricLinkage::minimum_variance;
        case Linkage::minimum_variance_increase: return GeometricLinkage::minimum_variance_increase;
        default: return std::nullopt;
    }
}

namespace {

// The geometric form: every cluster is its centre, size and spread, and a
// dissimilarity is recomputed from them when the chain needs it. A retired
// cluster below the chain's top is dropped without a report.
template <GeometricLinkage L, class T>
struct GeometricChain {
    using Rules = GeometricRules<L, T>;

    explicit GeometricChain(const MatrixView<T>& data)
        : n(data.n_rows),
          d(data.n_cols),
          history(n - 1),
          centres(zeroed_vector_polled<T>(checked_mul(n, d), &throw_if_interrupted)),
          slot(n),
          spread(geometric_keeps_spread(L) ? n : 0, T(0)),
          size_of(n, T(1)),
          slots(n),
          row_units(row_work_units(d)),
          scan_block(std::max<std::size_t>(1, 1024 / row_units)) {
        // A row counts by its columns: rows of thousands of them would
        // otherwise make a poll's worth of rows tens of milliseconds.
        for (std::size_t s = 0; s < n; ++s) {
            for (std::size_t t = 0; t < d; ++t) centres[s * d + t] = data.at(s, t);
            count_work(row_units);
        }
        move_to_reference_point(centres, n, d);
        for (std::size_t s = 0; s < n; ++s) slot[s] = static_cast<std::uint32_t>(s);
    }

    T* centre(std::size_t s) { return centres.data() + s * d; }
    const T* centre(std::size_t s) const { return centres.data() + s * d; }
    ClusterTerms<T> terms(std::size_t s) const { return {size_of[s], spread.empty() ? T(0) : spread[s]}; }

    std::pair<std::size_t, std::size_t> first_pair() const { return slots.first_two(); }
    std::size_t resolve(std::size_t s) const { return s; }
    bool live(std::size_t s) const { return slots.live(s); }
    bool stale(std::size_t a, std::size_t) const { return !slots.live(a); }
    T value(std::size_t q, std::size_t c) const {
        return Rules::dissimilarity(centre_sq_distance<L>(centre(q), centre(c), d), terms(q), terms(c));
    }
    // The dissimilarities are not symmetric in their last bits, so b (at
    // v, the value found with b as the query) is not evaluated again.
    std::size_t nearest(std::size_t a, std::size_t b, T& v) const {
        std::size_t best = b;
        const ClusterTerms<T> ta = terms(a);
        const T* ca = centre(a);
        // A scan reads every live centre, and a chain takes several before
        // its next merge: it counts its work at a row's width a centre, in
        // one count where that is a poll's worth at most, else a block of
        // scan_block slots at a time (live slots ascend, so such a block
        // holds that many live ones at most).
        const std::size_t work = live_count * row_units;
        if (work <= kWorkPerPoll) {
            count_work(work);
            scan(slots.first(), n, a, b, ca, ta, v, best);
            return best;
        }
        for (std::size_t c = slots.first(); c < n;) {
            count_work(scan_block * row_units);
            c = scan(c, std::min(n, c + scan_block), a, b, ca, ta, v, best);
        }
        return best;
    }
    // The candidates among the live slots from c on below `end`; returns
    // the first live slot at or past it.
    std::size_t scan(std::size_t c, std::size_t end, std::size_t a, std::size_t b, const T* ca,
                     const ClusterTerms<T>& ta, T& v, std::size_t& best) const {
        for (; c < end; c = slots.next(c)) {
            if (c == a || c == b) continue;
            const T x = Rules::dissimilarity(centre_sq_distance<L>(ca, centre(c), d), ta, terms(c));
            if (x < v) {
                v = x;
                best = c;
            }
        }
        return c;
    }

    // A merge overwrites the smaller slot's centre with the union's.
    std::size_t merge(std::size_t a, std::size_t c, T v) {
        const std::size_t lo = std::min(a, c), hi = std::max(a, c);
        const std::uint32_t id_lo = slot[lo], id_hi = slot[hi];
        const std::uint64_t n_lo = history.cluster_size(n, id_lo), n_hi = history.cluster_size(n, id_hi);
        const ClusterTerms<T> tx = terms(hi), ty = terms(lo);
        const std::uint32_t id = history.merge(n, std::min(id_lo, id_hi), std::max(id_lo, id_hi),
                                               kNoPrototype, Rules::height(v));
        std::vector<T> merged = weighted_mean_of_two<T>(std::span<const T>(centre(hi), d), n_hi,
                                                        std::span<const T>(centre(lo), d), n_lo);
        if (!spread.empty()) {
            spread[lo] = Rules::merged_spread(centre_sq_distance<L>(centre(lo), centre(hi), d), tx, ty);
            spread[hi] = std::numeric_limits<T>::quiet_NaN();
        }
        std::copy(merged.begin(), merged.end(), centre(lo));
        slot[lo] = id;
        slots.retire(hi);
        --live_count;
        size_of[lo] = static_cast<T>(n_lo + n_hi);
        return lo;
    }

    std::size_t n, d;
    MergeHistory<T> history;
    std::vector<T> centres;  // slot s at s·d, less the reference point
    std::vector<std::uint32_t> slot;
    std::vector<T> spread;
    std::vector<T> size_of;  // sizes as T: the scans read them for every candidate
    LiveSlots slots;
    std::size_t row_units;   // a centre's work (row_work_units)
    std::size_t scan_block;  // the slots of a long scan's block: about 1,024 units of work
    std::size_t live_count = n;  // the live slots
};

template <GeometricLinkage L, class T>
Result<MergeHistory<T>> run(const MatrixView<T>& data) {
    if (data.n_rows == 0) panic("number of points must be positive");
    GeometricChain<L, T> form(data);
    return run_nn_chain(data.n_rows, form);
}

}  // namespace

template <class T>
Result<MergeHistory<T>> geometric_nn_chain(const MatrixView<T>& data, GeometricLinkage linkage) {
    return with_geometric_linkage(linkage, [&]<GeometricLinkage L>() { return run<L, T>(data); });
}

#define VORQ_INSTANTIATE(T, ...) \
    template Result<MergeHistory<T>> geometric_nn_chain<T>(const MatrixView<T>&, GeometricLinkage);
VORQ_HIERARCHICAL_TYPES(VORQ_INSTANTIATE)
#undef VORQ_INSTANTIATE

}  // namespace vorq
