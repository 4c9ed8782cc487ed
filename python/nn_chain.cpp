// The NN-chain family: nn_chain over a condensed matrix (the shared
// hierarchical entry), geometric NN-chain over cluster centres, and
// incremental NN-chain over a vantage-point or cover-tree index.
#include <string>

#include "binding/args.hpp"
#include "binding/arrays.hpp"
#include "binding/registry.hpp"
#include "binding/runner.hpp"
#include "cluster/hierarchical/geometric_nn_chain.hpp"
#include "cluster/hierarchical/incremental_nn_chain.hpp"
#include "cluster/hierarchical/nn_chain.hpp"
#include "families.hpp"
#include "hierarchical_entry.hpp"
#include "search_index.hpp"

namespace vorq::py {
namespace {

// Wraps the nn_chain function template in a type, so that the table below can name it as a macro
// argument. Input stays generic, and the call is resolved for whichever input type arrives.
struct NnChain {
    template <class Input>
    auto operator()(const Input& in, Linkage l) const { return nn_chain(in, l); }
};

// Cluster ids are 32 bits with the all-ones value reserved.
void require_id_range(std::size_t n) {
    // A full merge tree over n points has 2n - 1 nodes: n = 2^31 - 1 gives 2^32 - 3, a count that
    // 32-bit ids can number without reaching the reserved value.
    if (n >= (std::size_t{1} << 31)) throw value_error("number of points must be below 2^31");
}

template <class T>
Ref geometric_entry(Arguments& a) {
    const ArrayHandle<T> array = array_argument<T>(a[0], "data", 2);
    // A linkage of the wrong type fails here, before its name is looked up and before the row
    // count is tested.
    str_argument(a[1], "linkage");
    const MatrixView<T> data = array.view();
    const GeometricLinkage linkage =
        linkage_by_name(a[1], &geometric_linkage_from_name, kUnsupportedGeometricLinkage);
    require_points(data.n_rows);
    require_id_range(data.n_rows);
    return run_on_finite_rows(data, [&] { return geometric_nn_chain<T>(data, linkage); });
}

template <class T>
Ref incremental_entry(Arguments& a) {
    const ArrayHandle<T> array = array_argument<T>(a[0], "data", 2);
    str_argument(a[1], "linkage");
    const SearchIndexArg index = search_index_argument(a[2], "index");
    const MatrixView<T> data = array.view();
    const GeometricLinkage linkage =
        linkage_by_name(a[1], &geometric_linkage_from_name, kUnsupportedIncrementalLinkage);
    require_points(data.n_rows);
    require_id_range(data.n_rows);
    // The index is checked against these rows, the Euclidean metric and priority use before
    // variant_ref hands it to the run.
    require_index<T>(index, data, distance_of<T>(Metric::euclidean), IndexUse::priority);
    const IndexVariantRef ref = variant_ref(index.variant());
    return run_on_finite_rows(data, [&] {
        // Built inside the closure, so a call refused by the checks above does not pay for it;
        // rows stays alive until incremental_nn_chain returns.
        const ContiguousMatrix<T> rows = to_contiguous_rows(data);
        return incremental_nn_chain<T>(ref, rows.view(), linkage);
    });
}

const FunctionRow kFunctions[] = {
    VORQ_HIERARCHICAL_LINKAGE("nn_chain", NnChain),
    VORQ_FUNCTION("geometric_nn_chain_f32(data, linkage)", (&geometric_entry<float>)),
    VORQ_FUNCTION("geometric_nn_chain_f64(data, linkage)", (&geometric_entry<double>)),
    VORQ_FUNCTION("incremental_nn_chain_f32(data, linkage, index)", (&incremental_entry<float>)),
    VORQ_FUNCTION("incremental_nn_chain_f64(data, linkage, index)", (&incremental_entry<double>)),
};

}  // namespace

// kFunctions has static storage, so the Family stays valid whether it copies the rows or points at
// them.
Family nn_chain_family() { return Family{kFunctions, {}}; }

}  // namespace vorq::py
