// The (data, params) k-means functions, a row each, in the four families
// that register them: Lloyd (lloyd_*, lloyd_blas_*, lloyd_naive_*), the
// online transfers (macqueen_*, hartigan_wong_*, hartigan_wong_quick_*),
// Hamerly's bounds (hamerly_*, shallot_*, simp_hamerly_*) and Elkan's
// (elkan_*, exponion_*, simp_elkan_*).
#include "cluster/kmeans/elkan/elkan.hpp"
#include "cluster/kmeans/exponion/exponion.hpp"
#include "cluster/kmeans/hamerly/hamerly.hpp"
#include "cluster/kmeans/hamerly/shallot.hpp"
#include "cluster/kmeans/hartigan_wong/hartigan_wong.hpp"
#include "cluster/kmeans/lloyd/lloyd.hpp"
#include "cluster/kmeans/lloyd_blas/lloyd_blas.hpp"
#include "cluster/kmeans/lloyd_naive/lloyd_naive.hpp"
#include "cluster/kmeans/macqueen/macqueen.hpp"
#include "families.hpp"
#include "kmeans_entry.hpp"

namespace vorq::py {

// A family of the rows given.
#define VORQ_KMEANS_FAMILY(FAMILY, ...)                              \
    Family FAMILY() {                                                \
        static const FunctionRow rows[] = {__VA_ARGS__};             \
        return Family{rows, {}};                                     \
    }

VORQ_KMEANS_FAMILY(kmeans_lloyd_family,
                   VORQ_KMEANS("lloyd", ::vorq::lloyd_kmeans)
                   VORQ_KMEANS("lloyd_blas", ::vorq::lloyd_blas_kmeans)
                   VORQ_KMEANS("lloyd_naive", ::vorq::lloyd_naive_kmeans))

VORQ_KMEANS_FAMILY(kmeans_hartigan_family,
                   VORQ_KMEANS("macqueen", ::vorq::macqueen_kmeans)
                   VORQ_KMEANS("hartigan_wong", ::vorq::hartigan_wong_kmeans)
                   VORQ_KMEANS("hartigan_wong_quick", ::vorq::hartigan_wong_quick_kmeans))

VORQ_KMEANS_FAMILY(kmeans_hamerly_family,
                   VORQ_KMEANS("hamerly", ::vorq::hamerly_kmeans)
                   VORQ_KMEANS("shallot", ::vorq::shallot_kmeans)
                   VORQ_KMEANS("simp_hamerly", ::vorq::simp_hamerly_kmeans))

VORQ_KMEANS_FAMILY(kmeans_elkan_family,
                   VORQ_KMEANS("elkan", ::vorq::elkan_kmeans)
                   VORQ_KMEANS("exponion", ::vorq::exponion_kmeans)
                   VORQ_KMEANS("simp_elkan", ::vorq::simp_elkan_kmeans))

#undef VORQ_KMEANS_FAMILY

}  // namespace vorq::py
