// lloyd_*, lloyd_blas_* and lloyd_naive_*: the (data, params) k-means entry
// with the three Lloyd bodies.
#include "cluster/kmeans/lloyd/lloyd.hpp"
#include "cluster/kmeans/lloyd_blas/lloyd_blas.hpp"
#include "cluster/kmeans/lloyd_naive/lloyd_naive.hpp"
#include "families.hpp"
#include "kmeans_entry.hpp"

namespace vorq::py {
namespace {

const FunctionRow kLloydFunctions[] = {
    VORQ_KMEANS("lloyd", ::vorq::lloyd_kmeans)
    VORQ_KMEANS("lloyd_blas", ::vorq::lloyd_blas_kmeans)
    VORQ_KMEANS("lloyd_naive", ::vorq::lloyd_naive_kmeans)
};

}  // namespace

Family kmeans_lloyd_family() { return Family{kLloydFunctions, {}}; }

}  // namespace vorq::py
