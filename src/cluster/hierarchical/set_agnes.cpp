#include "cluster/hierarchical/set_agnes.hpp"

#include "cluster/hierarchical/anderberg.hpp"
#include "cluster/hierarchical/set_common.hpp"
#include "core/interrupt.hpp"

namespace vorq {
namespace {

template <SetLinkage L, class T, class S>
Result<MergeHistory<T>> run(const S& source) {
    const std::size_t n = source.n();
    if (n == 0) panic("number of points must be positive");
    if (n == 1) return MergeHistory<T>(0);
    Result<SetLinkageState<T>> init = set_linkage_init<L, T>(source);
    if (!init) return error_text(std::move(init).error());
    SetLinkageState<T> st = std::move(init).value();
    MergeHistory<T> history(n - 1);
    std::size_t end = n;
    for (std::size_t m = 0; m + 1 < n; ++m) {
        if (auto stop = check_interrupt()) return error_text(std::move(*stop));
        const auto pair = closest_active_pair(st, end);
        if (!pair) return error_text(kNoMergeCandidate);
        const auto [r, c] = *pair;
        const T v = st.distances[condensed_index(r, c)];
        set_merge<L>(source, st, history, r, c, v, end);
        if (r == end - 1)
            while (end > 1 && !st.active(end - 1)) --end;
    }
    return history;
}

template <class T, class S>
Result<MergeHistory<T>> dispatch(const S& source, SetLinkage linkage) {
    return with_set_linkage(linkage, [&]<SetLinkage L>() { return run<L, T>(source); });
}

}  // namespace

template <class T>
Result<MergeHistory<T>> set_agnes(const MetricData<T>& data, SetLinkage linkage) {
    return dispatch<T>(SetDataSource<T>(data), linkage);
}

template <class T>
Result<MergeHistory<T>> set_agnes(const CondensedDistanceMatrix<T>& distances, SetLinkage linkage) {
    return dispatch<T>(SetCondensedSource<T>(distances), linkage);
}

#define VORQ_INSTANTIATE(T)                                                          \
    template Result<MergeHistory<T>> set_agnes<T>(const MetricData<T>&, SetLinkage); \
    template Result<MergeHistory<T>> set_agnes<T>(const CondensedDistanceMatrix<T>&, SetLinkage);
VORQ_INSTANTIATE(float)
VORQ_INSTANTIATE(double)
#undef VORQ_INSTANTIATE

}  // namespace vorq
