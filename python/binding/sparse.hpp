// SciPy CSR matrices as validated views over their borrowed arrays.
#pragma once

#include <optional>

#include "binding/arrays.hpp"
#include "core/csr.hpp"

namespace vorq::py {

// An index array ("indices" or "indptr"): int32 or int64, contiguous.
struct CsrIndexHandle {
    CsrIndexArray array;
    Ref ref;
};
CsrIndexHandle csr_index_array_from_python(PyObject* o, const char* name);

// Holds the three arrays for the call; `view` reads them in place.
template <class F>
struct CsrHandle {
    CsrMatrixView<F> view;
    Ref data;
    CsrIndexHandle indices;
    CsrIndexHandle indptr;
};

// Reads `format`, `shape`, `data`, `indices` and `indptr` of `o` and checks
// the structure; the errors are the interpreter's or ValueErrors. An object
// that is no CSR matrix, or one of other values than F, gets a note naming
// argument 'data', what it is and what to do.
template <class F>
CsrHandle<F> csr_from_python(PyObject* o);

}  // namespace vorq::py
