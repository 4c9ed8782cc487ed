// Stochastic outlier selection entries: SOS and kNN-SOS on the outlier frame.
#include "families.hpp"
#include "outlier/sos.hpp"
#include "outlier_frame.hpp"

namespace vorq::py {
namespace {

struct Sos {
    using Params = double;  // the perplexity, 64-bit in both element types
    static Params convert(Arguments& a) { return f64_argument(a[1], "perplexity"); }
    static bool queries(const Params&, std::size_t n) { return n >= 1; }
    template <class T>
    static Result<OutlierResult<T>> run(const OutlierSearch<T>& s, const Params& perplexity) {
        return stochastic_outlier_selection(s, perplexity);
    }
};

struct KnnSos : KParam {
    static bool queries(const Params& k, std::size_t n) { return n >= 2 && k >= 1; }
    template <class T>
    static Result<OutlierResult<T>> run(const OutlierSearch<T>& s, const Params& k) { return knn_sos(s, k); }
};

const FunctionRow kFunctions[] = {
    VORQ_OUTLIER("stochastic_outlier_selection", "(data, perplexity, distance, *, index)", Sos),
    VORQ_OUTLIER("k_nearest_neighbors_sos", "(data, k, distance, *, index)", KnnSos),
};

}  // namespace

Family outlier_sos_family() { return Family{kFunctions, {}}; }

}  // namespace vorq::py
