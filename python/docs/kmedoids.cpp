#include "docs/tables.hpp"

namespace vorq::py::docs {
namespace {
// The k-medoids functions carry their own texts; these complete them.
const DocText kDocs[] = {
    {"dynmsc",
     ":param minimum_k: smallest number of clusters evaluated (the largest is len(meds))\n"
     ":type minimum_k: int"},
};
}  // namespace
VORQ_DOC_TABLE(kmedoids)
}  // namespace vorq::py::docs
