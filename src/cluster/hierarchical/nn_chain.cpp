#include "cluster/hierarchical/nn_chain.hpp"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <vector>

#include "cluster/hierarchical/anderberg_state.hpp"
#include "cluster/hierarchical/initial.hpp"
#include "cluster/hierarchical/entries.hpp"
#include "core/interrupt.hpp"

namespace vorq {

void report_nn_chain_inversion() {
    // One unbuffered write; its outcome cannot change the clustering.
    const std::size_t len = std::strlen(kNnChainInversionWarning);
    if (std::fwrite(kNnChainInversionWarning, 1, len, stderr) == len) std::fflush(stderr);
}

namespace {

template <Linkage L, class T, class Source>
Result<MergeHistory<T>> run(const Source& source) {
    const std::size_t n = source.n();
    if (n == 0) panic("number of points must be positive");
    MergeHistory<T> history(n - 1);
    const bool squared = source.already_squared();
    Result<UninitVector<T>> initial = initial_dissimilarities(source, L);
    if (!initial) return error_text(std::move(initial).error());
    UninitVector<T> matrix = std::move(initial).value();
    T* const d = matrix.data();
    // D(i, j), i != j.
    const auto at = [d](std::size_t i, std::size_t j) -> T& {
        return i > j ? d[i * (i - 1) / 2 + j] : d[j * (j - 1) / 2 + i];
    };
    std::vector<std::uint32_t> slot(n);
    for (std::size_t s = 0; s < n; ++s) slot[s] = static_cast<std::uint32_t>(s);
    std::vector<T> slot_value(linkage_uses_slot_values(L) ? n : 0, T(0));
    std::vector<std::size_t> chain;
    chain.reserve(std::max<std::size_t>(2, n / 4));
    std::size_t end = n;
    bool warned = false;
    const auto retired = [&](std::size_t s) { return slot[s] == kRemovedSlot; };
    std::vector<std::uint64_t> size_of(n, 1);
    // The active slots as a doubly linked list in ascending order, so that
    // scans skip retired slots without visiting them; n is the sentinel
    // (next[n] the lowest active slot).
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
                if (!warned) {
                    report_nn_chain_inversion();
                    warned = true;
                }
                chain.resize(chain.size() - 2);
                // A merge must join two live clusters: a retired entry left
                // on top would be taken as a preferred candidate whose values
                // are no longer kept.
                while (!chain.empty() && retired(chain.back())) chain.pop_back();
                continue;
            }
            b = chain.back();
            chain.pop_back();
        }
        T v = at(a, b);
        std::size_t c = b;
        for (;;) {
            // Strictly smaller wins: ties keep the preferred candidate, NaN
            // never wins, and a NaN start keeps it for good.
            // D(a, b) = v is never strictly smaller, so b needs no test.
            const T* row_a = d + a * (a - 1) / 2;
            for (std::size_t i = next[n]; i < a; i = next[i]) {
                const T x = row_a[i];
                if (x < v) {
                    v = x;
                    c = i;
                }
            }
            for (std::size_t i = next[a]; i < n; i = next[i]) {
                const T x = d[i * (i - 1) / 2 + a];
                if (x < v) {
                    v = x;
                    c = i;
                }
            }
            chain.push_back(c);
            const std::size_t k = chain.size() - 1;
            if (k >= 2 && chain[k - 2] == c) break;
            b = a;
            a = c;
            c = b;
        }
        const std::size_t lo = std::min(a, c), hi = std::max(a, c);
        const std::uint32_t id_lo = slot[lo], id_hi = slot[hi];
        const std::uint64_t n_lo = history.cluster_size(n, id_lo), n_hi = history.cluster_size(n, id_hi);
        const std::uint32_t id = history.merge(n, std::min(id_lo, id_hi), std::max(id_lo, id_hi),
                                               kNoPrototype, linkage_height<L>(v, squared));
        slot[lo] = id;
        slot[hi] = kRemovedSlot;
        // The retired cluster is the table's "i", the surviving one its "j".
        const T e_lo = slot_value.empty() ? T(0) : slot_value[lo];
        const T e_hi = slot_value.empty() ? T(0) : slot_value[hi];
        const LinkageUpdate<L, T> update(v, n_hi, n_lo, e_hi, e_lo);
        constexpr T nan = std::numeric_limits<T>::quiet_NaN();
        // Ascending k in three ranges by where (k, lo) and (k, hi) lie: both
        // in the rows of lo and hi; (k, lo) in row k; both in row k. The
        // retired slot's values become NaN, so it never wins a later search.
        const auto visit = [&](std::size_t k, T& x, T& y) {
            const T e_k = slot_value.empty() ? T(0) : slot_value[k];
            x = update(y, x, size_of[k], e_k);
            y = nan;
        };
        T* const row_lo = d + lo * (lo - 1) / 2;
        T* const row_hi = d + hi * (hi - 1) / 2;
        next[prev[hi]] = next[hi];
        prev[next[hi]] = prev[hi];
        for (std::size_t k = next[n]; k < lo; k = next[k]) visit(k, row_lo[k], row_hi[k]);
        std::size_t k = next[lo];
        for (; k < hi; k = next[k]) visit(k, d[k * (k - 1) / 2 + lo], row_hi[k]);
        for (; k < n; k = next[k]) {
            T* row_k = d + k * (k - 1) / 2;
            visit(k, row_k[lo], row_k[hi]);
        }
        row_hi[lo] = nan;
        size_of[lo] = n_lo + n_hi;
        if (!slot_value.empty()) {
            slot_value[lo] = v;
            slot_value[hi] = std::numeric_limits<T>::quiet_NaN();
        }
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

VORQ_MATRIX_LINKAGE_ENTRIES(nn_chain, run)

}  // namespace vorq
