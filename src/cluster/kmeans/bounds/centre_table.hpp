// How the k centres lie relative to each other: the condensed table of half
// centre-to-centre distances, each centre's half-separation (half the
// distance to its nearest other centre) and, per centre, the other centres
// ordered by that half distance. Rebuilt after every centre update by the
// variants that prune with centre geometry (Hamerly, Shallot, the Elkan
// family).
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "cluster/kmeans/util.hpp"
#include "core/data.hpp"

namespace vorq {

template <class T>
struct CentreTable {
    std::size_t k = 0;
    // 0.5 * |c_i - c_j| for i != j at condensed_index(i, j): k(k-1)/2 values;
    // a pair whose squared distance overflows holds 0.5 * kOverflowedDistance,
    // the least it can be (as_lower_bound), never +inf.
    std::vector<T> half;
    // min over j != i of half(i, j); +inf when k = 1.
    std::vector<T> half_separation;
    // Owner j's list: entries j(k-1) .. (j+1)(k-1)-1, every other centre once.
    // Starts in ascending index order and is only ever re-sorted, so equal
    // half distances keep the order of the previous sort.
    std::vector<std::uint64_t> neighbours;
    // The half distance of every list entry to its owner, in list order
    // (written by sort_neighbour_lists), so a scan reads one run.
    std::vector<T> neighbour_half;
    // Set by the first sort: neighbour_half then holds the half distances
    // the lists were last sorted by, so the next sort knows which changed.
    bool lists_sorted = false;

    CentreTable(std::size_t k_, bool with_lists);

    T cc(std::size_t i, std::size_t j) const { return half[condensed_index(i, j)]; }
    std::span<const std::uint64_t> list(std::size_t owner) const {
        return {neighbours.data() + owner * (k - 1), k - 1};
    }
    std::span<const T> list_half(std::size_t owner) const {
        return {neighbour_half.data() + owner * (k - 1), k - 1};
    }
};

// Fills t.half and t.half_separation from the centres (row-major, k x d).
// Large tables are computed on the pool; every value is the same as the
// serial pass (each pair is one distance, and minima do not depend on order).
template <class T>
void build_centre_table(const Matrix<T>& centres, CentreTable<T>& t);

// half_separation alone, without keeping the table: entry j is the least
// half distance of centre j to another (as the table holds them), +inf when
// k = 1.
template <class T>
void compute_half_separation(const Matrix<T>& centres, std::vector<T>& half_separation);

// True when x goes before y in owner's list: a smaller half distance to the
// owner. A NaN half distance sorts after every number, NaNs among themselves
// by centre index, so the order is a strict weak order on any table.
template <class T>
bool compare_centers_by_distance(std::span<const T> table, std::size_t owner, std::size_t x,
                                 std::size_t y);

// Stable sort of every owner's list with compare_centers_by_distance, each
// starting from its previous order (k <= 2: nothing to sort). Lists of at
// most 20 entries are sorted by insertion; in longer ones the entries whose
// half distance changed since the last sort are radix-sorted and merged
// with the others, which keep their order; both give the same order. Large
// k sorts the lists on the pool. Also fills neighbour_half. With k = 2 the single entries are not sorted but
// their half distances are filled.
template <class T>
void sort_neighbour_lists(CentreTable<T>& t);

}  // namespace vorq
