#include "docs/tables.hpp"

namespace vorq::py::docs {
namespace {
constexpr std::span<const DocText> kDocs{};
}  // namespace
VORQ_DOC_TABLE(outlier)
}  // namespace vorq::py::docs
