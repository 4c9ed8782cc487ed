#include "docs/tables.hpp"

namespace vorq::py::docs {
namespace {
constexpr std::span<const DocText> kDocs{};
}  // namespace
VORQ_DOC_TABLE(hdbscan)
}  // namespace vorq::py::docs
