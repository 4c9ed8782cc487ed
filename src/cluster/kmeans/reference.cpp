#include "cluster/kmeans/reference.hpp"

#include <algorithm>

#include "core/error.hpp"
#include "core/interrupt.hpp"

namespace vorq {

template <class T>
Matrix<T> rows_less(const MatrixView<T>& data, const std::vector<T>& m) {
    const std::size_t n = data.n_rows, d = data.n_cols;
    VORQ_ASSERT(m.size() == d, "the reference point does not match the rows");
    // Row-major input is read in place; any other layout once into a copy.
    const ContiguousMatrix<T> rows = to_contiguous_rows(data);
    const T* x = rows.data();
    Matrix<T> out(n, d);
    T* o = out.values.data();
    // Blocks of `per` rows as one run of values less m repeated, a loop the
    // compiler vectorises at any d (a loop over each row's d values costs
    // about 14 instructions a value at d = 2).
    const std::size_t per = std::max<std::size_t>(1, 256 / std::max<std::size_t>(d, 1));
    std::vector<T> pattern(per * d);
    for (std::size_t i = 0; i < per; ++i) std::copy(m.begin(), m.end(), pattern.begin() + static_cast<std::ptrdiff_t>(i * d));
    const T* p = pattern.data();
    for (std::size_t begin = 0; begin < n; begin += per) {
        count_work(per * d);
        const std::size_t values = (std::min(n, begin + per) - begin) * d;
        const T* r = x + begin * d;
        T* w = o + begin * d;
        for (std::size_t j = 0; j < values; ++j) w[j] = r[j] - p[j];
    }
    return out;
}

template Matrix<float> rows_less<float>(const MatrixView<float>&, const std::vector<float>&);

}  // namespace vorq
