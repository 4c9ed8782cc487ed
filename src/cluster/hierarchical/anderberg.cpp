#include "cluster/hierarchical/anderberg.hpp"

#include "cluster/hierarchical/entries.hpp"

namespace vorq {
namespace {

// The pair with the smallest cached row minimum, by a scan of the rows.
template <class T>
struct ScanChoice {
    explicit ScanChoice(const AnderbergState<T>&) {}
    std::optional<ClosestPair<T>> next(const AnderbergState<T>& state) const { return anderberg_closest_pair(state); }
    void updated(AnderbergState<T>& state, std::size_t i, std::size_t j, std::size_t k, T v) const {
        state.update_row_minimum(i, j, k, v);
    }
    void merged(const AnderbergState<T>&, std::size_t, std::size_t) const {}
};

template <Linkage L, class T, class Source>
Result<MergeHistory<T>> run(const Source& source) {
    return run_row_minima<L, ScanChoice<T>>(source);
}

}  // namespace

VORQ_MATRIX_LINKAGE_ENTRIES(anderberg, run)

}  // namespace vorq
