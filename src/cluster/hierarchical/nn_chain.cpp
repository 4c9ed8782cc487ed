#include "cluster/hierarchical/nn_chain.hpp"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <vector>

#include "cluster/hierarchical/anderberg_state.hpp"
#include "cluster/hierarchical/entries.hpp"
#include "cluster/hierarchical/initial.hpp"
#include "cluster/hierarchical/nn_chain_loop.hpp"

namespace vorq {

void report_nn_chain_inversion() {
    // One unbuffered write; its outcome cannot change the clustering.
    const std::size_t len = std::strlen(kNnChainInversionWarning);
    if (std::fwrite(kNnChainInversionWarning, 1, len, stderr) == len) std::fflush(stderr);
}

namespace {

// The matrix form: a condensed table of Lance-Williams values between slots,
// updated in place at each merge. A retired cluster left below the chain's
// top is an inversion, reported once per run.
template <Linkage L, class T>
struct MatrixChain {

    MatrixChain(UninitVector<T>&& values, const LinkageRange<L, T>& values_range, std::size_t n_points,
                bool squared_values)
        : range(values_range),
          matrix(std::move(values)),
          d(matrix.data()),
          n(n_points),
          squared(squared_values),
          history(n_points - 1),
          slot(n_points),
          slot_value(linkage_uses_slot_values(L) ? n_points : 0, T(0)),
          size_of(n_points, 1),
          slots(n_points) {
        for (std::size_t s = 0; s < n; ++s) slot[s] = static_cast<std::uint32_t>(s);
    }

    std::pair<std::size_t, std::size_t> first_pair() const { return slots.first_two(); }
    std::size_t resolve(std::size_t s) const { return s; }
    bool live(std::size_t s) const { return slots.live(s); }
    bool stale(std::size_t a, std::size_t) {
        if (slots.live(a)) return false;
        if (!warned) {
            report_nn_chain_inversion();
            warned = true;
        }
        return true;
    }
    // D(i, j), i != j.
    T value(std::size_t i, std::size_t j) const {
        return i > j ? d[i * (i - 1) / 2 + j] : d[j * (j - 1) / 2 + i];
    }
    std::size_t nearest(std::size_t a, std::size_t b, T& v) const { return condensed_nearest(d, slots, a, b, v); }

    std::size_t merge(std::size_t a, std::size_t c, T v) {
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
        T* const row_lo = d + lo * (lo - 1) / 2;
        T* const row_hi = d + hi * (hi - 1) / 2;
        slots.retire(hi);
        update.with_rule(range.plain_fits(n_lo + n_hi), [&](const auto& rule) {
            const auto visit = [&](std::size_t k, T& x, T& y) {
                const T e_k = slot_value.empty() ? T(0) : slot_value[k];
                x = rule(y, x, size_of[k], e_k);
                y = nan;
            };
            for (std::size_t k = slots.first(); k < lo; k = slots.next(k)) visit(k, row_lo[k], row_hi[k]);
            std::size_t k = slots.next(lo);
            for (; k < hi; k = slots.next(k)) visit(k, d[k * (k - 1) / 2 + lo], row_hi[k]);
            for (; k < n; k = slots.next(k)) {
                T* row_k = d + k * (k - 1) / 2;
                visit(k, row_k[lo], row_k[hi]);
            }
        });
        row_hi[lo] = nan;
        size_of[lo] = n_lo + n_hi;
        if (!slot_value.empty()) {
            slot_value[lo] = v;
            slot_value[hi] = std::numeric_limits<T>::quiet_NaN();
        }
        return lo;
    }

    LinkageRange<L, T> range;
    UninitVector<T> matrix;
    T* d;
    std::size_t n;
    bool squared;
    MergeHistory<T> history;
    std::vector<std::uint32_t> slot;
    std::vector<T> slot_value;
    std::vector<std::uint64_t> size_of;
    LiveSlots slots;
    bool warned = false;
};

template <Linkage L, class T, class Source>
Result<MergeHistory<T>> run(const Source& source) {
    Result<StartedMatrix<L, T>> started = start_matrix_linkage<L>(source);
    if (!started) return error_text(std::move(started).error());
    MatrixChain<L, T> form(std::move(started.value().values), started.value().range, source.n(),
                           source.already_squared());
    return run_nn_chain(source.n(), form);
}

}  // namespace

VORQ_MATRIX_LINKAGE_ENTRIES(nn_chain, run)

}  // namespace vorq
