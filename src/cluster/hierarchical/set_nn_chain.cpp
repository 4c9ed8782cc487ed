#include "cluster/hierarchical/set_nn_chain.hpp"

#include <algorithm>
#include <vector>

#include "cluster/hierarchical/entries.hpp"
#include "cluster/hierarchical/nn_chain_loop.hpp"
#include "cluster/hierarchical/set_common.hpp"

namespace vorq {
namespace {

// The set form: the set-linkage layer's table, each merge recomputing the
// merged cluster's values from member lists. A retired cluster below the
// chain's top is dropped without a report. `sums_fit` as with_set_sums_fit
// gives it.
template <SetLinkage L, bool sums_fit, class T, class S>
struct SetChain {

    SetChain(const S& s, SetLinkageState<T>&& state)
        : source(s), st(std::move(state)), history(st.ids.size() - 1), slots(st.ids.size()) {}

    std::pair<std::size_t, std::size_t> first_pair() const { return slots.first_two(); }
    std::size_t resolve(std::size_t s) const { return s; }
    bool live(std::size_t s) const { return slots.live(s); }
    bool stale(std::size_t a, std::size_t) const { return !slots.live(a); }
    T value(std::size_t a, std::size_t b) const { return st.distances[condensed_index(a, b)]; }
    // The candidate wins ties, then the lowest slot; NaN never wins.
    std::size_t nearest(std::size_t a, std::size_t b, T& v) const {
        return condensed_nearest(st.distances.data(), slots, a, b, v);
    }
    std::size_t merge(std::size_t a, std::size_t c, T v) {
        const std::size_t lo = std::min(a, c), hi = std::max(a, c);
        set_merge<L, sums_fit>(source, st, history, hi, lo, v, slots.end());
        slots.retire(hi);
        return lo;
    }

    const S& source;
    SetLinkageState<T> st;
    MergeHistory<T> history;
    LiveSlots slots;
};

template <SetLinkage L, class T, class S>
Result<MergeHistory<T>> run(const S& source) {
    SetLinkageState<T> init = start_set_linkage<L, T>(source);
    return with_set_sums_fit<L>(init.distances, source.n(), [&]<bool sums_fit>() {
        SetChain<L, sums_fit, T, S> form(source, std::move(init));
        return run_nn_chain(source.n(), form);
    });
}

}  // namespace

VORQ_SET_LINKAGE_ENTRIES(set_nn_chain, run)

}  // namespace vorq
