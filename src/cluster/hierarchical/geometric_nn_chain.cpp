#include "cluster/hierarchical/geometric_nn_chain.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <vector>

#include "cluster/hierarchical/linkage/linkage.hpp"
#include "cluster/hierarchical/nn_chain_loop.hpp"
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
          centres(checked_mul(n, d)),
          slot(n),
          spread(geometric_keeps_spread(L) ? n : 0, T(0)),
          size_of(n, T(1)),
          slots(n) {
        for (std::size_t s = 0; s < n; ++s)
            for (std::size_t t = 0; t < d; ++t) centres[s * d + t] = data.at(s, t);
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
        for (std::size_t c = slots.first(); c < n; c = slots.next(c)) {
            if (c == a || c == b) continue;
            const T x = Rules::dissimilarity(centre_sq_distance<L>(ca, centre(c), d), ta, terms(c));
            if (x < v) {
                v = x;
                best = c;
            }
        }
        return best;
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
