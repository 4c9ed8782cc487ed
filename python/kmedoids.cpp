// The k-medoids functions: dissimilarities as a condensed lower triangle
// (borrowed: it must be one aligned run) or a square matrix read in place
// through its strides, medoid lists as uint64 arrays.
// Every call computes on the calling thread with the interpreter lock
// released once its arguments are converted (the arrays stay borrowed until
// it returns); par_fasterpam and par_silhouette also use threads of their own.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "binding/arrays.hpp"
#include "binding/registry.hpp"
#include "binding/signals.hpp"
#include "families.hpp"
#include "kmedoids/fasterpam.hpp"
#include "kmedoids/msc.hpp"
#include "kmedoids/pam.hpp"
#include "kmedoids/silhouette.hpp"

namespace vorq::py {
namespace {

using namespace vorq::kmedoids;

// Medoid lists, assignments and condensed vectors are read as one aligned
// run of the caller's memory; a non-empty array that is not one is refused.
template <class T>
std::span<const T> contiguous_values(const ArrayHandle<T>& h) {
    // An empty array returns before the layout test, so it is accepted whatever its strides are,
    // and the caller gets a span of length zero.
    if (h.length() == 0) return {};
    auto* a = reinterpret_cast<PyArrayObject*>(h.object());
    // The span below steps by sizeof(T) and reads through a plain T pointer, so gaps between
    // elements or a misaligned start would give wrong values or undefined behaviour. A stepped
    // slice such as x[::2] over four elements is refused here with a TypeError instead of being
    // copied behind the caller's back.
    if (!PyArray_IS_C_CONTIGUOUS(a) || !PyArray_ISALIGNED(a))
        throw type_error("The given array is not contiguous or is misaligned.");
    // The span holds no reference to the array: it is valid only while the handle h keeps the
    // array alive, so callers keep the handle in a local or a member for as long as they use the
    // span.
    return {static_cast<const T*>(PyArray_DATA(a)), h.length()};
}

// Copies the medoids into a vector of our own. The swap entries pass that vector to the algorithm
// by reference and then return it as the result, while the caller's array is only read.
std::vector<std::uint64_t> owned_list(const ArrayHandle<std::uint64_t>& h) {
    const std::span<const std::uint64_t> v = contiguous_values(h);
    return {v.begin(), v.end()};
}

// The checkers return a message when something is wrong and an empty optional when the input is
// acceptable; this turns a message into a ValueError and otherwise does nothing.
void require(const std::optional<std::string>& problem) {
    if (problem) throw value_error(*problem);
}

// The condensed input of one call: the borrowed vector behind its access
// and the owned medoid list, checked before any work.
template <class N>
struct CondensedCall {
    // Keeps the caller's array borrowed for as long as this object lives, since dist.values points
    // into that memory.
    ArrayHandle<N> dist_handle;
    // Passed to the run by reference and moved out afterwards as the medoids of the result.
    std::vector<std::uint64_t> medoids;
    CondensedDissimilarity<N> dist;

    // `two_medoids_of_one_object`: the medoid-silhouette swaps check n alone
    // for two medoids, so two medoids of one object are a valid call.
    CondensedCall(ArrayHandle<N>&& d, const ArrayHandle<std::uint64_t>& meds, bool two_medoids_of_one_object = false)
        : dist_handle(std::move(d)) {
        // The layout of the medoid array is tested before that of the distances, so when both are
        // unusable the error raised is the one for the medoids.
        medoids = owned_list(meds);
        // The view has to come from the member, because d has already been moved from in the
        // initialiser list.
        dist.values = contiguous_values(dist_handle);
        // Recovers the number of objects from the vector length: 6 values give n = 4, since 4*3/2
        // = 6, while 5 values match no n and are refused. A length of 0 fits both n = 0 and n = 1,
        // and condensed_to_n settles which one is used.
        const std::optional<std::size_t> n = condensed_to_n(dist.values.size());
        if (!n) throw value_error("condensed distance vector length must be n*(n-1)/2 for some integer n");
        dist.n = *n;
        // Only a list of exactly two medoids takes this branch, and only for the entries that ask
        // for it; with one medoid or three, the same entries go through the full list check. The
        // size limit is tested by hand here, ahead of the indices: n = 4294967295 passes and n =
        // 4294967296 is "N is too large".
        if (two_medoids_of_one_object && medoids.size() == 2)
            require(dist.n > 0xFFFFFFFFULL ? std::optional<std::string>("N is too large")
                                           : medoid_index_problem(dist.n, medoids));
        else
            require(medoid_list_problem(dist.n, medoids));
    }
};

// The square matrix read in place through its strides.
template <class N>
SquareDissimilarity<N> square_access(const ArrayHandle<N>& h) {
    const MatrixView<N>& v = h.view();
    // A 3 by 4 matrix is refused, while a 0 by 0 one passes and leaves the decision about no
    // objects to the entry. The elements stay in the caller's array, so the handle must outlive
    // the returned access.
    if (v.n_rows != v.n_cols) throw value_error("Dissimilarity matrix is not square");
    return SquareDissimilarity<N>{v};
}

// The overload chosen by the loss type decides what Python receives. A float or double loss
// becomes a Python float; an int64 loss becomes a Python int, so a total above 2^53 is not rounded
// as it would be on its way through a double.
Ref loss_object(double loss) { return Ref::steal(check(PyFloat_FromDouble(loss))); }
Ref loss_object(std::int64_t loss) { return Ref::steal(check(PyLong_FromLongLong(loss))); }
Ref count_object(std::uint64_t v) { return Ref::steal(check(PyLong_FromUnsignedLongLong(v))); }

// (loss, labels, medoids, n_iter[, n_swap]) with uint64 arrays.
template <class L>
Ref swap_result(SwapResult<L>&& r, std::vector<std::uint64_t>&& medoids, bool with_swaps) {
    // Each converted value is held by its own Ref, so if a later conversion throws, the objects
    // made so far are released.
    Ref loss = loss_object(r.loss);
    Ref labels = array_from_vector(std::move(r.labels));
    // The medoids are not part of r: they are the vector the run was given by reference, in the
    // state the run left it.
    Ref meds = array_from_vector(std::move(medoids));
    Ref n_iter = count_object(r.n_iter);
    // PyTuple_Pack takes references of its own, so the Refs can drop theirs on return without
    // freeing the items.
    if (!with_swaps) return Ref::steal(check(PyTuple_Pack(4, loss.get(), labels.get(), meds.get(), n_iter.get())));
    Ref n_swap = count_object(r.n_swap);
    return Ref::steal(
        check(PyTuple_Pack(5, loss.get(), labels.get(), meds.get(), n_iter.get(), n_swap.get())));
}

// The condensed swap calls: (dist, meds, max_iter) and then the further
// counts named in `further`, in argument order; `run` gets those counts as an
// array after the iteration limit.
template <class N, class Run, class... Names>
Ref condensed_swap(Arguments& a, bool two_medoids_of_one_object, Run run, Names... further) {
    ArrayHandle<N> dist = array_argument<N>(a[0], "dist", 1);
    ArrayHandle<std::uint64_t> meds = array_argument<std::uint64_t>(a[1], "meds", 1);
    const std::uint64_t max_iter = u64_argument(a[2], "max_iter");
    // Arguments 0 to 2 are read above, so the further counts start at position 3.
    std::size_t next = 3;
    // A braced initialiser list is evaluated from left to right, which makes next++ follow the
    // order of the names: with "seed", "n_cpu" the seed is read from a[3] and n_cpu from a[4].
    // Inside a function call's parentheses that order would not be guaranteed. With no further
    // names the array is empty and nothing more is read.
    const std::array<std::uint64_t, sizeof...(Names)> counts{u64_argument(a[next++], further)...};
    // The distance handle moves into call, which checks both inputs; from here on the distances
    // are reached only through call.dist.
    CondensedCall<N> call(std::move(dist), meds, two_medoids_of_one_object);
    auto r = run_inline([&] { return run(call.dist, call.medoids, max_iter, counts); });
    // The medoids may be moved out only now, after the run has finished with them.
    return swap_result(std::move(r), std::move(call.medoids), true);
}

// The swap algorithms over (dist, meds, max_iter) alone; TWO: the swaps check
// n alone for two medoids, so two medoids of one object are a valid call.
#define VORQ_KM_CONDENSED_ENTRY(NAME, TWO)                                                        \
    template <class N>                                                                            \
    Ref NAME##_entry(Arguments& a) {                                                              \
        return condensed_swap<N>(a, TWO,                                                          \
                                 [](auto& d, auto& m, std::uint64_t it, auto&) { return NAME(d, m, it); }); \
    }
// Each of these lines defines a template called NAME_entry, here fasterpam_entry.
// VORQ_KM_SWAP_ROWS pastes the same suffix in the function table, so a name used there needs its
// line here.
VORQ_KM_CONDENSED_ENTRY(fasterpam, false)
VORQ_KM_CONDENSED_ENTRY(fastpam1, false)
VORQ_KM_CONDENSED_ENTRY(pam_swap, false)
VORQ_KM_CONDENSED_ENTRY(fastmsc, true)
VORQ_KM_CONDENSED_ENTRY(fastermsc, true)
VORQ_KM_CONDENSED_ENTRY(pammedsil_swap, false)
VORQ_KM_CONDENSED_ENTRY(pamsil_swap, false)
#undef VORQ_KM_CONDENSED_ENTRY

template <class N>
Ref rand_fasterpam_entry(Arguments& a) {
    // The one further count is the seed, read from a[3] and found in c[0].
    return condensed_swap<N>(
        a, false, [](auto& d, auto& m, std::uint64_t it, auto& c) { return rand_fasterpam(d, m, it, c[0]); }, "seed");
}
template <class N>
Ref par_fasterpam_entry(Arguments& a) {
    return condensed_swap<N>(
        a, false,
        [](auto& d, auto& m, std::uint64_t it, auto& c) {
            // c follows the order of the names below: c[0] is the seed and c[1] the thread count.
            // Swapping the names without swapping the indices would exchange the two silently, as
            // both are plain integers.
            return par_fasterpam(d, m, it, c[0], static_cast<std::size_t>(c[1]));
        },
        "seed", "n_cpu");
}

// Takes no starting medoids, so only k is checked against the matrix side; the medoids returned
// are the ones in the build result, not a list edited in place.
template <class N>
Ref pam_build_entry(Arguments& a) {
    ArrayHandle<N> dist = array_argument<N>(a[0], "dist", 2);
    const std::uint64_t k = u64_argument(a[1], "k");
    const SquareDissimilarity<N> d = square_access(dist);
    require(k_problem(d.len(), static_cast<std::size_t>(k)));
    BuildResult<Loss<N>> r = run_inline([&] { return pam_build(d, static_cast<std::size_t>(k)); });
    Ref loss = loss_object(r.loss);
    Ref labels = array_from_vector(std::move(r.labels));
    Ref meds = array_from_vector(std::move(r.medoids));
    // A constant 1 fills the iteration slot, so the tuple has the same four positions as the one
    // from alternating.
    Ref one = count_object(1);
    return Ref::steal(check(PyTuple_Pack(4, loss.get(), labels.get(), meds.get(), one.get())));
}

template <class N>
Ref alternating_entry(Arguments& a) {
    ArrayHandle<N> dist = array_argument<N>(a[0], "dist", 2);
    ArrayHandle<std::uint64_t> meds = array_argument<std::uint64_t>(a[1], "meds", 1);
    const std::uint64_t max_iter = u64_argument(a[2], "max_iter");
    const SquareDissimilarity<N> d = square_access(dist);
    std::vector<std::uint64_t> medoids = owned_list(meds);
    require(medoid_list_problem(d.len(), medoids));
    auto r = run_inline([&] { return alternating(d, medoids, max_iter); });
    // The false leaves out the swap count, which gives the four-item tuple.
    return swap_result(std::move(r), std::move(medoids), false);
}


template <class N>
Ref dynmsc_entry(Arguments& a) {
    ArrayHandle<N> dist = array_argument<N>(a[0], "dist", 2);
    ArrayHandle<std::uint64_t> meds = array_argument<std::uint64_t>(a[1], "meds", 1);
    // The limits come in the order minimum_k, max_iter, so max_iter is the fourth argument here
    // and not the third as in the swap calls.
    const std::uint64_t minimum_k = u64_argument(a[2], "minimum_k");
    const std::uint64_t max_iter = u64_argument(a[3], "max_iter");
    const SquareDissimilarity<N> d = square_access(dist);
    std::vector<std::uint64_t> medoids = owned_list(meds);
    // One medoid re-chosen among no objects keeps its index.
    if (!(medoids.size() == 1 && d.len() == 0)) require(medoid_list_problem(d.len(), medoids));
    DynMscResult r = run_inline([&] { return dynmsc(d, medoids, minimum_k, max_iter); });
    Ref loss = loss_object(r.loss);
    Ref labels = array_from_vector(std::move(r.labels));
    // The chosen medoids are taken from the result and not from the local list, because the best k
    // can be smaller than the number of medoids passed in: five medoids with minimum_k = 2 cover k
    // from 2 to 5, and the best may have only three.
    Ref best = array_from_vector(std::move(r.medoids));
    Ref k = count_object(r.best_k);
    Ref losses = array_from_vector(std::move(r.losses));
    Ref ks = array_from_vector(std::move(r.ks));
    Ref n_iter = count_object(r.n_iter);
    Ref n_swap = count_object(r.n_swap);
    return Ref::steal(check(PyTuple_Pack(8, loss.get(), labels.get(), best.get(), k.get(), losses.get(), ks.get(),
                                         n_iter.get(), n_swap.get())));
}

// The labels of a silhouette call, checked against the matrix side (only the
// leading block is read when there are fewer). Borrowed like the matrix: a
// copy of millions of labels would be a pass with the lock held.
template <class N>
std::span<const std::uint64_t> assignment_for(const SquareDissimilarity<N>& d, const ArrayHandle<std::uint64_t>& assi) {
    const std::span<const std::uint64_t> labels = contiguous_values(assi);
    // With a 5 by 5 matrix, 3 labels are accepted and refer to the first three objects, whereas 6
    // labels are a ValueError.
    if (labels.size() > d.len())
        throw value_error("assi has " + std::to_string(labels.size()) + " labels but dist has only " +
                          std::to_string(d.len()) + " objects");
    return labels;
}

// Packs the pair whatever the length of its vector, so Python gets two items whether or not
// per-point values were asked for.
Ref score_and_values(std::pair<double, std::vector<double>>&& r) {
    Ref score = Ref::steal(check(PyFloat_FromDouble(r.first)));
    Ref values = array_from_vector(std::move(r.second));
    return Ref::steal(check(PyTuple_Pack(2, score.get(), values.get())));
}

template <class N>
Ref silhouette_entry(Arguments& a) {
    ArrayHandle<N> dist = array_argument<N>(a[0], "dist", 2);
    ArrayHandle<std::uint64_t> assi = array_argument<std::uint64_t>(a[1], "assi", 1);
    const bool samples = bool_argument(a[2], "samples");
    const SquareDissimilarity<N> d = square_access(dist);
    // d and labels both point into arrays held by the two handles above, which therefore have to
    // stay in scope until the run returns.
    const std::span<const std::uint64_t> labels = assignment_for(d, assi);
    return score_and_values(run_inline([&] { return silhouette(d, labels, samples); }));
}

template <class N>
Ref par_silhouette_entry(Arguments& a) {
    ArrayHandle<N> dist = array_argument<N>(a[0], "dist", 2);
    ArrayHandle<std::uint64_t> assi = array_argument<std::uint64_t>(a[1], "assi", 1);
    const std::uint64_t n_cpu = u64_argument(a[2], "n_cpu");
    const SquareDissimilarity<N> d = square_access(dist);
    const std::span<const std::uint64_t> labels = assignment_for(d, assi);
    // Only the score comes back from the threaded form, so the result is a bare float and not a
    // pair.
    const double score =
        run_inline([&] { return par_silhouette(d, labels, static_cast<std::size_t>(n_cpu)); });
    return Ref::steal(check(PyFloat_FromDouble(score)));
}

template <class N>
Ref medoid_silhouette_entry(Arguments& a) {
    ArrayHandle<N> dist = array_argument<N>(a[0], "dist", 2);
    ArrayHandle<std::uint64_t> meds = array_argument<std::uint64_t>(a[1], "meds", 1);
    const bool samples = bool_argument(a[2], "samples");
    const SquareDissimilarity<N> d = square_access(dist);
    const std::vector<std::uint64_t> medoids = owned_list(meds);
    const std::size_t n = d.len(), k = medoids.size();
    // One medoid passes for any n, even n = 0, and an empty list passes only when there are no
    // objects. For n = 5 this refuses k = 0 and k = 6 and accepts 1 to 5; for n = 0 it accepts 0
    // and 1 and refuses 2.
    if (k != 1 && (k > n || (k == 0 && n >= 1)))
        throw value_error("invalid k, must be over 1 and at most N");
    // The list check applies from two medoids on; it would otherwise get to judge the short lists
    // that the test above has just let through.
    if (k >= 2) require(medoid_list_problem(n, medoids));
    return score_and_values(run_inline([&] { return medoid_silhouette(d, medoids, samples); }));
}

}  // namespace
}  // namespace vorq::py

// Docstrings: the signature line, a summary, the parameters and the result.
#define VORQ_KM_PARAM(NAME, TEXT, TYPE) ":param " NAME ": " TEXT "\n:type " NAME ": " TYPE "\n"
// Every parameter piece ends in a newline, so the pieces can be joined by plain string literal
// concatenation in signature order.
#define VORQ_KM_DIST_CONDENSED VORQ_KM_PARAM("dist", "condensed lower-triangular distance vector", "numpy.ndarray")
#define VORQ_KM_DIST_MATRIX VORQ_KM_PARAM("dist", "distance matrix", "numpy.ndarray")
#define VORQ_KM_MEDS VORQ_KM_PARAM("meds", "initial medoids", "numpy.ndarray")
#define VORQ_KM_MAX_ITER VORQ_KM_PARAM("max_iter", "maximum number of iterations", "int")
#define VORQ_KM_SEED VORQ_KM_PARAM("seed", "random seed for order permutation", "int")
// The result pieces have no final newline and are meant to come last in a docstring.
#define VORQ_KM_RESULT5 \
    ":return: k-medoids clustering result (loss, labels, medoids, n_iter, n_swap)\n:rtype: clustering result"
#define VORQ_KM_RESULT4 ":return: k-medoids clustering result (loss, labels, medoids, n_iter)\n:rtype: clustering result"
// The parameters and result of the swap algorithms over (dist, meds, max_iter).
#define VORQ_KM_CONDENSED_SWAP_DOC VORQ_KM_DIST_CONDENSED VORQ_KM_MEDS VORQ_KM_MAX_ITER VORQ_KM_RESULT5

// One family's rows, one per element type it takes: the medoid-silhouette
// families take float32 and float64, the silhouettes int32 as well, the rest
// also int64.
#define VORQ_KM_ONE(NAME, SUFFIX, T, TNAME, ARGS, SUMMARY, DOC, ENTRY) \
    VORQ_FUNCTION_DOC(NAME SUFFIX ARGS, SUMMARY " (" TNAME " dissimilarities).\n\n" DOC, (&ENTRY<T>))
// Expands to two table rows separated by a comma and without a trailing one, so the place of use
// adds its own. The name "dynmsc" gives dynmsc_f32 and dynmsc_f64, bound to dynmsc_entry<float>
// and dynmsc_entry<double>.
#define VORQ_KM_FAMILY2(NAME, ARGS, SUMMARY, DOC, ENTRY)                    \
    VORQ_KM_ONE(NAME, "_f32", float, "float32", ARGS, SUMMARY, DOC, ENTRY), \
        VORQ_KM_ONE(NAME, "_f64", double, "float64", ARGS, SUMMARY, DOC, ENTRY)
// Builds on the two-type family, so a change to the rows there reaches the wider families too.
#define VORQ_KM_FAMILY3(NAME, ARGS, SUMMARY, DOC, ENTRY) \
    VORQ_KM_FAMILY2(NAME, ARGS, SUMMARY, DOC, ENTRY),    \
        VORQ_KM_ONE(NAME, "_i32", std::int32_t, "int32", ARGS, SUMMARY, DOC, ENTRY)
#define VORQ_KM_FAMILY(NAME, ARGS, SUMMARY, DOC, ENTRY) \
    VORQ_KM_FAMILY3(NAME, ARGS, SUMMARY, DOC, ENTRY),   \
        VORQ_KM_ONE(NAME, "_i64", std::int64_t, "int64", ARGS, SUMMARY, DOC, ENTRY)
#define VORQ_KM_ASSI VORQ_KM_PARAM("assi", "cluster assignment", "numpy.ndarray")
// A swap algorithm over (dist, meds, max_iter) in the element types of FAMILY.
#define VORQ_KM_SWAP_ROWS(FAMILY, NAME, SUMMARY) \
    FAMILY(#NAME, "(dist, meds, max_iter)", SUMMARY, VORQ_KM_CONDENSED_SWAP_DOC, NAME##_entry)

namespace vorq::py {
namespace {

// The signature text in a row must list the parameters in the order in which its entry reads a[0],
// a[1] and so on, because the entries go by position. The family macro of each row also fixes
// which element types its entry template is instantiated for.
const FunctionRow kKMedoidsFunctions[] = {
    VORQ_KM_SWAP_ROWS(VORQ_KM_FAMILY, fasterpam, "FasterPAM k-medoids clustering"),
    VORQ_KM_FAMILY("rand_fasterpam", "(dist, meds, max_iter, seed)",
                   "FasterPAM k-medoids clustering visiting the objects in a seeded random order",
                   VORQ_KM_DIST_CONDENSED VORQ_KM_MEDS VORQ_KM_MAX_ITER VORQ_KM_SEED VORQ_KM_RESULT5,
                   rand_fasterpam_entry),
    VORQ_KM_SWAP_ROWS(VORQ_KM_FAMILY, fastpam1, "FastPAM1 k-medoids clustering"),
    VORQ_KM_SWAP_ROWS(VORQ_KM_FAMILY, pam_swap, "PAM SWAP k-medoids clustering"),
    VORQ_KM_FAMILY("pam_build", "(dist, k)", "PAM BUILD initial medoids",
                   VORQ_KM_DIST_MATRIX VORQ_KM_PARAM("k", "number of clusters", "int")
                       ":return: k-medoids clustering result (loss, labels, medoids, 1)\n:rtype: clustering result",
                   pam_build_entry),
    VORQ_KM_FAMILY("alternating", "(dist, meds, max_iter)", "Alternating (k-means-style) k-medoids clustering",
                   VORQ_KM_DIST_MATRIX VORQ_KM_MEDS VORQ_KM_MAX_ITER VORQ_KM_RESULT4, alternating_entry),
    VORQ_KM_FAMILY("par_fasterpam", "(dist, meds, max_iter, seed, n_cpu)",
                   "FasterPAM k-medoids clustering on n_cpu threads",
                   VORQ_KM_DIST_CONDENSED VORQ_KM_MEDS VORQ_KM_MAX_ITER VORQ_KM_SEED
                       VORQ_KM_PARAM("n_cpu", "number of threads to use", "int") VORQ_KM_RESULT5,
                   par_fasterpam_entry),
    VORQ_KM_FAMILY3("silhouette", "(dist, assi, samples)", "Silhouette of a clustering",
                    VORQ_KM_DIST_MATRIX VORQ_KM_ASSI
                        VORQ_KM_PARAM("samples", "return the per-point Silhouette values", "bool")
                            ":return: pair of Silhouette score and Silhouette coefficients per point\n"
                            ":rtype: tuple(float, numpy.ndarray)",
                    silhouette_entry),
    VORQ_KM_FAMILY3("par_silhouette", "(dist, assi, n_cpu)", "Silhouette score of a clustering on n_cpu threads",
                    VORQ_KM_DIST_MATRIX VORQ_KM_ASSI
                        VORQ_KM_PARAM("n_cpu", "number of cpu cores to use", "int")
                            ":return: Silhouette score\n:rtype: float",
                    par_silhouette_entry),
    VORQ_KM_FAMILY3("medoid_silhouette", "(dist, meds, samples)", "Medoid Silhouette of a set of medoids",
                    VORQ_KM_DIST_MATRIX VORQ_KM_PARAM("meds", "medoids indexes", "numpy.ndarray")
                        VORQ_KM_PARAM("samples", "return the per-point Medoid Silhouette values", "bool")
                            ":return: pair of Medoid Silhouette score and Medoid Silhouette coefficients per point\n"
                            ":rtype: tuple(float, numpy.ndarray)",
                    medoid_silhouette_entry),
    VORQ_KM_SWAP_ROWS(VORQ_KM_FAMILY2, fastmsc, "FastMSC medoid-silhouette clustering"),
    VORQ_KM_SWAP_ROWS(VORQ_KM_FAMILY2, fastermsc, "FasterMSC medoid-silhouette clustering"),
    VORQ_KM_FAMILY2("dynmsc", "(dist, meds, minimum_k, max_iter)",
                    "DynMSC: medoid-silhouette clustering choosing the number of clusters",
                    VORQ_KM_DIST_MATRIX VORQ_KM_MEDS
                    VORQ_KM_PARAM("minimum_k", "smallest number of clusters evaluated (the largest is len(meds))",
                                  "int") VORQ_KM_MAX_ITER
                    ":return: k-medoids clustering result over a range of k (loss, labels, medoids, k, losses, "
                    "k values, n_iter, n_swap)\n:rtype: clustering result over a range of k",
                    dynmsc_entry),
    VORQ_KM_SWAP_ROWS(VORQ_KM_FAMILY2, pammedsil_swap, "PAMMEDSIL medoid-silhouette swap clustering"),
    VORQ_KM_SWAP_ROWS(VORQ_KM_FAMILY2, pamsil_swap, "PAMSIL silhouette swap clustering"),
};

}  // namespace

// The table is local to this translation unit, so this function is the way for other code to reach
// it.
Family kmedoids_family() { return Family{kKMedoidsFunctions, {}}; }

}  // namespace vorq::py
