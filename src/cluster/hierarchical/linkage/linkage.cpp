/*
 * Resolves a linkage's text name to its enumeration value by scanning a constant table in which
 * several spellings can share one value.
 */
#include "cluster/hierarchical/linkage/linkage.hpp"

namespace vorq {

std::optional<Linkage> linkage_from_name(std::string_view name) {
    // A new spelling needs only a row here, as the length is deduced; kUnsupportedLinkage's list
    // is separate text.
    static constexpr NamedValue<Linkage> kNames[] = {
        {"single", Linkage::single},
        {"complete", Linkage::complete},
        {"average", Linkage::average},
        {"group_average", Linkage::average},
        {"weighted_average", Linkage::weighted_average},
        {"centroid", Linkage::centroid},
        {"median", Linkage::median},
        {"ward", Linkage::ward},
        {"missq", Linkage::ward},
        {"minimum_sum_squares", Linkage::minimum_sum_squares},
        {"mnssq", Linkage::minimum_sum_squares},
        {"minimum_variance", Linkage::minimum_variance},
        {"mnvar", Linkage::minimum_variance},
        {"minimum_variance_increase", Linkage::minimum_variance_increase},
        {"mivar", Linkage::minimum_variance_increase},
    };
    // The first match wins, so a duplicated name would keep its earlier row's value.
    return value_named(kNames, name);
}

}  // namespace vorq
