#include "cluster/kmeans/lloyd_naive/lloyd_naive.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <span>
#include <vector>

#include "cluster/kmeans/init/init.hpp"
#include "cluster/kmeans/util.hpp"
#include "core/interrupt.hpp"

namespace vorq {
namespace {

// Straight to file descriptor 1; a failed or short write is not the
// clustering's concern, so it is dropped.
void report_empty_cluster() {
    const char* text = kEmptyClusterMessage;
    std::size_t left = std::strlen(text);
    while (left > 0) {
        const ssize_t w = ::write(STDOUT_FILENO, text, left);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return;
        text += w;
        left -= static_cast<std::size_t>(w);
    }
}

}  // namespace

template <class T>
Result<KMeansResult<T>> lloyd_naive_kmeans(KMeansWorkerInput<T>& input) {
    const MatrixView<T>& data = input.data;
    const std::size_t n = data.n_rows, d = data.n_cols, k = input.k;
    const T tol = input.tol;
    const T inf = std::numeric_limits<T>::infinity();

    std::vector<T> scratch(d, T(0));
    Matrix<T> centres(k, d);
    init_centers(input.init, data, centres, k);
    if (auto text = check_python_signals()) return error_text(std::move(*text));

    std::vector<std::uint64_t> labels(n, k);
    T cost = inf;
    std::uint64_t t = 0;
    while (t < input.max_iter) {
        t += 1;
        if (auto text = check_python_signals()) return error_text(std::move(*text));
        Matrix<T> old;
        const bool test_shift = tol > T(0);
        if (test_shift) old = centres;

        cost = T(0);
        std::uint64_t changed = 0;
        for (std::size_t i = 0; i < n; ++i) {
            detail::copy_view_row(data, i, std::span<T>(scratch));
            T best = inf;
            std::size_t lab = k;
            for (std::size_t j = 0; j < k; ++j) {
                const T dist = row_sq_distance(matrix_row(centres, j).data(), scratch.data(), d);
                if (best > dist) {
                    best = dist;
                    lab = j;
                }
            }
            // No distance below +inf (NaN or infinite coordinates): centre 0,
            // as the other Lloyd forms choose, so the update has a centre to use.
            if (lab == k) lab = 0;
            if (labels[i] != lab) {
                labels[i] = lab;
                changed += 1;
            }
            cost = cost + best;
        }
        if (changed == 0) break;

        std::vector<std::uint64_t> counts(k, 0);
        std::fill(centres.values.begin(), centres.values.end(), T(0));
        for (std::size_t i = 0; i < n; ++i) {
            detail::copy_view_row(data, i, std::span<T>(scratch));
            const std::size_t l = static_cast<std::size_t>(labels[i]);
            const std::span<T> c = matrix_row_mut(centres, l);
            for (std::size_t q = 0; q < d; ++q) c[q] = c[q] + scratch[q];
            counts[l] += 1;
        }
        for (std::size_t j = 0; j < k; ++j) {
            if (counts[j] == 0) {
                report_empty_cluster();
                continue;
            }
            const T s = T(1) / static_cast<T>(counts[j]);
            for (T& v : matrix_row_mut(centres, j)) v = v * s;
        }
        if (test_shift && converged(center_shift(centres, old), frobenius_norm(old), tol)) break;
    }

    KMeansResult<T> result;
    result.centers = std::move(centres);
    result.labels = std::move(labels);
    result.n_iter = t;
    result.value_a = cost;
    return result;
}

template Result<KMeansResult<float>> lloyd_naive_kmeans<float>(KMeansWorkerInput<float>&);
template Result<KMeansResult<double>> lloyd_naive_kmeans<double>(KMeansWorkerInput<double>&);

}  // namespace vorq
