// The families' description tables. Adding a family's table is one line in
// VORQ_DOC_FAMILIES and a file python/docs/<family>.cpp that defines
// `<family>_docs()` with VORQ_DOC_TABLE.
#pragma once

#include <array>
#include <span>

#include "docs/docs.hpp"

#define VORQ_DOC_FAMILIES(X) \
    X(runtime) X(kmeans) X(search) X(density) X(mixture_em) X(hierarchical) X(hdbscan) X(outlier) X(evaluation)

// Defines `<family>_docs()` over the array `kDocs` of the file.
#define VORQ_DOC_TABLE(FAMILY) \
    std::span<const ::vorq::py::docs::DocText> FAMILY##_docs() { return kDocs; }

namespace vorq::py::docs {

#define VORQ_DECLARE_DOCS(FAMILY) std::span<const DocText> FAMILY##_docs();
VORQ_DOC_FAMILIES(VORQ_DECLARE_DOCS)
#undef VORQ_DECLARE_DOCS

inline auto tables() {
#define VORQ_LIST_DOCS(FAMILY) FAMILY##_docs(),
    return std::array{VORQ_DOC_FAMILIES(VORQ_LIST_DOCS)};
#undef VORQ_LIST_DOCS
}

}  // namespace vorq::py::docs
