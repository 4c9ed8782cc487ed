#include "cluster/reference_point.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include "cluster/kmeans/util.hpp"
#include "core/interrupt.hpp"
#include "math/scaling.hpp"

namespace vorq {

template <class T>
std::vector<T> reference_point(const T* x, std::size_t n, std::size_t d, int finer) {
    std::vector<T> m(d, T(0));
    if (n == 0) return m;
    std::vector<T> lo(x, x + d), hi(x, x + d);
    // Single-threaded passes over all the data: they count their work like
    // every long loop, so that Ctrl-C reaches them at millions of rows.
    for (std::size_t i = 0; i < n; ++i) {
        count_work(d);
        for (std::size_t t = 0; t < d; ++t) {
            const T v = x[i * d + t];
            lo[t] = std::min(lo[t], v);
            hi[t] = std::max(hi[t], v);
            m[t] = m[t] + v;
        }
    }
    const T count = static_cast<T>(n);
    bool in_range = true;
    for (T& v : m) {
        v = v / count;
        in_range = in_range && std::isfinite(v);
    }
    // Sums past the largest number: the mean of the rows scaled down.
    if (!in_range) m = row_mean(x, n, d);
    for (std::size_t t = 0; t < d; ++t) {
        // A range past the largest number has no unit of its own: there q
        // is that of the largest magnitude, which m is a multiple of.
        // A mean whose last bit is 2^q or coarser is on the grid already.
        const T range = hi[t] - lo[t];
        const int q = (std::isfinite(range) ? unit_exponent(range) : unit_exponent(std::max(-lo[t], hi[t]))) - finer;
        if (m[t] != T(0) && unit_exponent(m[t]) - q >= std::numeric_limits<T>::digits - 1) continue;
        const T r = std::nearbyint(times_power_of_two(m[t], -static_cast<std::int64_t>(q)));
        m[t] = r == T(0) ? T(0) : times_power_of_two(r, q);
    }
    return m;
}

template std::vector<float> reference_point<float>(const float*, std::size_t, std::size_t, int);
template std::vector<double> reference_point<double>(const double*, std::size_t, std::size_t, int);

}  // namespace vorq
