/*
 * Opens a priority cursor over the tree that an index view borrows. Both public openers go through
 * open_cursor and differ only in the CursorDistance they pass; it checks the element type, then
 * the kind, and hands the tree to the matching cursor constructor. Refusals are panics, not
 * returned errors, so callers must rule out unsupported kinds beforehand.
 */
#include "search/index_variant.hpp"

#include <type_traits>

namespace vorq {
namespace {

template <class T>
std::unique_ptr<PrioritySearcher<T>> open_cursor(const IndexVariantRef& index, CursorDistance kind) {
    constexpr bool wide = std::is_same_v<T, double>;
    // Tested before the kind, so a kd-tree index of the wrong element type reports the type
    // mismatch.
    if (index.is_f64 != wide)
        panic(wide ? "internal error: entered unreachable code: priority_searcher called with f32 "
                     "variant on f64 impl"
                   : "internal error: entered unreachable code: priority_searcher called with f64 "
                     "variant on f32 impl");
    switch (index.kind) {
        case IndexKind::vp_tree: {
            const auto* tree = std::get_if<const VPTree<T>*>(&index.tree);
            // get_if gives null when the variant holds another alternative, so this catches both a
            // kind that disagrees with the stored tree and a null tree pointer.
            VORQ_ASSERT(tree && *tree, "vantage-point index without its tree");
            return vp_cursor_new(**tree, kind);
        }
        case IndexKind::cover_tree: {
            const auto* tree = std::get_if<const CoverTree<T>*>(&index.tree);
            VORQ_ASSERT(tree && *tree, "cover-tree index without its tree");
            return cover_cursor_new(**tree, kind);
        }
        case IndexKind::kd_tree:
            panic("KdTree does not support arbitrary distance metrics for priority search; use "
                  "VPTree or CoverTree");
        case IndexKind::linear_scan:
            panic("LinearScan index does not support priority search; use VPTree or CoverTree");
    }
    // Reached only by a value outside the four enumerators, since each case returns or panics.
    panic("unknown search index kind");
}

}  // namespace

template <class T>
std::unique_ptr<PrioritySearcher<T>> priority_searcher(const IndexVariantRef& index) {
    return open_cursor<T>(index, CursorDistance::query_metric);
}

template <class T>
std::unique_ptr<PrioritySearcher<T>> priority_searcher_euclidean(const IndexVariantRef& index) {
    return open_cursor<T>(index, CursorDistance::euclidean);
}

// The template bodies live in this source file, so other sources can link only against the
// instantiations listed here.
template std::unique_ptr<PrioritySearcher<float>> priority_searcher<float>(const IndexVariantRef&);
template std::unique_ptr<PrioritySearcher<double>> priority_searcher<double>(const IndexVariantRef&);
template std::unique_ptr<PrioritySearcher<float>> priority_searcher_euclidean<float>(
    const IndexVariantRef&);
template std::unique_ptr<PrioritySearcher<double>> priority_searcher_euclidean<double>(
    const IndexVariantRef&);

}  // namespace vorq
