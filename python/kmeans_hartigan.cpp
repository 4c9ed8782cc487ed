// macqueen_*, hartigan_wong_* and hartigan_wong_quick_*: the (data, params)
// k-means entry with the online transfer bodies.
#include "cluster/kmeans/hartigan_wong/hartigan_wong.hpp"
#include "cluster/kmeans/macqueen/macqueen.hpp"
#include "families.hpp"
#include "kmeans_entry.hpp"

namespace vorq::py {
namespace {

const FunctionRow kHartiganFunctions[] = {
    VORQ_KMEANS("macqueen", ::vorq::macqueen_kmeans)
    VORQ_KMEANS("hartigan_wong", ::vorq::hartigan_wong_kmeans)
    VORQ_KMEANS("hartigan_wong_quick", ::vorq::hartigan_wong_quick_kmeans)
};

}  // namespace

Family kmeans_hartigan_family() { return Family{kHartiganFunctions, {}}; }

}  // namespace vorq::py
