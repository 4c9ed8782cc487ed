#include "binding/finite.hpp"

#include <cmath>
#include <optional>
#include <string>

#include "binding/errors.hpp"
#include "core/finite.hpp"

namespace vorq::py {
namespace {

// Throws the refusal for the value found at `at`, if any.
template <class T>
Result<void> refuse(Result<std::optional<MatrixPosition>>&& found, const char* name, auto&& value_at) {
    if (!found) return error_text(std::move(found).error());
    const std::optional<MatrixPosition>& at = found.value();
    if (!at) return {};
    // Spelled out: std::to_string would show a NaN with its sign bit as "-nan".
    const T value = value_at(*at);
    const char* shown = std::isnan(value) ? "nan" : value > T(0) ? "inf" : "-inf";
    throw value_error(std::string(name) + " must contain only finite values, found " + shown + " at row " +
                      std::to_string(at->row) + ", column " + std::to_string(at->col));
}

}  // namespace

template <class T>
Result<void> require_finite(const MatrixView<T>& v, const char* name, MagnitudeReach<T>* reach) {
    return refuse<T>(first_non_finite(v, reach), name, [&](const MatrixPosition& at) { return v.at(at.row, at.col); });
}

template <class T>
Result<void> require_finite(const CsrMatrixView<T>& m, const char* name) {
    // The first non-finite entry in storage order is its row's first one.
    return refuse<T>(first_non_finite(m), name, [&](const MatrixPosition& at) {
        for (std::size_t p = m.row_begin(at.row); p < m.row_end(at.row); ++p)
            if (!std::isfinite(m.data[p])) return m.data[p];
        return T(0);
    });
}

template Result<void> require_finite<float>(const MatrixView<float>&, const char*, MagnitudeReach<float>*);
template Result<void> require_finite<double>(const MatrixView<double>&, const char*, MagnitudeReach<double>*);
template Result<void> require_finite<float>(const CsrMatrixView<float>&, const char*);
template Result<void> require_finite<double>(const CsrMatrixView<double>&, const char*);

}  // namespace vorq::py
