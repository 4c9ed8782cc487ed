/*
 * Turns the text name of a set linkage into its enumerator through one constant table, in which
 * aliases are simply further rows with the same value.
 */
#include "cluster/hierarchical/linkage/set_linkage.hpp"

namespace vorq {

std::optional<SetLinkage> set_linkage_from_name(std::string_view name) {
    // No name occurs twice, so row order does not affect the result. A new enumerator needs a row
    // here to be reachable by name, and its name added separately to kUnsupportedSetLinkage.
    static constexpr NamedValue<SetLinkage> kNames[] = {
        {"single", SetLinkage::single},
        {"complete", SetLinkage::complete},
        {"group_average", SetLinkage::group_average},
        {"average", SetLinkage::group_average},
        {"ward", SetLinkage::ward},
        {"missq", SetLinkage::ward},
        {"minimum_sum_squares", SetLinkage::minimum_sum_squares},
        {"mnssq", SetLinkage::minimum_sum_squares},
        {"minimum_variance", SetLinkage::minimum_variance},
        {"mnvar", SetLinkage::minimum_variance},
        {"minimum_variance_increase", SetLinkage::minimum_variance_increase},
        {"mivar", SetLinkage::minimum_variance_increase},
        {"minimax", SetLinkage::minimax},
        {"hausdorff", SetLinkage::hausdorff},
        {"medoid", SetLinkage::medoid},
        {"minimum_sum", SetLinkage::minimum_sum},
        {"mnsum", SetLinkage::minimum_sum},
        {"minimum_sum_increase", SetLinkage::minimum_sum_increase},
        {"misum", SetLinkage::minimum_sum_increase},
    };
    // The spelling is lost here: "missq" and "ward" both give SetLinkage::ward.
    return value_named(kNames, name);
}

}  // namespace vorq
