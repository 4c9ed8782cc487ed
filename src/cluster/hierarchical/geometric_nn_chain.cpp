#include "cluster/hierarchical/geometric_nn_chain.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <vector>

#include "cluster/hierarchical/anderberg_state.hpp"
#include "cluster/hierarchical/linkage/linkage.hpp"
#include "core/interrupt.hpp"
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

template <GeometricLinkage L, class T>
Result<MergeHistory<T>> run(const MatrixView<T>& data) {
    using Rules = GeometricRules<L, T>;
    const std::size_t n = data.n_rows, d = data.n_cols;
    if (n == 0) panic("number of points must be positive");
    MergeHistory<T> history(n - 1);
    // Centres live in one block, slot s at s·d; a merge overwrites the
    // smaller slot's centre with the union's.
    std::vector<T> centres(checked_mul(n, d));
    for (std::size_t s = 0; s < n; ++s)
        for (std::size_t t = 0; t < d; ++t) centres[s * d + t] = data.at(s, t);
    std::vector<std::uint32_t> slot(n);
    for (std::size_t s = 0; s < n; ++s) slot[s] = static_cast<std::uint32_t>(s);
    std::vector<T> spread(geometric_keeps_spread(L) ? n : 0, T(0));
    std::vector<std::size_t> chain;
    chain.reserve(std::min<std::size_t>(n, 64));
    std::size_t end = n;

    const auto retired = [&](std::size_t s) { return slot[s] == kRemovedSlot; };
    const auto centre = [&](std::size_t s) { return centres.data() + s * d; };
    // Sizes as T beside the slots: the scans read them for every candidate.
    std::vector<T> size_of(n, T(1));
    const auto terms = [&](std::size_t s) {
        return ClusterTerms<T>{size_of[s], spread.empty() ? T(0) : spread[s]};
    };
    const auto dissimilarity = [&](std::size_t q, std::size_t c) {
        return Rules::dissimilarity(centre_sq_distance<L>(centre(q), centre(c), d), terms(q), terms(c));
    };

    // The live slots as a doubly linked list in ascending order (sentinel
    // n), so that the scans never visit a retired slot.
    std::vector<std::size_t> next(n + 1), prev(n + 1);
    for (std::size_t s = 0; s <= n; ++s) {
        next[s] = s == n ? 0 : s + 1;
        prev[s] = s == 0 ? n : s - 1;
    }
    std::size_t merges = 0;
    while (merges + 1 < n) {
        if (auto stop = check_interrupt()) return error_text(std::move(*stop));
        std::size_t a, b;
        if (chain.size() <= 1) {
            a = 0;
            while (a < end && retired(a)) ++a;
            if (a >= end) panic("at least one active cluster");
            b = a + 1;
            while (b < end && retired(b)) ++b;
            if (b >= end) panic("at least two active clusters");
            chain.clear();
            chain.push_back(a);
        } else {
            a = chain[chain.size() - 2];
            if (retired(a)) {
                chain.resize(chain.size() - 2);
                // Never let a retired cluster be a merge partner.
                while (!chain.empty() && retired(chain.back())) chain.pop_back();
                continue;
            }
            b = chain.back();
            chain.pop_back();
        }
        T m = dissimilarity(a, b);
        std::size_t best = b;
        for (;;) {
            const ClusterTerms<T> ta = terms(a);
            const T* ca = centre(a);
            for (std::size_t c = next[n]; c < n; c = next[c]) {
                if (c == a || c == b) continue;
                const T v = Rules::dissimilarity(centre_sq_distance<L>(ca, centre(c), d), ta, terms(c));
                if (v < m) {
                    m = v;
                    best = c;
                }
            }
            chain.push_back(best);
            const std::size_t k = chain.size() - 1;
            if (k >= 2 && chain[k - 2] == best) break;
            b = a;
            a = best;
            best = b;
        }
        const std::size_t lo = std::min(a, best), hi = std::max(a, best);
        const std::uint32_t id_lo = slot[lo], id_hi = slot[hi];
        const std::uint64_t n_lo = history.cluster_size(n, id_lo), n_hi = history.cluster_size(n, id_hi);
        const ClusterTerms<T> tx = terms(hi), ty = terms(lo);
        const std::uint32_t id = history.merge(n, std::min(id_lo, id_hi), std::max(id_lo, id_hi),
                                               kNoPrototype, Rules::height(m));
        std::vector<T> merged = weighted_mean_of_two<T>(std::span<const T>(centre(hi), d), n_hi,
                                                        std::span<const T>(centre(lo), d), n_lo);
        if (!spread.empty()) {
            spread[lo] = Rules::merged_spread(centre_sq_distance<L>(centre(lo), centre(hi), d), tx, ty);
            spread[hi] = std::numeric_limits<T>::quiet_NaN();
        }
        std::copy(merged.begin(), merged.end(), centre(lo));
        slot[lo] = id;
        slot[hi] = kRemovedSlot;
        next[prev[hi]] = next[hi];
        prev[next[hi]] = prev[hi];
        size_of[lo] = static_cast<T>(n_lo + n_hi);
        if (hi + 1 == end)
            while (end > 0 && retired(end - 1)) --end;
        chain.resize(chain.size() - 3);
        chain.push_back(lo);
        ++merges;
    }
    history.sort(n);
    return history;
}

}  // namespace

template <class T>
Result<MergeHistory<T>> geometric_nn_chain(const MatrixView<T>& data, GeometricLinkage linkage) {
    return with_geometric_linkage(linkage, [&]<GeometricLinkage L>() { return run<L, T>(data); });
}

template Result<MergeHistory<float>> geometric_nn_chain<float>(const MatrixView<float>&, GeometricLinkage);
template Result<MergeHistory<double>> geometric_nn_chain<double>(const MatrixView<double>&,
                                                                 GeometricLinkage);

}  // namespace vorq
