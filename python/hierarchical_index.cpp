// The single-link functions over a search index: (data, [slack,] index,
// distance) bound and checked on the calling thread, one of the five
// spanning-tree searchers run on an interruptible worker.
#include <limits>
#include <string>

#include "binding/args.hpp"
#include "binding/arrays.hpp"
#include "binding/distance_args.hpp"
#include "binding/registry.hpp"
#include "binding/runner.hpp"
#include "cluster/hierarchical/single_link_index.hpp"
#include "families.hpp"
#include "hierarchical_entry.hpp"
#include "index_cursor.hpp"
#include "search/tree_distance.hpp"
#include "search_index.hpp"

namespace vorq::py {
namespace {

// Builds single-link merge histories from data rows and a search index built beforehand, without a
// full distance matrix as input. The rows in kFunctions reach one shared procedure through
// plain_entry or slack_entry, which put the Python arguments in a common order. That procedure
// converts the arguments, checks them against each other, and only then starts the worker, which
// runs the chosen algorithm. The result is wrapped as a merge-history object.
template <class T, class Run>
Ref single_link_index_entry(PyObject* data_arg, PyObject* slack_arg, PyObject* index_arg,
                            PyObject* distance_arg, Run&& run) {
    const ArrayHandle<T> array = array_argument<T>(data_arg, "data", 2);
    // Functions without a slack argument pass null and keep this 1, which satisfies the zero check
    // below; their lambda then ignores it.
    std::uint64_t slack = 1;
    if (slack_arg != nullptr) slack = u64_argument(slack_arg, "slack");
    const SearchIndexArg index = search_index_argument(index_arg, "index");
    const Distance<T>* distance = distance_argument<T>(distance_arg, "distance");
    const MatrixView<T> data = array.view();
    require_points(data.n_rows);
    // Checked only after all arguments are converted, so a bad index or distance argument is
    // reported before a zero slack.
    if (slack == 0) throw value_error("slack must be positive");
    const SearchIndexData<T>& built = require_index<T>(index, data, *distance, IndexUse::priority);
    const Metric metric = distance->metric();
    require_ordering_cursor(built, metric, "single link over a search index", "slink");
    if (data.n_rows >= kLeafCacheMaxPoints)
        throw value_error("number of points must be below 2^31 for single link over an index");
    const IndexVariantRef ref = variant_ref(index.variant());
    // The lambda refers to locals of this function, so the array, the index and the distance must
    // stay in place until run_interruptible returns.
    return merge_history_to_python(run_interruptible([&]() {
        // Made on the worker, so any copying stays off the calling thread. The input holds only a
        // view of rows, which must therefore live until run returns.
        const ContiguousMatrix<T> rows = to_contiguous_rows(data);
        const IndexSearchInput<T> input{
            ref, rows.view(), distance,
            pruning_distance_error<T>(metric, built.n_cols, built.row_scale)};
        return run(input, slack);
    }));
}

// The algorithm is a template parameter, not a runtime argument, so each instantiation is a plain
// function of Arguments that a table row can point to.
template <class T, Result<MergeHistory<T>> (*Algorithm)(const IndexSearchInput<T>&)>
Ref plain_entry(Arguments& a) {
    return single_link_index_entry<T>(
        a[0], nullptr, a[1], a[2],
        [](const IndexSearchInput<T>& in, std::uint64_t) { return Algorithm(in); });
}

// The positions follow the signature text in the slack macro, where slack comes second; change
// both together.
template <class T, Result<MergeHistory<T>> (*Algorithm)(const IndexSearchInput<T>&, std::uint64_t)>
Ref slack_entry(Arguments& a) {
    return single_link_index_entry<T>(
        a[0], a[1], a[2], a[3],
        [](const IndexSearchInput<T>& in, std::uint64_t slack) { return Algorithm(in, slack); });
}

// One use expands to two table rows, for float and double. The Python name is the C++ name plus
// the suffix, so renaming an algorithm also renames its Python functions.
#define VORQ_SINGLE_LINK_INDEX(NAME)                                                     \
    VORQ_FUNCTION(#NAME "_f32(data, index, distance)",                                   \
                  (&plain_entry<float, &NAME<float>>)),                                  \
        VORQ_FUNCTION(#NAME "_f64(data, index, distance)",                               \
                      (&plain_entry<double, &NAME<double>>))
#define VORQ_SINGLE_LINK_INDEX_SLACK(NAME)                                               \
    VORQ_FUNCTION(#NAME "_f32(data, slack, index, distance)",                            \
                  (&slack_entry<float, &NAME<float>>)),                                  \
        VORQ_FUNCTION(#NAME "_f64(data, slack, index, distance)",                        \
                      (&slack_entry<double, &NAME<double>>))

// The macro must match the algorithm's parameters: one that takes slack does not fit plain_entry's
// template parameter, and the row would not compile.
const FunctionRow kFunctions[] = {
    VORQ_SINGLE_LINK_INDEX(heap_of_searchers_single_link),
    VORQ_SINGLE_LINK_INDEX_SLACK(lazy_buffered_search_single_link),
    VORQ_SINGLE_LINK_INDEX(restarting_search_single_link),
    VORQ_SINGLE_LINK_INDEX_SLACK(buffered_search_single_link),
    VORQ_SINGLE_LINK_INDEX(boruvka_searchers_single_link),
};

#undef VORQ_SINGLE_LINK_INDEX
#undef VORQ_SINGLE_LINK_INDEX_SLACK

}  // namespace

// The class list is empty because the results use the merge-history classes that
// hierarchical_family already lists.
Family hierarchical_index_family() { return Family{kFunctions, {}}; }

}  // namespace vorq::py
