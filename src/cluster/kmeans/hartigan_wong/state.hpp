// The state of one Hartigan-Wong run, shared by its two stages.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "cluster/kmeans/macqueen/online.hpp"
#include "core/data.hpp"
#include "math/centre_distances.hpp"

namespace vorq::hartigan_wong {

// Marker of a cluster no move has touched since the start of the run.
inline constexpr std::uint64_t kUntouched = ~std::uint64_t(0);

template <class T>
struct State {
    explicit State(const MatrixView<T>& data, std::size_t k);

    const MatrixView<T>& data;
    std::size_t n, k, d;
    online::PointRows<T> rows;                   // row i as a run of d values
    online::Recentre<T> recentre;                // how a touched centre is rebuilt
    Matrix<T> centres;                           // k x d
    Matrix<row_sum_t<T>> sums;                   // k x d, running sums of the members
    std::vector<std::uint64_t> counts;           // k
    std::vector<std::uint64_t> labels;           // n
    std::vector<std::uint64_t> second_labels;    // n: the cluster a move would try first
    std::vector<T> removal_gains;                // n: distance to own centre times leave factor
    std::vector<T> leave_factors;                // k: c / (c - 1), or 1e30 below two members
    std::vector<T> join_factors;                 // k: c / (c + 1)
    std::vector<std::uint64_t> last_update_step;  // k: when the cluster last gained or lost a point

    T distance(std::size_t j, const T* x) const { return online::distance_to(centres, j, x); }
    // out[j] = distance(j, x) for every centre, measured a block at a time.
    void distances(const T* x, T* out) const {
        sq_distances_to_centres(x, centres.values.data(), k, d, out);
    }
    // Both factors of cluster j from its current count.
    void set_factors(std::size_t j);
    // Moves point i (coordinates x) from cluster `from` to `to`, rebuilding
    // both centres from the running sums; the left cluster becomes the
    // point's second label.
    void transfer_point(std::size_t i, std::size_t from, std::size_t to, const T* x);
};

// The quick-transfer stage: moves points to their second label while that
// pays, in passes until one moves nothing or max_iter passes were made.
template <class T>
void quick_transfer_stage(State<T>& s, std::uint64_t max_iter);

}  // namespace vorq::hartigan_wong
