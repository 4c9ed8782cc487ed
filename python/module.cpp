// The module `_vorq`: multi-phase initialisation and the registration of
// every function and class, in one fixed order.
#include <deque>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "binding/errors.hpp"
#include "binding/registry.hpp"
#include "binding/signals.hpp"
#include "core/blas_exit.hpp"
#include "core/parallel.hpp"
#include "docs/docs.hpp"
#include "families.hpp"

namespace vorq::py {
namespace {

// The kind decides two things: how a table entry is matched to a family's record, and which
// CPython object add_function builds for it. An Underscored entry is matched with its first
// character removed, while the other kinds match on the full name. Class entries are looked up
// among the class rows and go to add_class, so a function whose name is listed as Class is
// rejected.
enum class Kind {
    Function,     // unbound: __self__ and __module__ are None
    Bound,        // bound to the module under its own name
    Underscored,  // bound to the module under "_" + its record name
    Class,
};

// The name is the attribute the module ends up with, which is not always the record's own name.
// For an Underscored entry, register_everything skips the first character without looking at it,
// so the name must start with the underscore: "_fasterpam_f32" is matched to a record whose
// signature starts "fasterpam_f32(".
struct MasterEntry {
    const char* name;
    Kind kind;
};

// Every name of the module in registration order. A family's record that is
// not listed here, or that two families both provide, fails the import;
// names not built yet are skipped.
constexpr MasterEntry kMasterTable[] = {
    {"get_parallelism", Kind::Function},
    {"dbscan_f32", Kind::Function},
    {"dbscan_f64", Kind::Function},
    {"parallel_dbscan_f32", Kind::Function},
    {"parallel_dbscan_f64", Kind::Function},
    {"optics_f32", Kind::Function},
    {"optics_f64", Kind::Function},
    {"OpticsResultF32", Kind::Class},
    {"OpticsResultF64", Kind::Class},
    {"KMeansParams", Kind::Class},
    {"lloyd_f32", Kind::Function},
    {"lloyd_f64", Kind::Function},
    {"elkan_f32", Kind::Function},
    {"elkan_f64", Kind::Function},
    {"hamerly_f32", Kind::Function},
    {"hamerly_f64", Kind::Function},
    {"hartigan_wong_f32", Kind::Function},
    {"hartigan_wong_f64", Kind::Function},
    {"macqueen_f32", Kind::Function},
    {"macqueen_f64", Kind::Function},
    {"shallot_f32", Kind::Function},
    {"shallot_f64", Kind::Function},
    {"exponion_f32", Kind::Function},
    {"exponion_f64", Kind::Function},
    {"kmedians_f32", Kind::Function},
    {"kmedians_f64", Kind::Function},
    {"kgmedians_f32", Kind::Function},
    {"kgmedians_f64", Kind::Function},
    {"kgeometric_f32", Kind::Function},
    {"kgeometric_f64", Kind::Function},
    {"kgeometric_sh_f32", Kind::Function},
    {"kgeometric_sh_f64", Kind::Function},
    {"kharmonic_f32", Kind::Function},
    {"kharmonic_f64", Kind::Function},
    {"tkmeans_f32", Kind::Function},
    {"tkmeans_f64", Kind::Function},
    {"lloyd_blas_f32", Kind::Function},
    {"lloyd_blas_f64", Kind::Function},
    {"lloyd_naive_f32", Kind::Function},
    {"lloyd_naive_f64", Kind::Function},
    {"hartigan_wong_quick_f32", Kind::Function},
    {"hartigan_wong_quick_f64", Kind::Function},
    {"simp_elkan_f32", Kind::Function},
    {"simp_elkan_f64", Kind::Function},
    {"simp_hamerly_f32", Kind::Function},
    {"simp_hamerly_f64", Kind::Function},
    {"fuzzy_lloyd_f32", Kind::Function},
    {"fuzzy_lloyd_f64", Kind::Function},
    {"spherical_lloyd_f32", Kind::Function},
    {"spherical_lloyd_f64", Kind::Function},
    {"spherical_elkan_f32", Kind::Function},
    {"spherical_elkan_f64", Kind::Function},
    {"spherical_simp_elkan_f32", Kind::Function},
    {"spherical_simp_elkan_f64", Kind::Function},
    {"spherical_hamerly_f32", Kind::Function},
    {"spherical_hamerly_f64", Kind::Function},
    {"spherical_simp_hamerly_f32", Kind::Function},
    {"spherical_simp_hamerly_f64", Kind::Function},
    {"spherical_lloyd_sparse_f32", Kind::Function},
    {"spherical_lloyd_sparse_f64", Kind::Function},
    {"spherical_elkan_sparse_f32", Kind::Function},
    {"spherical_elkan_sparse_f64", Kind::Function},
    {"spherical_simp_elkan_sparse_f32", Kind::Function},
    {"spherical_simp_elkan_sparse_f64", Kind::Function},
    {"spherical_hamerly_sparse_f32", Kind::Function},
    {"spherical_hamerly_sparse_f64", Kind::Function},
    {"spherical_simp_hamerly_sparse_f32", Kind::Function},
    {"spherical_simp_hamerly_sparse_f64", Kind::Function},
    {"diagonal_em_f32", Kind::Function},
    {"diagonal_em_f64", Kind::Function},
    {"spherical_em_f32", Kind::Function},
    {"spherical_em_f64", Kind::Function},
    {"multivariate_em_f32", Kind::Function},
    {"multivariate_em_f64", Kind::Function},
    {"von_mises_fisher_em_sparse_f32", Kind::Function},
    {"von_mises_fisher_em_sparse_f64", Kind::Function},
    {"pair_counting", Kind::Function},
    {"entropy_measures", Kind::Function},
    {"bcubed", Kind::Function},
    {"set_matching_purity", Kind::Function},
    {"maximum_matching_accuracy", Kind::Function},
    {"pair_sets_index", Kind::Function},
    {"simplified_silhouette_score", Kind::Function},
    {"silhouette_score", Kind::Function},
    {"davies_bouldin", Kind::Function},
    {"variance_ratio", Kind::Function},
    {"squared_error_stats", Kind::Function},
    {"c_index_score", Kind::Function},
    {"concordance", Kind::Function},
    {"cluster_radius_stats", Kind::Function},
    {"neighbor_consistency", Kind::Function},
    {"pbm", Kind::Function},
    {"dbcv_score", Kind::Function},
    {"cophenetic_distance_vector", Kind::Function},
    {"cophenetic_corr", Kind::Function},
    {"outlier_auroc", Kind::Function},
    {"outlier_adjusted_auroc", Kind::Function},
    {"outlier_adjusted_auprc", Kind::Function},
    {"outlier_adjusted_auprgc", Kind::Function},
    {"outlier_adjusted_average_precision", Kind::Function},
    {"outlier_adjusted_r_precision", Kind::Function},
    {"outlier_adjusted_maximum_f1", Kind::Function},
    {"outlier_adjusted_dcg", Kind::Function},
    {"outlier_average_precision", Kind::Function},
    {"outlier_auprc", Kind::Function},
    {"outlier_pr_curve", Kind::Function},
    {"outlier_prg_auc", Kind::Function},
    {"outlier_dcg", Kind::Function},
    {"outlier_ndcg", Kind::Function},
    {"outlier_maximum_f1", Kind::Function},
    {"outlier_precision_at_k", Kind::Function},
    {"outlier_r_precision", Kind::Function},
    {"hdbscan_prim_f32", Kind::Function},
    {"hdbscan_prim_f64", Kind::Function},
    {"slink_hdbscan_f32", Kind::Function},
    {"slink_hdbscan_f64", Kind::Function},
    {"heap_of_searchers_hdbscan_f32", Kind::Function},
    {"heap_of_searchers_hdbscan_f64", Kind::Function},
    {"restarting_search_hdbscan_f32", Kind::Function},
    {"restarting_search_hdbscan_f64", Kind::Function},
    {"boruvka_searchers_hdbscan_f32", Kind::Function},
    {"boruvka_searchers_hdbscan_f64", Kind::Function},
    {"buffered_search_hdbscan_f32", Kind::Function},
    {"buffered_search_hdbscan_f64", Kind::Function},
    {"lazy_buffered_search_hdbscan_f32", Kind::Function},
    {"lazy_buffered_search_hdbscan_f64", Kind::Function},
    {"HdbscanHierarchyF32", Kind::Class},
    {"HdbscanHierarchyF64", Kind::Class},
    {"agnes_f32", Kind::Function},
    {"agnes_f64", Kind::Function},
    {"anderberg_f32", Kind::Function},
    {"anderberg_f64", Kind::Function},
    {"muellner_f32", Kind::Function},
    {"muellner_f64", Kind::Function},
    {"nn_chain_f32", Kind::Function},
    {"nn_chain_f64", Kind::Function},
    {"geometric_nn_chain_f32", Kind::Function},
    {"geometric_nn_chain_f64", Kind::Function},
    {"incremental_nn_chain_f32", Kind::Function},
    {"incremental_nn_chain_f64", Kind::Function},
    {"set_agnes_f32", Kind::Function},
    {"set_agnes_f64", Kind::Function},
    {"set_anderberg_f32", Kind::Function},
    {"set_anderberg_f64", Kind::Function},
    {"set_muellner_f32", Kind::Function},
    {"set_muellner_f64", Kind::Function},
    {"set_nn_chain_f32", Kind::Function},
    {"set_nn_chain_f64", Kind::Function},
    {"heap_of_searchers_single_link_f32", Kind::Function},
    {"heap_of_searchers_single_link_f64", Kind::Function},
    {"lazy_buffered_search_single_link_f32", Kind::Function},
    {"lazy_buffered_search_single_link_f64", Kind::Function},
    {"restarting_search_single_link_f32", Kind::Function},
    {"restarting_search_single_link_f64", Kind::Function},
    {"buffered_search_single_link_f32", Kind::Function},
    {"buffered_search_single_link_f64", Kind::Function},
    {"boruvka_searchers_single_link_f32", Kind::Function},
    {"boruvka_searchers_single_link_f64", Kind::Function},
    {"slink_f32", Kind::Function},
    {"slink_f64", Kind::Function},
    {"clink_f32", Kind::Function},
    {"clink_f64", Kind::Function},
    {"MergeHistoryF32", Kind::Class},
    {"MergeHistoryF64", Kind::Class},
    {"angle_based_outlier_detection_f32", Kind::Function},
    {"angle_based_outlier_detection_f64", Kind::Function},
    {"fast_angle_based_outlier_detection_f32", Kind::Function},
    {"fast_angle_based_outlier_detection_f64", Kind::Function},
    {"approximate_local_correlation_integral_f32", Kind::Function},
    {"approximate_local_correlation_integral_f64", Kind::Function},
    {"distance_from_center_f32", Kind::Function},
    {"distance_from_center_f64", Kind::Function},
    {"distance_from_origin_f32", Kind::Function},
    {"distance_from_origin_f64", Kind::Function},
    {"random_f32", Kind::Function},
    {"random_f64", Kind::Function},
    {"zero_f32", Kind::Function},
    {"zero_f64", Kind::Function},
    {"correlation_outlier_probabilities_f32", Kind::Function},
    {"correlation_outlier_probabilities_f64", Kind::Function},
    {"db_outlier_detection_f32", Kind::Function},
    {"db_outlier_detection_f64", Kind::Function},
    {"db_outlier_score_f32", Kind::Function},
    {"db_outlier_score_f64", Kind::Function},
    {"dynamic_window_outlier_factor_f32", Kind::Function},
    {"dynamic_window_outlier_factor_f64", Kind::Function},
    {"flexible_lof_f32", Kind::Function},
    {"flexible_lof_f64", Kind::Function},
    {"intrinsic_dimensionality_outlier_score_f32", Kind::Function},
    {"intrinsic_dimensionality_outlier_score_f64", Kind::Function},
    {"influence_outlier_f32", Kind::Function},
    {"influence_outlier_f64", Kind::Function},
    {"isolation_forest_f32", Kind::Function},
    {"isolation_forest_f64", Kind::Function},
    {"k_nearest_neighbors_outlier_f32", Kind::Function},
    {"k_nearest_neighbors_outlier_f64", Kind::Function},
    {"k_nearest_neighbors_distance_deviation_f32", Kind::Function},
    {"k_nearest_neighbors_distance_deviation_f64", Kind::Function},
    {"k_nearest_neighbors_sos_f32", Kind::Function},
    {"k_nearest_neighbors_sos_f64", Kind::Function},
    {"local_density_factor_f32", Kind::Function},
    {"local_density_factor_f64", Kind::Function},
    {"local_density_outlier_factor_f32", Kind::Function},
    {"local_density_outlier_factor_f64", Kind::Function},
    {"local_intrinsic_dimensionality_f32", Kind::Function},
    {"local_intrinsic_dimensionality_f64", Kind::Function},
    {"local_isolation_coefficient_f32", Kind::Function},
    {"local_isolation_coefficient_f64", Kind::Function},
    {"local_correlation_integral_f32", Kind::Function},
    {"local_correlation_integral_f64", Kind::Function},
    {"local_outlier_factor_f32", Kind::Function},
    {"local_outlier_factor_f64", Kind::Function},
    {"local_outlier_probabilities_f32", Kind::Function},
    {"local_outlier_probabilities_f64", Kind::Function},
    {"lb_abod_f32", Kind::Function},
    {"lb_abod_f64", Kind::Function},
    {"outlier_detection_independence_neighbor_f32", Kind::Function},
    {"outlier_detection_independence_neighbor_f64", Kind::Function},
    {"simple_kernel_density_lof_f32", Kind::Function},
    {"simple_kernel_density_lof_f64", Kind::Function},
    {"simplified_lof_f32", Kind::Function},
    {"simplified_lof_f64", Kind::Function},
    {"subspace_outlier_degree_f32", Kind::Function},
    {"subspace_outlier_degree_f64", Kind::Function},
    {"stochastic_outlier_selection_f32", Kind::Function},
    {"stochastic_outlier_selection_f64", Kind::Function},
    {"weighted_knn_f32", Kind::Function},
    {"weighted_knn_f64", Kind::Function},
    {"connectivity_outlier_factor_f32", Kind::Function},
    {"connectivity_outlier_factor_f64", Kind::Function},
    {"variance_of_volume_f32", Kind::Function},
    {"variance_of_volume_f64", Kind::Function},
    {"kdeos_f32", Kind::Function},
    {"kdeos_f64", Kind::Function},
    {"intrinsic_stochastic_outlier_selection_f32", Kind::Function},
    {"intrinsic_stochastic_outlier_selection_f64", Kind::Function},
    {"lb_abod_kernel_f32", Kind::Function},
    {"lb_abod_kernel_f64", Kind::Function},
    {"build_vp_tree_f32", Kind::Function},
    {"build_vp_tree_f64", Kind::Function},
    {"build_cover_tree_f32", Kind::Function},
    {"build_cover_tree_f64", Kind::Function},
    {"build_kd_tree_f32", Kind::Function},
    {"build_kd_tree_f64", Kind::Function},
    {"build_linear_scan_f32", Kind::Function},
    {"build_linear_scan_f64", Kind::Function},
    {"SearchIndex", Kind::Class},
    {"_compute_pairwise_distances_f32", Kind::Bound},
    {"_compute_pairwise_distances_f64", Kind::Bound},
    {"_compute_pairwise_distances_condensed_f32", Kind::Bound},
    {"_compute_pairwise_distances_condensed_f64", Kind::Bound},
    {"_fasterpam_f32", Kind::Underscored},
    {"_fasterpam_f64", Kind::Underscored},
    {"_fasterpam_i32", Kind::Underscored},
    {"_fasterpam_i64", Kind::Underscored},
    {"_rand_fasterpam_f32", Kind::Underscored},
    {"_rand_fasterpam_f64", Kind::Underscored},
    {"_rand_fasterpam_i32", Kind::Underscored},
    {"_rand_fasterpam_i64", Kind::Underscored},
    {"_fastpam1_f32", Kind::Underscored},
    {"_fastpam1_f64", Kind::Underscored},
    {"_fastpam1_i32", Kind::Underscored},
    {"_fastpam1_i64", Kind::Underscored},
    {"_fastmsc_f32", Kind::Underscored},
    {"_fastmsc_f64", Kind::Underscored},
    {"_fastermsc_f32", Kind::Underscored},
    {"_fastermsc_f64", Kind::Underscored},
    {"_dynmsc_f32", Kind::Underscored},
    {"_dynmsc_f64", Kind::Underscored},
    {"_pam_swap_f32", Kind::Underscored},
    {"_pam_swap_f64", Kind::Underscored},
    {"_pam_swap_i32", Kind::Underscored},
    {"_pam_swap_i64", Kind::Underscored},
    {"_pam_build_f32", Kind::Underscored},
    {"_pam_build_f64", Kind::Underscored},
    {"_pam_build_i32", Kind::Underscored},
    {"_pam_build_i64", Kind::Underscored},
    {"_pammedsil_swap_f32", Kind::Underscored},
    {"_pammedsil_swap_f64", Kind::Underscored},
    {"_pamsil_swap_f32", Kind::Underscored},
    {"_pamsil_swap_f64", Kind::Underscored},
    {"_alternating_f32", Kind::Underscored},
    {"_alternating_f64", Kind::Underscored},
    {"_alternating_i32", Kind::Underscored},
    {"_alternating_i64", Kind::Underscored},
    {"_silhouette_f32", Kind::Underscored},
    {"_silhouette_f64", Kind::Underscored},
    {"_silhouette_i32", Kind::Underscored},
    {"_par_fasterpam_f32", Kind::Underscored},
    {"_par_fasterpam_f64", Kind::Underscored},
    {"_par_fasterpam_i32", Kind::Underscored},
    {"_par_fasterpam_i64", Kind::Underscored},
    {"_par_silhouette_f32", Kind::Underscored},
    {"_par_silhouette_f64", Kind::Underscored},
    {"_par_silhouette_i32", Kind::Underscored},
    {"_medoid_silhouette_f32", Kind::Underscored},
    {"_medoid_silhouette_f64", Kind::Underscored},
    {"_medoid_silhouette_i32", Kind::Underscored},
};

// Both arguments are ignored. The record is METH_NOARGS and registered as Kind::Function, so there
// is neither a module nor an argument to use. The value is read from pool_size() on each call and
// not cached here.
PyObject* get_parallelism(PyObject*, PyObject*) {
    return call_boundary([]() -> PyObject* {
        PyObject* n = PyLong_FromUnsignedLongLong(vorq::pool_size());
        // Creating the integer fails when Python cannot allocate it, so this is treated as a panic
        // and not as an error for the caller to handle.
        if (n == nullptr) vorq::panic("could not create the thread count");
        return n;
    });
}

// The text has to follow CPython's signature form: the name, the parameters in parentheses, then
// "\n--\n\n". record_name takes the name from it, described looks for the separator, and CPython
// itself derives __text_signature__ from it. Nothing follows the separator here, so help text for
// this function can come solely from the description table.
const FunctionRow kRuntimeFunctions[] = {
    {"get_parallelism()\n--\n\n", &get_parallelism, METH_STATIC | METH_NOARGS},
};

// The order of this list does not affect the order of names in the module, which follows
// kMasterTable; it decides merely which bad row is reported first. Each name a new family provides
// also needs an entry in kMasterTable, or the import fails.
std::vector<Family> families() {
    return {
        Family{kRuntimeFunctions, {}},
        distance_family(),
        kmeans_params_family(),
        kmeans_medians_family(),
        kmeans_lloyd_family(),
        kmeans_hartigan_family(),
        kmeans_hamerly_family(),
        kmeans_elkan_family(),
        kmeans_fuzzy_family(),
        search_family(),
        hierarchical_family(),
        hierarchical_index_family(),
        hdbscan_family(),
        evaluation_family(),
        kmedoids_family(),
        outlier_family(),
        intrinsic_dimensionality_family(),
        density_family(),
        spherical_kmeans_family(),
        mixture_em_family(),
        evaluation_internal_family(),
        nn_chain_family(),
        outlier_angle_family(),
        outlier_sos_family(),
    };
}

// The function name is the signature line up to "(".
std::string record_name(const FunctionRow& row) {
    // For "get_parallelism()\n--\n\n" the "(" is at index 15, so the first 15 characters,
    // "get_parallelism", are the name. Without a "(" find gives npos and the whole text becomes
    // the name, which the lookup in register_everything then rejects unless it happens to equal a
    // listed name. The doc pointer must not be null, since a string_view is built from it
    // directly.
    std::string_view doc(row.doc);
    return std::string(doc.substr(0, doc.find('(')));
}

// Publishes a value in two steps: its name goes into the module's __all__, then the value is set
// as an attribute. Names are appended without a check for duplicates, so __all__ relies on
// register_everything passing each name once. The order of calls is therefore the order of
// __all__.
void add_to_module(PyObject* module, PyObject* name, PyObject* value) {
    // On the first call the module normally has no __all__ yet, and the AttributeError is the
    // signal to create it. Later calls find that same list. An error of another type is passed on,
    // because it does not mean that the list is missing.
    Ref all = Ref::steal(PyObject_GetAttrString(module, "__all__"));
    if (!all) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw_raised();
        PyErr_Clear();
        all = Ref::steal(PyList_New(0));
        // The code below uses the list without checking it again, so it depends on panic not
        // returning.
        if (!all) vorq::panic("could not create __all__");
        // The module takes its own reference to the list while this function keeps one too, so the
        // append below changes the very list that the module holds.
        check_status(PyObject_SetAttrString(module, "__all__", all.get()));
    } else if (!PyList_Check(all.get())) {
        // A tuple is a legal __all__ in Python but ends up here as a TypeError, because
        // PyList_Append needs a real list.
        throw type_error(not_an_instance(all.get(), "list"));
    }
    // A failed append leaves a Python exception pending. It is cleared first because the failure
    // is reported through panic instead.
    if (PyList_Append(all.get(), name) < 0) {
        PyErr_Clear();
        vorq::panic("could not append __name__ to __all__");
    }
    // Setting the attribute takes a new reference, so callers keep ownership of what they passed
    // and may release it afterwards. If this fails, the name is already in __all__, but the
    // exception thrown here ends the registration.
    check_status(PyObject_SetAttr(module, name, value));
}

// Records which entries of the description table have been used, so that register_everything can
// reject the leftovers at the end. The set compares addresses and not characters: docs::find must
// hand out the same pointers that docs::all lists, and an equal text at another address does not
// count as used. It is filled by described and describe_class, so the final check has to come
// after both have run for all the names.
std::set<const char*>& used_descriptions() {
    static std::set<const char*> used;
    return used;
}

// The description table's text for `name` follows the signature line, or
// the row's own text where it has one; the result lives for the process.
const char* described(const char* doc, std::string_view name) {
    // This is the marker CPython uses to split a built-in's signature from its documentation. It
    // is 5 characters long, which matters for the arithmetic with sep below.
    static constexpr std::string_view kSeparator = "\n--\n\n";
    const std::string_view d(doc);
    const std::size_t sep = d.find(kSeparator);
    // Without a signature line the row's text is returned untouched, and the table is not
    // consulted. A description listed for such a name therefore stays unused and makes the import
    // fail at the end.
    if (sep == std::string_view::npos) return doc;
    const char* text = docs::find(name);
    // A function or method without a table entry is not an error: it keeps the text it came with.
    // The check works in the other direction, from descriptions to names.
    if (text == nullptr) return doc;
    used_descriptions().insert(text);
    // A deque is needed because push_back leaves its existing elements where they are. The
    // returned c_str() pointers are stored in method records, and a vector would move its strings
    // when it grows, which would leave the pointers to short strings dangling.
    static std::deque<std::string> texts;
    // Tells whether the row has text of its own after the separator. For
    // "get_parallelism()\n--\n\n" the separator is at 17, and 17 + 5 equals the length of 22, so
    // there is none and the description follows directly. With "f()\n--\n\nOwn" it is 3 + 5 = 8
    // against a length of 11, so a blank line is put between the two texts.
    const bool own_text = sep + kSeparator.size() != d.size();
    texts.push_back(std::string(d) + (own_text ? "\n\n" : "") + text);
    return texts.back().c_str();
}

// Method records live for the life of the process: function objects point
// at them.
PyMethodDef* method_record(const FunctionRow& row) {
    // Both containers are deques so that their elements keep their addresses as more are added:
    // function objects hold a pointer to the record, and the record's ml_name points into the
    // string in names. Each call makes a fresh record, which is why add_function can change its
    // flags without touching the family's row.
    static std::deque<PyMethodDef> records;
    static std::deque<std::string> names;
    // The name must be stored before the record is built, because the record points at the stored
    // string and not at a temporary one. It is also the key for the description, so an Underscored
    // function is described under its name without the underscore.
    names.push_back(record_name(row));
    records.push_back(PyMethodDef{names.back().c_str(), row.entry, row.flags,
                                  described(row.doc, names.back())});
    return &records.back();
}

void add_function(PyObject* module, const FunctionRow& row, Kind kind) {
    // From here on def is the process-wide copy of the row, and ml_name is the plain record name.
    // That name is what Python shows as __name__, even where the attribute on the module gets an
    // extra underscore.
    PyMethodDef* def = method_record(row);
    // CPython hides the bound object of a static method record, so the
    // functions bound to the module drop the static bit to report it as
    // their __self__.
    if (kind != Kind::Function) def->ml_flags &= ~METH_STATIC;
    // Unbound functions get neither a self nor a module name, which Python reports as None for
    // both. The name is read back from the finished function and equals the table entry, since
    // entries of this kind are matched on the full name.
    if (kind == Kind::Function) {
        // The last argument is the defining class. CPython accepts null there just for records
        // without METH_METHOD, so a row with that flag would fail at this point with a
        // SystemError. The same holds for the bound case below.
        Ref f = Ref::steal(check(PyCMethod_New(def, nullptr, nullptr, nullptr)));
        Ref name = Ref::steal(check(PyObject_GetAttrString(f.get(), "__name__")));
        if (!PyUnicode_Check(name.get())) throw type_error(not_an_instance(name.get(), "str"));
        add_to_module(module, name.get(), f.get());
        return;
    }
    // The module's name is asked for at run time instead of being written out, so __module__
    // follows the name under which the module was actually imported.
    Ref module_name = Ref::steal(check(PyModule_GetNameObject(module)));
    // The function takes its own references to the module and to the name object. With the static
    // bit cleared above, the module is also what the C entry point receives as its first argument,
    // where an unbound function receives null.
    Ref f = Ref::steal(check(PyCMethod_New(def, module, module_name.get(), nullptr)));
    // Restores the underscore that register_everything removed for the lookup, so that the
    // attribute matches the table again: "fasterpam_f32" becomes "_fasterpam_f32". A Bound name
    // such as "_compute_pairwise_distances_f32" already has its underscore in the record and is
    // used as it is.
    const std::string attribute =
        kind == Kind::Underscored ? "_" + std::string(def->ml_name) : std::string(def->ml_name);
    Ref name = Ref::steal(check(PyUnicode_FromString(attribute.c_str())));
    add_to_module(module, name.get(), f.get());
}

// Method descriptors read their record's documentation when asked, so the
// records of a created class can still take their descriptions; the class's
// own text goes into its dictionary.
void describe_class(PyTypeObject* type, const char* name) {
    // The method array ends at the entry with a null name, and the pointer is null for a type
    // without methods. Descriptions are looked up by class and method, in the form "SearchIndex."
    // followed by the method name. Methods without a doc string are skipped, and properties are
    // not visited at all, so a table entry for either of these stays unused and fails the import.
    for (PyMethodDef* m = type->tp_methods; m != nullptr && m->ml_name != nullptr; ++m)
        if (m->ml_doc != nullptr)
            m->ml_doc = described(m->ml_doc, std::string(name) + "." + m->ml_name);
    // A class with its own text keeps it unchanged, unlike a function, whose own text is joined
    // with the description. Returning here also leaves a table entry for that class unmarked, so a
    // class should be described in one of the two places and not in both.
    if (type->tp_doc != nullptr && type->tp_doc[0] != '\0') return;
    const char* text = docs::find(name);
    if (text == nullptr) return;
    used_descriptions().insert(text);
    Ref doc = Ref::steal(check(PyUnicode_FromString(text)));
    // The dictionary is written directly because setting an attribute on a static or immutable
    // type raises a TypeError. This needs a type that is already initialised, since tp_dict is
    // null before that. The dictionary takes its own reference to the string.
    check_status(PyDict_SetItemString(type->tp_dict, "__doc__", doc.get()));
    // Required after a direct change to a type's dictionary: CPython caches attribute lookups per
    // type and could otherwise go on answering from the old state.
    PyType_Modified(type);
}

void add_class(PyObject* module, const ClassRow& row) {
    // A null type means that creating the class failed with a Python exception set, and
    // throw_raised passes that exception on. The pointer is not released here, so it is treated as
    // borrowed; the module gets its own reference in add_to_module.
    PyTypeObject* type = row.type();
    if (type == nullptr) throw_raised();
    // Runs before the class is published, so the class already has its descriptions when it
    // becomes reachable through the module.
    describe_class(type, row.name);
    Ref name = Ref::steal(check(PyUnicode_FromString(row.name)));
    add_to_module(module, name.get(), reinterpret_cast<PyObject*>(type));
}

// Works in three passes: it indexes the table, checks the families' rows against that index, and
// then adds what was found in table order. The checks finish before the first name is added, so an
// unlisted or repeated row fails the import with the module still unchanged. The unused
// descriptions can be checked only last, because adding the functions and classes is what marks
// them as used.
void register_everything(PyObject* module) {
    std::map<std::string, Kind> master;
    for (const auto& e : kMasterTable) {
        // The lookup key is the record name, so an Underscored entry loses its first character:
        // "_pam_build_i32" is stored as "pam_build_i32".
        const std::string key = e.kind == Kind::Underscored ? std::string(e.name + 1) : e.name;
        // emplace keeps the first entry when two share a key. Keys must therefore stay distinct
        // after the underscore is removed: listing "silhouette_f32" next to "_silhouette_f32"
        // would give both the same key, and the last pass would register one record for each of
        // them.
        master.emplace(key, e.kind);
    }
    // These maps hold addresses of rows and are read after the loop below has destroyed the vector
    // returned by families(). The rows must therefore live in storage that outlasts a Family, as
    // the static array kRuntimeFunctions does.
    std::map<std::string, const FunctionRow*> functions;
    std::map<std::string, const ClassRow*> classes;
    for (const Family& family : families()) {
        for (const FunctionRow& row : family.functions) {
            const std::string name = record_name(row);
            auto it = master.find(name);
            // A name listed as Class counts as unlisted for a function row, and the class loop
            // below applies the reverse rule. A row thus cannot be accepted under the wrong sort
            // of entry and then be missed by the last pass, which searches one map per kind.
            if (it == master.end() || it->second == Kind::Class)
                throw Error(PyExc_ImportError, "function '" + name + "' is not in the registration table");
            // emplace reports false when the name is already present, which catches a repeat
            // within one family as well as one between two families.
            if (!functions.emplace(name, &row).second)
                throw Error(PyExc_ImportError, "function '" + name + "' is registered twice");
        }
        for (const ClassRow& row : family.classes) {
            auto it = master.find(row.name);
            if (it == master.end() || it->second != Kind::Class)
                throw Error(PyExc_ImportError,
                            std::string("class '") + row.name + "' is not in the registration table");
            if (!classes.emplace(row.name, &row).second)
                throw Error(PyExc_ImportError,
                            std::string("class '") + row.name + "' is registered twice");
        }
    }
    // Walks the table and not the maps, because the maps are sorted by name while the module needs
    // the order of the table. An entry with no matching row is passed over.
    for (const auto& e : kMasterTable) {
        if (e.kind == Kind::Class) {
            auto it = classes.find(e.name);
            if (it != classes.end()) add_class(module, *it->second);
            continue;
        }
        const std::string key = e.kind == Kind::Underscored ? std::string(e.name + 1) : e.name;
        auto it = functions.find(key);
        if (it != functions.end()) add_function(module, *it->second, e.kind);
    }
    // A description that served nothing names no function, class or
    // method: a typo that would go unseen.
    for (const docs::DocText& d : docs::all())
        if (!used_descriptions().contains(d.text))
            throw Error(PyExc_ImportError,
                        std::string("the description of '") + d.name + "' serves no documentation");
}

// CPython calls this as the exec slot, after it has created the module object. The protocol is 0
// for success and -1 with a Python exception set for failure, so C++ exceptions have to be turned
// into Python ones inside call_boundary before they reach the interpreter.
int init_module(PyObject* module) {
    PyObject* result = call_boundary([&]() -> PyObject* {
        // Checked up front because the steps below rely on a real module object;
        // PyModule_GetNameObject, for one, refuses other objects.
        if (!PyModule_Check(module)) throw type_error(not_an_instance(module, "module"));
        install_python_signal_poller();
        // At exit() rather than at interpreter shutdown: an embedding program
        // may start the interpreter again, and with it these calls.
        close_blas_at_exit();
        register_everything(module);
        Py_RETURN_NONE;
    });
    // The returned None serves just as a sign of success. Null stands for a failure whose
    // exception is already set, and the reference to None is given back because the slot returns
    // an int.
    if (result == nullptr) return -1;
    Py_DECREF(result);
    return 0;
}

// Empty, not null, so __doc__ is "" rather than None. Each name carries its
// own help text; the guide to the families is README.md.
constexpr const char kModuleDoc[] = "";

// There is no create slot, so the import machinery builds an ordinary module object itself and
// then runs init_module on it. The zero entry ends the array and must stay last.
PyModuleDef_Slot kSlots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(&init_module)},
    {0, nullptr},
};

// The 0 after the doc text is the size of the per-module state: none is needed, but a negative
// size would be refused for multi-phase initialisation. The method table is null because
// register_everything adds the functions itself. The definition must stay writable and static,
// since CPython fills in its header and keeps using it after the import call returns.
PyModuleDef kModuleDef = {
    PyModuleDef_HEAD_INIT,
    "_vorq",
    kModuleDoc,
    0,
    nullptr,
    kSlots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace
}  // namespace vorq::py

// The import system looks for "PyInit_" followed by the module name, hence the double underscore
// for "_vorq". C linkage keeps the name unmangled, and the visibility attribute exports it even
// when the build hides symbols by default. Returning the definition instead of a finished module
// is what selects multi-phase initialisation; no registration has happened at this point.
extern "C" __attribute__((visibility("default"))) PyObject* PyInit__vorq() {
    return PyModuleDef_Init(&vorq::py::kModuleDef);
}
