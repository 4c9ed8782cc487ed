// fuzzy_lloyd_*, kharmonic_* and tkmeans_*: the (data, params, x) k-means
// entries whose x shapes the assignment: the fuzzifier m, the exponent p and
// the trimmed share alpha.
#include <cmath>
#include <string>
#include <utility>

#include "binding/arrays.hpp"
#include "binding/errors.hpp"
#include "binding/registry.hpp"
#include "cluster/kmeans/fuzzy_cmeans/fuzzy_cmeans.hpp"
#include "cluster/kmeans/kharmonic/kharmonic.hpp"
#include "cluster/kmeans/tkmeans/tkmeans.hpp"
#include "families.hpp"
#include "kmeans_entry.hpp"

namespace vorq::py {
namespace {

template <class T>
constexpr const char* type_name() {
    return sizeof(T) == 4 ? "float32" : "float64";
}

struct Fuzziness {
    static constexpr const char* name = "m";
    template <class T>
    static T convert(double m, const KMeansWorkerInput<T>&) {
        const T v = static_cast<T>(m);
        if (!(v > T(1))) throw value_error("fuzziness exponent must be > 1");
        return v;
    }
    template <class T>
    static Result<FuzzyCMeansResult<T>> run(KMeansWorkerInput<T>& input, T m) {
        return fuzzy_cmeans(input, m);
    }
    // (centers, memberships, labels, n_iter, objective)
    template <class T>
    static Ref to_python(FuzzyCMeansResult<T>&& r) {
        Ref centers = array_from_matrix(std::move(r.hard.centers));
        Ref memberships = array_from_matrix(std::move(r.memberships));
        Ref labels = labels_array(std::move(r.hard.labels));
        Ref n_iter = Ref::steal(check(PyLong_FromUnsignedLongLong(r.hard.n_iter)));
        Ref objective = Ref::steal(check(PyFloat_FromDouble(static_cast<double>(r.hard.value_a.value_or(T(0))))));
        return Ref::steal(check(PyTuple_Pack(5, centers.get(), memberships.get(), labels.get(), n_iter.get(),
                                             objective.get())));
    }
};

// The parameters whose bodies return the common k-means result.
struct PlainResult {
    template <class T>
    static Ref to_python(KMeansResult<T>&& r) {
        return kmeans_result_to_python(std::move(r));
    }
};

struct HarmonicExponent : PlainResult {
    static constexpr const char* name = "p";
    template <class T>
    static T convert(double p, const KMeansWorkerInput<T>&) {
        const T v = static_cast<T>(p);
        if (!(v > T(0))) {
            std::string text = "p must be > 0, got " + shortest_text(p);
            if (p > 0.0) text += std::string(", which rounds to 0 in ") + type_name<T>();
            throw value_error(text);
        }
        return v;
    }
    template <class T>
    static Result<KMeansResult<T>> run(KMeansWorkerInput<T>& input, T p) {
        return kharmonic(input, p);
    }
};

// alpha is held in 32 bits by both element types. A NaN or negative alpha,
// and one that trims so many points that fewer than k remain, are refused:
// the centres of such a run would be means of nothing. Trimming no point is
// always valid (also with an init array of more centres than points).
struct TrimmedShare : PlainResult {
    static constexpr const char* name = "alpha";
    template <class T>
    static float convert(double alpha, const KMeansWorkerInput<T>& input) {
        const float a = static_cast<float>(alpha);
        const std::size_t n = input.data.n_rows, k = input.k;
        const bool usable = !std::isnan(alpha) && !(alpha < 0.0);
        const std::size_t kept = usable ? tkmeans_kept_count<T>(n, a) : 0;
        if (usable && (kept >= k || kept == n)) return a;
        std::string text;
        if (k >= n) {
            text = "alpha must be 0 (trim no point), as k = " + std::to_string(k) + " needs every one of the " +
                   std::to_string(n) + " points";
        } else {
            text = "alpha must be a share of the points to trim in [0, 1) or a number of points to trim from 1 to " +
                   std::to_string(n - k) + ", so that at least k = " + std::to_string(k) + " of the " +
                   std::to_string(n) + " points remain";
        }
        text += "; got " + shortest_text(alpha);
        if (usable) text += ", which keeps " + std::to_string(kept);
        throw value_error(text);
    }
    template <class T>
    static Result<KMeansResult<T>> run(KMeansWorkerInput<T>& input, float alpha) {
        return tkmeans(input, alpha);
    }
};

const FunctionRow kFunctions[] = {
    VORQ_KMEANS_WITH("kharmonic", "p", HarmonicExponent)
    VORQ_KMEANS_WITH("tkmeans", "alpha", TrimmedShare)
    VORQ_KMEANS_WITH("fuzzy_lloyd", "m", Fuzziness)
};

}  // namespace

Family kmeans_fuzzy_family() { return Family{kFunctions, {}}; }

}  // namespace vorq::py
