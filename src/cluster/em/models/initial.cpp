#include "cluster/em/models/initial.hpp"

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include "cluster/em/models/common.hpp"
#include "core/interrupt.hpp"

namespace vorq::em {
namespace {

// pow(k, -2/d), the exponent formed in T first.
template <class T>
T shrink_factor(std::size_t k, std::size_t d) {
    return std::pow(static_cast<T>(k), T(-2) / static_cast<T>(d));
}

template <class T>
const T* read_row(const MatrixView<T>& data, std::size_t i, std::vector<T>& buffer) {
    if (data.is_row_contiguous()) return data.ptr + static_cast<std::ptrdiff_t>(i) * data.row_stride;
    vorq::detail::copy_view_row(data, i, std::span<T>(buffer));
    return buffer.data();
}

// Column means: the sums of the rows, in order, divided by n.
template <class T>
std::vector<T> column_means(const MatrixView<T>& data, std::vector<T>& buffer) {
    const std::size_t d = data.n_cols;
    std::vector<T> s(d, T(0));
    for (std::size_t i = 0; i < data.n_rows; ++i) {
        const T* x = read_row(data, i, buffer);
        for (std::size_t j = 0; j < d; ++j) s[j] += x[j];
    }
    const T tn = static_cast<T>(data.n_rows);
    for (std::size_t j = 0; j < d; ++j) s[j] = s[j] / tn;
    return s;
}

// Column sums and column sums of squares over the rows in order: the raw
// moments of the textbook forms.
template <class T>
std::pair<std::vector<T>, std::vector<T>> column_raw_moments(const MatrixView<T>& data,
                                                             std::vector<T>& buffer) {
    std::vector<T> s(data.n_cols, T(0)), q(data.n_cols, T(0));
    for (std::size_t i = 0; i < data.n_rows; ++i) {
        const T* x = read_row(data, i, buffer);
        for (std::size_t j = 0; j < data.n_cols; ++j) {
            s[j] += x[j];
            q[j] += x[j] * x[j];
        }
    }
    return {std::move(s), std::move(q)};
}

}  // namespace

template <class T>
InitialSpread<std::vector<T>> initial_diagonal_variances(const MatrixView<T>& data, std::size_t k, EmVariant variant) {
    const std::size_t n = data.n_rows, d = data.n_cols;
    const T tn = static_cast<T>(n), m = kMinVariance<T>;
    std::vector<T> buffer(d), v(d, T(0));
    if (variant == EmVariant::two_pass) {
        const std::vector<T> mu = column_means(data, buffer);
        for (std::size_t i = 0; i < n; ++i) {
            if (i % 1024 == 0) throw_if_interrupted();  // a pass over every row
            const T* x = read_row(data, i, buffer);
            for (std::size_t j = 0; j < d; ++j) v[j] += (x[j] - mu[j]) * (x[j] - mu[j]);
        }
        for (T& e : v) e = e / tn;
    } else if (variant == EmVariant::textbook) {
        const auto [s, q] = column_raw_moments(data, buffer);
        for (std::size_t j = 0; j < d; ++j) {
            const T mean = s[j] / tn;
            v[j] = q[j] / tn - mean * mean;
        }
    } else {
        // Welford, one pass: the mean moves by delta / t, m2 gains the
        // product of the deviations from the old and the new mean.
        std::vector<T> mu(d, T(0));
        for (std::size_t i = 0; i < n; ++i) {
            if (i % 1024 == 0) throw_if_interrupted();  // a pass over every row
            const T* x = read_row(data, i, buffer);
            const T r = T(1) / static_cast<T>(i + 1);
            for (std::size_t j = 0; j < d; ++j) {
                const T y = x[j];
                const T delta = y - mu[j];
                const T next = mu[j] + delta * r;
                v[j] += (y - next) * delta;
                mu[j] = next;
            }
        }
        for (T& e : v) e = e / tn;
    }
    const bool past = std::any_of(v.begin(), v.end(), [](T e) { return !std::isfinite(e); });
    const T c = shrink_factor<T>(k, d);
    for (T& e : v) e = at_least(c * at_least(e, m), m);
    return {std::move(v), past};
}

template <class T>
InitialSpread<T> initial_spherical_variance(const MatrixView<T>& data, std::size_t k, EmVariant variant) {
    const std::size_t n = data.n_rows, d = data.n_cols;
    const T tn = static_cast<T>(n), m = kMinVariance<T>;
    std::vector<T> buffer(d);
    T S = T(0);
    if (variant == EmVariant::two_pass) {
        const std::vector<T> mu = column_means(data, buffer);
        for (std::size_t i = 0; i < n; ++i) {
            if (i % 1024 == 0) throw_if_interrupted();  // a pass over every row
            const T* x = read_row(data, i, buffer);
            for (std::size_t j = 0; j < d; ++j) S += (x[j] - mu[j]) * (x[j] - mu[j]);
        }
    } else if (variant == EmVariant::textbook) {
        const auto [c, q] = column_raw_moments(data, buffer);
        for (std::size_t j = 0; j < d; ++j) {
            const T mu = c[j] / tn;
            S += q[j] - (mu * tn) * mu;
        }
    } else {
        std::vector<T> mu(d, T(0)), next(d);
        for (std::size_t i = 0; i < n; ++i) {
            if (i % 1024 == 0) throw_if_interrupted();  // a pass over every row
            const T* x = read_row(data, i, buffer);
            const T r = T(1) / static_cast<T>(i + 1);
            T p = T(0);
            for (std::size_t j = 0; j < d; ++j) {
                const T y = x[j];
                const T delta = y - mu[j];
                next[j] = mu[j] + r * delta;
                p += (y - next[j]) * delta;
            }
            S += p;
            mu.swap(next);
        }
    }
    const T v = S / (tn * static_cast<T>(d));
    return {at_least(shrink_factor<T>(k, d) * at_least(v, m), m), !std::isfinite(v)};
}

template <class T>
InitialSpread<std::vector<T>> initial_covariance(const MatrixView<T>& data, std::size_t k, EmVariant variant) {
    const std::size_t n = data.n_rows, d = data.n_cols;
    const T tn = static_cast<T>(n), m = kMinVariance<T>;
    std::vector<T> buffer(d), P(checked_mul(d, d), T(0));
    std::vector<T> mu;
    if (variant != EmVariant::textbook) {
        // Means first, then the scatter of the deviations: a covariance
        // that does not move with the origin, as the fit's own passes do
        // not (a moment about 0 grows with the data's offset, and the first
        // expectation step reads the rows through it).
        mu = column_means(data, buffer);
        std::vector<T> delta(d);
        for (std::size_t i = 0; i < n; ++i) {
            if (i % 1024 == 0) throw_if_interrupted();  // a pass over every row
            const T* x = read_row(data, i, buffer);
            for (std::size_t j = 0; j < d; ++j) delta[j] = x[j] - mu[j];
            scatter_lower(P.data(), d, delta.data(), delta.data());
        }
        mu.clear();
    } else {
        // Raw moments: the sums and the products of the rows themselves.
        std::vector<T> s(d, T(0));
        for (std::size_t i = 0; i < n; ++i) {
            if (i % 1024 == 0) throw_if_interrupted();  // a pass over every row
            const T* x = read_row(data, i, buffer);
            for (std::size_t j = 0; j < d; ++j) s[j] += x[j];
            scatter_lower(P.data(), d, x, x);
        }
        mu = std::move(s);
        for (T& e : mu) e = e / tn;
    }
    // Only the variances are floored, as every M-step floors them: a
    // covariance floored to +m where it is negative is no covariance, and
    // from a few dozen columns no longer positive definite.
    bool past = false;
    for (std::size_t i = 0; i < d; ++i)
        for (std::size_t j = 0; j <= i; ++j) {
            T v = P[i * d + j] / tn;
            if (!mu.empty()) v = v - mu[i] * mu[j];
            past = past || !std::isfinite(v);
            if (i == j) v = at_least(v, m);
            P[i * d + j] = v;
            P[j * d + i] = v;
        }
    const T c = shrink_factor<T>(k, d);
    for (std::size_t i = 0; i < d; ++i)
        for (std::size_t j = 0; j < d; ++j) {
            T& e = P[i * d + j];
            e = i == j ? at_least(e * c, m) : e * c;
        }
    return {std::move(P), past};
}

#define VORQ_EM_INITIAL(T)                                                                           \
    template InitialSpread<std::vector<T>> initial_diagonal_variances<T>(const MatrixView<T>&, std::size_t, EmVariant); \
    template InitialSpread<T> initial_spherical_variance<T>(const MatrixView<T>&, std::size_t, EmVariant);             \
    template InitialSpread<std::vector<T>> initial_covariance<T>(const MatrixView<T>&, std::size_t, EmVariant);
VORQ_EM_INITIAL(float)
VORQ_EM_INITIAL(double)
#undef VORQ_EM_INITIAL

}  // namespace vorq::em
