// The bounds of the Elkan and Hamerly forms of spherical k-means turn
// similarities into angles, which holds only for rows of unit length: on
// other rows they prune the true nearest centre. These find the first row
// that is neither a zero row nor of unit length up to the rounding of a row
// that was scaled to unit length in its own element type.
#pragma once

#include <cstddef>
#include <limits>
#include <optional>

#include "core/csr.hpp"
#include "core/data.hpp"

namespace vorq {

// A row of m values scaled to unit length in T (a norm from a sum of m
// squares, then one division per value) has |x|^2 - 1 within about m + 4
// half-units in the last place of T; summing its squares in double for the
// check adds at most m more for double rows. So m + 4 whole units.
template <class T>
double unit_length_tolerance(std::size_t m) {
    return (static_cast<double>(m) + 4.0) * static_cast<double>(std::numeric_limits<T>::epsilon());
}

// A row that cannot be used, with its squared length (in long double, so
// that a tiny or huge double row shows its own).
struct NonUnitRow {
    std::size_t row;
    long double squared_length;
};

// Polls for Ctrl-C (throws Interrupted); dense rows are scanned on the
// pool. A CSR row counts a repeated column with its last stored value, as
// the passes read it.
template <class T>
std::optional<NonUnitRow> first_non_unit_row(const MatrixView<T>& data);
template <class T>
std::optional<NonUnitRow> first_non_unit_row(const CsrMatrixView<T>& data);

}  // namespace vorq
