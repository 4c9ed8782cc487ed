// The families that contribute functions and classes to the module. Each
// later family adds its declaration here and its entry file beside module.cpp.
#pragma once

#include "binding/registry.hpp"

namespace vorq::py {
Family distance_family();
Family kmeans_params_family();
Family kmeans_medians_family();
Family kmeans_lloyd_family();
Family kmeans_hartigan_family();
Family kmeans_hamerly_family();
Family kmeans_elkan_family();
Family kmeans_fuzzy_family();
Family search_family();
Family hierarchical_family();
Family hierarchical_index_family();
Family hdbscan_family();
Family evaluation_family();
Family kmedoids_family();
Family outlier_family();
Family intrinsic_dimensionality_family();
Family density_family();
Family spherical_kmeans_family();
Family mixture_em_family();
Family evaluation_internal_family();
Family nn_chain_family();
Family outlier_angle_family();
Family outlier_sos_family();
}  // namespace vorq::py
