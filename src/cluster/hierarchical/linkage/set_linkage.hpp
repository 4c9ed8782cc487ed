// The twelve set linkages: linkages whose value for two clusters is
// recomputed from the clusters' member lists (and a small per-cluster state)
// whenever one of them changes, instead of a Lance-Williams update. Every
// set-based algorithm (set AGNES, set Anderberg, set Muellner, set NN-chain)
// accepts the same names and takes the linkage as a compile-time value.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "cluster/hierarchical/linkage/enum_table.hpp"
#include "core/error.hpp"

namespace vorq {

enum class SetLinkage : std::uint8_t {
    single,
    complete,
    group_average,
    ward,
    minimum_sum_squares,
    minimum_variance,
    minimum_variance_increase,
    minimax,
    hausdorff,
    medoid,
    minimum_sum,
    minimum_sum_increase,
};

// The nineteen accepted names, compared byte for byte (callers lower-case
// ASCII letters first): "average" is group_average, "missq" ward, "mnssq"
// minimum_sum_squares, "mnvar" minimum_variance, "mivar"
// minimum_variance_increase, "mnsum" minimum_sum, "misum"
// minimum_sum_increase.
std::optional<SetLinkage> set_linkage_from_name(std::string_view name);

// The ValueError text for any other name (the short aliases are not listed).
inline constexpr const char* kUnsupportedSetLinkage =
    "unsupported set linkage: expected one of single, complete, average, group_average, ward, "
    "minimum_sum_squares, minimum_variance, minimum_variance_increase, minimax, hausdorff, "
    "medoid, minimum_sum, minimum_sum_increase";

// The four linkages built on the error sum of squares of the clusters.
constexpr bool is_sse_linkage(SetLinkage l) {
    return l == SetLinkage::ward || l == SetLinkage::minimum_sum_squares ||
           l == SetLinkage::minimum_variance || l == SetLinkage::minimum_variance_increase;
}

// The five linkages whose merges record a prototype point.
constexpr bool has_prototype(SetLinkage l) {
    return l == SetLinkage::complete || l == SetLinkage::minimax || l == SetLinkage::medoid ||
           l == SetLinkage::minimum_sum || l == SetLinkage::minimum_sum_increase;
}

// Runs f.template operator()<L>() with L the linkage as a compile-time value.
template <class F>
decltype(auto) with_set_linkage(SetLinkage l, F&& f) {
    return with_enum_value<SetLinkage::minimum_sum_increase>(l, f);
}

}  // namespace vorq
