#include "cluster/hierarchical/slink.hpp"

#include <limits>
#include <type_traits>
#include <vector>

#include "core/interrupt.hpp"
#include "search/query.hpp"
#include "search/row_split.hpp"

namespace vorq {

template <class T, class Source>
Result<PointerRepresentation<T>> slink_pointer_representation(const Source& source) {
    const std::size_t n = source.n();
    if (n == 0) panic("number of points must be positive");
    PointerRepresentation<T> rep(n);
    std::size_t* pointer = rep.pointer.data();
    T* height = rep.height.data();
    std::vector<T> row(n, std::numeric_limits<T>::infinity());
    T* M = row.data();
    for (std::size_t i = 1; i < n; ++i) {
        if (auto stop = check_interrupt()) return error_text(std::move(*stop));
        source.row(i, M);
        // For each k, either k re-points to i at M[k] and its old height
        // passes down to its pointer's entry, or M[k] does. Written as
        // selections, which compile without the data-dependent branches
        // that mispredict here. Every comparison with NaN is false, so a NaN
        // distance never becomes a height and never lowers an entry. For
        // k = i - 1, p = k at height +infinity: nothing passes down there.
        for (std::size_t k = 0; k < i; ++k) {
            const std::size_t p = pointer[k];
            const T hk = height[k], mk = M[k];
            const bool repoint = hk >= mk;
            const T passed = repoint ? hk : mk;
            const T mp = M[p];
            M[p] = mp > passed ? passed : mp;
            height[k] = repoint ? mk : hk;
            pointer[k] = repoint ? i : p;
        }
        for (std::size_t l = 0; l < i; ++l) {
            const std::size_t p = pointer[l];
            pointer[l] = height[l] >= height[p] ? i : p;
        }
    }
    return rep;
}

template <class T, class Source>
Result<MergeHistory<T>> slink_setting_aside(const Source& source, std::span<const std::size_t> kept,
                                            std::size_t n) {
    PointerRepresentation<T> rep(n);
    if (!kept.empty()) {
        Result<PointerRepresentation<T>> sub = slink_pointer_representation<T>(source);
        if (!sub) return error_text(std::move(sub).error());
        for (std::size_t k = 0; k < kept.size(); ++k) {
            rep.pointer[kept[k]] = kept[sub.value().pointer[k]];
            rep.height[kept[k]] = sub.value().height[k];
        }
    }
    return pointer_to_merge_history(rep, InfiniteMerges::by_smallest_point);
}

namespace {

template <class T, class Source>
Result<MergeHistory<T>> slink_from(const Source& source) {
    if constexpr (std::is_same_v<Source, DataMetricSource<T>>) {
        // A row holding a NaN is at NaN from every row: it never lowers a
        // height, and inserting it costs a pass over the rows for nothing.
        const MatrixView<T>& rows = source.rows();
        const RowSplit<std::size_t> split =
            split_rows<std::size_t>(rows.n_rows, rows.n_cols, [&](std::size_t i) { return holds_nan(rows.row(i)); });
        if (split.any_aside()) {
            const Matrix<T> finite = detail::owned_copy_of_rows(rows, split.kept_rows());
            const DataMetricSource<T> alone(MetricData<T>{finite.view(), &source.distance()});
            return slink_setting_aside<T>(alone, split.kept_rows(), rows.n_rows);
        }
    }
    Result<PointerRepresentation<T>> rep = slink_pointer_representation<T>(source);
    if (!rep) return error_text(std::move(rep).error());
    return pointer_to_merge_history(rep.value(), InfiniteMerges::by_smallest_point);
}

}  // namespace

VORQ_DISTANCE_ENTRIES(slink, slink_from)

#define VORQ_INSTANTIATE(T, ...)                                                                         \
    template Result<PointerRepresentation<T>> slink_pointer_representation<T, DataMetricSource<T>>( \
        const DataMetricSource<T>&);                                                                \
    template Result<PointerRepresentation<T>> slink_pointer_representation<T, CondensedSource<T>>(  \
        const CondensedSource<T>&);                                                                 \
    template Result<PointerRepresentation<T>> slink_pointer_representation<T, CallbackSource<T>>(  \
        const CallbackSource<T>&);                                                                \
    template Result<MergeHistory<T>> slink_setting_aside<T, DataMetricSource<T>>(                  \
        const DataMetricSource<T>&, std::span<const std::size_t>, std::size_t);                     \
    template Result<MergeHistory<T>> slink_setting_aside<T, CallbackSource<T>>(                    \
        const CallbackSource<T>&, std::span<const std::size_t>, std::size_t);
VORQ_HIERARCHICAL_TYPES(VORQ_INSTANTIATE)
#undef VORQ_INSTANTIATE

}  // namespace vorq
