// A fingerprint of a matrix's values: what a search index keeps of the data
// it was built over, so that a call handing it other data can be refused.
#pragma once

#include <cstdint>

#include "core/data.hpp"
#include "core/error.hpp"

namespace vorq {

// A 64-bit hash of the shape and of the values in row-major order, whatever
// the layout: the same values in C or F order, copied or seen through
// strides, give the same fingerprint. Values as `==` compares them: -0.0 and
// 0.0 hash alike, and so does every NaN (any sign, any payload); every other
// change of a value's bits, one ulp included, is other data, and so is a
// change of the values' order. Reads the values once, at the speed of memory
// (a 256-bit body where the processor has AVX2, the same bits as the
// portable one). Runs on the pool in blocks of the flat order combined in
// block order, so the result depends on the values alone, not on the pool
// size; ends with "interrupted" once the stop request is set.
template <class T>
Result<std::uint64_t> value_fingerprint(const MatrixView<T>& v);

// The same with the 256-bit body (`wide`, only where the processor has
// AVX2) or the portable one: for the tests that both give the same bits.
template <class T>
Result<std::uint64_t> value_fingerprint_with(const MatrixView<T>& v, bool wide);

}  // namespace vorq
