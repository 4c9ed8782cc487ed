#include "cluster/kmeans/reference.hpp"

#include "core/error.hpp"
#include "core/interrupt.hpp"

namespace vorq {

template <class T>
Matrix<T> rows_less(const MatrixView<T>& data, const std::vector<T>& m) {
    const std::size_t n = data.n_rows, d = data.n_cols;
    VORQ_ASSERT(m.size() == d, "the reference point does not match the rows");
    Matrix<T> out(n, d);
    for (std::size_t i = 0; i < n; ++i) {
        stop_if_cancelled(i);
        T* row = out.values.data() + i * d;
        for (std::size_t t = 0; t < d; ++t) row[t] = data.at(i, t) - m[t];
    }
    return out;
}

template Matrix<float> rows_less<float>(const MatrixView<float>&, const std::vector<float>&);

}  // namespace vorq
