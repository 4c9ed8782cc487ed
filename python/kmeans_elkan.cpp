// Elkan, simplified Elkan and Exponion k-means: (data, params) entries.
#include "cluster/kmeans/elkan/elkan.hpp"
#include "cluster/kmeans/exponion/exponion.hpp"
#include "families.hpp"
#include "kmeans_entry.hpp"

namespace vorq::py {

namespace {
const FunctionRow kElkanFunctions[] = {
    VORQ_KMEANS("elkan", ::vorq::elkan_kmeans)
    VORQ_KMEANS("exponion", ::vorq::exponion_kmeans)
    VORQ_KMEANS("simp_elkan", ::vorq::simp_elkan_kmeans)
};
}  // namespace

Family kmeans_elkan_family() { return Family{kElkanFunctions, {}}; }

}  // namespace vorq::py
