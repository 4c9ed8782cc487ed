/*
 * Keeps the labels, counts, running sums, centres and factors of one run in step while points
 * change cluster. The constructor sizes the arrays and marks each cluster as untouched.
 * transfer_point then updates them for one move, but leaves removal_gains and last_update_step as
 * they were.
 */
#include "cluster/kmeans/hartigan_wong/state.hpp"

namespace vorq::hartigan_wong {

template <class T>
State<T>::State(const MatrixView<T>& data_, std::size_t k_)
    : data(data_),
      n(data_.n_rows),
      k(k_),
      d(data_.n_cols),
      rows(data_),
      recentre(data_, std::nullopt),
      centres(k_, data_.n_cols),
      sums(k_, data_.n_cols),
      counts(k_, 0),
      // Zeroed in polled blocks: they come before the first polled pass.
      labels(zeroed_vector_polled<std::uint64_t>(data_.n_rows, &throw_if_interrupted)),
      second_labels(zeroed_vector_polled<std::uint64_t>(data_.n_rows, &throw_if_interrupted)),
      removal_gains(zeroed_vector_polled<T>(data_.n_rows, &throw_if_interrupted)),
      leave_factors(k_, T(0)),
      join_factors(k_, T(0)),
      last_update_step(k_, kUntouched) {}

template <class T>
void State<T>::set_factors(std::size_t j) {
    const std::uint64_t c = counts[j];
    const T ct = static_cast<T>(c);
    join_factors[j] = ct / (ct + T(1));
    // Four members give 4/5 and 4/3; a single one would divide by zero here.
    leave_factors[j] = c >= 2 ? ct / (ct - T(1)) : T(1e30);
}

template <class T>
void State<T>::transfer_point(std::size_t i, std::size_t from, std::size_t to, const T* x) {
    VORQ_ASSERT(from < k && to < k, "index out of range for the clusters");
    // Set before the rebuilds, which are handed the labels as the new membership.
    labels[i] = to;
    const std::span<const std::uint64_t> members(labels);
    counts[from] -= 1;
    online::subtract_row(sums, from, x);
    // An emptied cluster has no mean, so its centre row stays as it was.
    if (counts[from] != 0) recentre(centres, sums, members, from, counts[from]);
    counts[to] += 1;
    online::add_row(sums, to, x);
    recentre(centres, sums, members, to, counts[to]);
    second_labels[i] = from;
    set_factors(from);
    set_factors(to);
}

template struct State<float>;
template struct State<double>;

}  // namespace vorq::hartigan_wong
