#include "cluster/hierarchical/initial.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <span>

#include "core/finite.hpp"
#include "core/interrupt.hpp"
#include "core/parallel.hpp"

namespace vorq {
namespace {

template <class T>
CondensedValueMap<T> value_map(Linkage linkage, bool already_squared) {
    const LinkageDomain dom = linkage_domain(linkage);
    return CondensedValueMap<T>{dom.squares && !already_squared, static_cast<T>(dom.scale)};
}

// The pair (i, j), i > j, at condensed position k.
NanDistance pair_at(std::size_t k) {
    std::size_t i = static_cast<std::size_t>(std::sqrt(2.0 * static_cast<double>(k))) + 1;
    while (i * (i - 1) / 2 > k) --i;
    while ((i + 1) * i / 2 <= k) ++i;
    return NanDistance(i, k - i * (i - 1) / 2);
}

}  // namespace

template <class T>
Result<UninitVector<T>> initial_dissimilarities(const DataMetricSource<T>& source, Linkage linkage) {
    // Huge pages: the merge loops stride through the matrix row by row.
    UninitVector<T> values = allocating_condensed_table<T>(
        source.n(), [&] { return large_uninit_vector<T>(condensed_length(source.n())); });
    if (interrupt_flag_set() || cancel_requested()) return error_text(kInterrupted);
    // A NaN the metric gives for two rows would never merge (or merge at a
    // NaN height): the lowest such pair ends the call.
    FirstPosition first_nan;
    try {
        fill_condensed_distances(source.rows(), source.distance(), std::span<T>(values),
                                 value_map<T>(linkage, source.already_squared()), &first_nan);
    } catch (const Interrupted&) {
        return error_text(kInterrupted);
    }
    if (const std::optional<std::size_t> k = first_nan.get()) throw pair_at(*k);
    return values;
}

template <class T>
Result<UninitVector<T>> initial_dissimilarities(const CondensedSource<T>& source, Linkage linkage, T* largest) {
    const std::vector<T>& in = source.matrix().values;
    const CondensedValueMap<T> map = value_map<T>(linkage, source.already_squared());
    UninitVector<T> values =
        allocating_condensed_table<T>(source.n(), [&] { return large_uninit_vector<T>(in.size()); });
    constexpr std::size_t kBlock = 1 << 16;
    const std::size_t blocks = (in.size() + kBlock - 1) / kBlock;
    std::atomic<bool> stopped{false};
    // Each block's largest magnitude, before the map (a maximum is exact in
    // any order of the values).
    const std::vector<T> block_largest = parallel_map(blocks, [&](std::size_t b) {
        if (interrupt_flag_set() || cancel_requested()) {
            stopped.store(true, std::memory_order_relaxed);
            return T(0);
        }
        const std::size_t begin = b * kBlock, end = std::min(in.size(), begin + kBlock);
        T m = T(0);
        if (largest != nullptr)
            m = copy_with_largest_magnitude(in.data() + begin, end - begin, values.data() + begin);
        else
            std::copy(in.begin() + begin, in.begin() + end, values.begin() + begin);
        if (!map.is_identity()) map.apply(values.data() + begin, end - begin);
        return m;
    });
    if (stopped.load()) return error_text(kInterrupted);
    if (largest != nullptr) {
        T m = T(0);
        for (const T x : block_largest) m = std::max(m, x);
        map.apply(&m, 1);
        *largest = m;
    }
    return values;
}

#define VORQ_INSTANTIATE(T, ...)                                                                        \
    template Result<UninitVector<T>> initial_dissimilarities<T>(const DataMetricSource<T>&, Linkage); \
    template Result<UninitVector<T>> initial_dissimilarities<T>(const CondensedSource<T>&, Linkage, T*);
VORQ_HIERARCHICAL_TYPES(VORQ_INSTANTIATE)
#undef VORQ_INSTANTIATE

}  // namespace vorq
