/*
 * Holds the help text of get_parallelism in a one-entry table that runtime_docs() returns as a
 * span for tables() to collect.
 */
#include "docs/tables.hpp"

namespace vorq::py::docs {
namespace {
const DocText kDocs[] = {
    {"get_parallelism",
     "Number of threads in the module's pool.\n\n"
     "The pool size is read once per process from OMP_NUM_THREADS (a positive\n"
     "integer); without it, the number of processors available.\n\n"
     "Returns: int."},
};
}  // namespace
VORQ_DOC_TABLE(runtime)
}  // namespace vorq::py::docs
