// Hamerly, simplified Hamerly and Shallot k-means: (data, params) entries.
#include "cluster/kmeans/hamerly/hamerly.hpp"
#include "cluster/kmeans/hamerly/shallot.hpp"
#include "families.hpp"
#include "kmeans_entry.hpp"

namespace vorq::py {

namespace {
const FunctionRow kHamerlyFunctions[] = {
    VORQ_KMEANS("hamerly", ::vorq::hamerly_kmeans)
    VORQ_KMEANS("shallot", ::vorq::shallot_kmeans)
    VORQ_KMEANS("simp_hamerly", ::vorq::simp_hamerly_kmeans)
};
}  // namespace

Family kmeans_hamerly_family() { return Family{kHamerlyFunctions, {}}; }

}  // namespace vorq::py
