// The initial centres of every k-means variant: random rows, the first rows,
// k-means++ and k-geometric++ seeding, or centres given by the caller, on
// dense and CSR data; and the ++ seedings that also leave each point's
// nearest (or two nearest) centres for the algorithm that follows.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/csr.hpp"
#include "core/data.hpp"
#include "core/random.hpp"

namespace vorq {

enum class InitKind : std::uint8_t { Random = 0, First = 1, KMeansPlusPlus = 2, KGeometricPlusPlus = 3, Fixed = 4 };

template <class T>
struct KMeansInit {
    using Kind = InitKind;
    Kind kind = Kind::Random;
    Pcg32 rng{};       // Random and the ++ seedings
    Matrix<T> fixed;   // Fixed: k x d, row-major

    bool draws_or_takes_rows() const { return kind != Kind::Fixed; }
};

// Fills centre rows 0 .. k-1 (a zero-filled row-major k x d matrix).
template <class T>
void init_centers(KMeansInit<T>& init, const MatrixView<T>& data, Matrix<T>& centres, std::size_t k);
template <class T>
void init_centers(KMeansInit<T>& init, const CsrMatrixView<T>& data, Matrix<T>& centres, std::size_t k);

// init_centers for rows whose largest magnitude is `largest`, where only
// the rows' directions matter: the ++ seedings draw from the squared
// distances between the rows scaled by the one power of two that keeps those
// squares in range (the rows as they are where theirs are), so their draws
// are the same at every magnitude of the data where the scaled rows are
// exact. The centres are the rows as given.
template <class T>
void init_centers_scale_free(KMeansInit<T>& init, const MatrixView<T>& data, T largest, Matrix<T>& centres,
                             std::size_t k);
template <class T>
void init_centers_scale_free(KMeansInit<T>& init, const CsrMatrixView<T>& data, T largest, Matrix<T>& centres,
                             std::size_t k);

// k distinct rows in draw order.
template <class T>
void random_init_centers(Pcg32& rng, const MatrixView<T>& data, Matrix<T>& centres, std::size_t k);
template <class T>
void random_init_centers(Pcg32& rng, const CsrMatrixView<T>& data, Matrix<T>& centres, std::size_t k);

// The ++ seedings that also record, per point, the squared distance to the
// nearest centre and its index (lowest index on ties). `min_distances` comes
// filled with +inf and `labels` with 0.
template <class T>
void init_centers_with_distances(KMeansInit<T>& init, const MatrixView<T>& data, Matrix<T>& centres,
                                 std::size_t k, std::span<T> min_distances,
                                 std::span<std::uint64_t> labels);

// The same with the two nearest centres: pairs (d1, d2) of squared distances
// side by side (filled with +inf), nearest and second labels (filled with 0).
template <class T>
struct TwoNearestState {
    std::span<T> pairs;
    std::span<std::uint64_t> nearest;
    std::span<std::uint64_t> second;
};
template <class T>
void init_centers_with_two_nearest(KMeansInit<T>& init, const MatrixView<T>& data,
                                   Matrix<T>& centres, std::size_t k, TwoNearestState<T> state);

}  // namespace vorq
