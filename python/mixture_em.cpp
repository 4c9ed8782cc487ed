// diagonal_em_*, spherical_em_*, multivariate_em_* and
// von_mises_fisher_em_sparse_*: mixture models fitted by EM. An entry
// converts the twelve arguments, refuses shapes the fit cannot start from,
// draws k rows as initial means, builds the k initial components from one
// statistic of the whole data set, runs the EM loop on the interruptible
// worker and returns (weights, means, dispersion, labels, soft, iterations,
// log-likelihood).
#include <cmath>
#include <string>
#include <vector>

#include "binding/arrays.hpp"
#include "binding/finite.hpp"
#include "binding/runner.hpp"
#include "binding/sparse.hpp"
#include "cluster/em/models/initial.hpp"
#include "cluster/em/optimizer.hpp"
#include "cluster/kmeans/init/init.hpp"
#include "cluster/kmeans/util.hpp"
#include "cluster/reference_point.hpp"
#include "core/random.hpp"
#include "families.hpp"
#include "kmeans_common.hpp"

namespace vorq::py {
namespace {

using em::EmVariant;

// Arguments 2 to 10 and 12, in signature order; `variant` or `init_kappa`
// (argument 11) is read by the caller in its place.
template <class T>
struct Settings {
    std::uint64_t k = 0;
    em::EmParams<T> params;
    std::optional<std::uint64_t> seed;
};

template <class T>
Settings<T> read_settings(Arguments& a) {
    Settings<T> s;
    s.k = u64_argument(a[1], "k");
    s.params.delta = static_cast<T>(f64_argument(a[2], "delta"));
    s.params.miniter = u64_argument(a[3], "miniter");
    s.params.maxiter = u64_argument(a[4], "maxiter");
    s.params.hard = bool_argument(a[5], "hard");
    s.params.prior = static_cast<T>(f64_argument(a[6], "prior"));
    s.params.return_soft = bool_argument(a[7], "return_soft");
    s.params.min_log_likelihood = static_cast<T>(f64_argument(a[8], "min_log_likelihood"));
    s.params.noise_ratio = static_cast<T>(f64_argument(a[9], "noise_ratio"));
    return s;
}

// Exactly "two_pass" or "textbook" (byte for byte); anything else is the
// standard form.
EmVariant variant_of(std::string_view text) {
    if (text == "textbook") return EmVariant::textbook;
    if (text == "two_pass") return EmVariant::two_pass;
    return EmVariant::standard;
}

// What k components of d dimensions hold, for the MemoryError of data too
// wide for them.
template <class T>
std::string components_text(std::size_t k, std::size_t d, bool square) {
    const std::string kd = std::to_string(k) + " \u00d7 " + std::to_string(d);
    if (square)
        return "the covariance matrices: k \u00d7 d \u00d7 d = " + kd + " \u00d7 " + std::to_string(d) + " " +
               element_type_name<T>() + " values, and as many for their Cholesky factors";
    return "the components: k \u00d7 d = " + kd + " " + element_type_name<T>() +
           " values for the means, and as many for the variances";
}

// Before anything is drawn: k in 1 ..= n, at least one column, and buffer
// sizes that fit (MemoryError naming the buffer otherwise).
template <class T>
void check_fit_shape(std::uint64_t k, std::size_t n, std::size_t d, bool square) {
    validate_kmeans_k(KMeansInit<T>{}, k, n);
    if (d == 0) throw value_error("data must have at least one column, got 0");
    const std::size_t kk = static_cast<std::size_t>(k);
    naming_allocation([&] { checked_mul(checked_mul(kk, d), sizeof(T)); },
                      [&] { return components_text<T>(kk, d, false); });
    naming_allocation([&] { checked_mul(checked_mul(n, kk), sizeof(T)); }, [&] {
        return "the responsibilities: n \u00d7 k = " + std::to_string(n) + " \u00d7 " + std::to_string(k) + " " +
               element_type_name<T>() + " values";
    });
    if (square)
        naming_allocation([&] { checked_mul(checked_mul(d, d, kk), sizeof(T)); },
                          [&] { return components_text<T>(kk, d, true); });
}

// EM on a NaN or an infinity fits NaN means and reports a likelihood as if
// it had fitted: the data is refused before anything is drawn from it.
template <class View>
void require_finite_data(const View& data) {
    run_interruptible([&] { return require_finite(data, "data"); });
}

// k rows of the dense or CSR data, drawn by the seeded generator.
template <class T, template <class> class View>
Matrix<T> initial_means(const View<T>& data, std::size_t k, std::optional<std::uint64_t> seed) {
    Pcg32 rng = pcg32_from_seed(seed.value_or(0));
    Matrix<T> means = allocate_centres<T>("the initial means", k, data.n_cols);
    random_init_centers(rng, data, means, k);
    return means;
}

Ref new_list(std::vector<Ref>&& items) {
    Ref list = Ref::steal(check(PyList_New(static_cast<Py_ssize_t>(items.size()))));
    for (std::size_t i = 0; i < items.size(); ++i)
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), items[i].release());
    return list;
}

// The 7-tuple; `item2` converts one fitted component's dispersion: a Ref
// (list form) or a T (one array of k values).
template <class Model, class Dispersion>
Ref fit_result_to_python(em::EmResult<Model>&& r, Dispersion&& item2) {
    using T = typename Model::value_type;
    const std::size_t k = r.components.size();
    std::vector<T> weights;
    weights.reserve(k);
    std::vector<Ref> means;
    means.reserve(k);
    using D = std::invoke_result_t<Dispersion&, Model&>;
    std::vector<D> dispersion;
    dispersion.reserve(k);
    for (Model& m : r.components) {
        weights.push_back(m.weight);
        means.push_back(array_from_vector(std::vector<T>(m.mean)));
        dispersion.push_back(item2(m));
    }
    r.components.clear();
    Ref w = array_from_vector(std::move(weights));
    Ref mean_list = new_list(std::move(means));
    Ref third;
    if constexpr (std::is_same_v<D, Ref>) third = new_list(std::move(dispersion));
    else third = array_from_vector(std::move(dispersion));
    Ref labels = labels_array(std::move(r.labels));
    const std::size_t n = r.soft ? r.soft->size() / (k == 0 ? 1 : k) : 0;
    Ref soft = r.soft ? array_from_vector(std::move(*r.soft), n, k) : none();
    Ref iterations = Ref::steal(check(PyLong_FromUnsignedLongLong(r.iterations)));
    Ref ll = Ref::steal(check(PyFloat_FromDouble(static_cast<double>(r.log_likelihood))));
    return Ref::steal(check(PyTuple_Pack(7, w.get(), mean_list.get(), third.get(), labels.get(),
                                         soft.get(), iterations.get(), ll.get())));
}

template <class Model, class Rows>
em::EmResult<Model> run_fit(std::vector<Model>&& components, const Rows& rows, std::size_t k,
                            const em::EmParams<typename Model::value_type>& params) {
    return run_interruptible([&]() { return em::em_optimize<Model, Rows>(std::move(components), rows, k, params); });
}

// The ValueError of data whose variance passes the largest number: it names
// the row farthest from the column means (formed in range) and the value
// that puts it there. `rows` is row-major.
template <class T>
Error far_row_error(const MatrixView<T>& rows) {
    const std::size_t n = rows.n_rows, d = rows.n_cols;
    const std::vector<T> mean = row_mean(rows.ptr, n, d);
    std::size_t row = 0, column = 0;
    T farthest = T(-1);
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < d; ++j) {
            const T gap = std::fabs(rows.ptr[i * d + j] - mean[j]);
            if (gap > farthest) {
                farthest = gap;
                row = i;
                column = j;
            }
        }
    return value_error("data row " + std::to_string(row) + " lies farthest from the column means (column " +
                       std::to_string(column) + " holds " + shortest_text(rows.ptr[row * d + column]) +
                       "): the sums of squares that the data's variance is formed from pass the largest " +
                       element_type_name<T>() + " number, and every component starts from that variance");
}

// The rows a float32 fit runs on where `about_point`: the rows less their
// reference point (reference_point, for sums), as the k-means bodies run.
// A float32 mean at the data's offset holds its coordinates to ulp(offset),
// and every E-step reads the rows through it; a running mean or a sum of
// rows at the offset adds a rounding of that size at every row. About the
// point the means, sums and scatters are of the order of the spread, the
// moves exact wherever the offset is larger than it, and the reported means
// come back by the point, rounded once. float64, and the textbook form
// (raw moments of the rows as given, by its definition), run on the rows as
// given; so does data the point leaves where it is.
template <class T>
struct FitRows {
    ContiguousMatrix<T> rows;
    std::vector<T> point;  // empty: the rows as given
};

template <class T>
FitRows<T> fit_rows(ContiguousMatrix<T>&& given, bool about_point) {
    if constexpr (std::is_same_v<T, float>) {
        if (about_point) {
            auto moved = run_interruptible([&]() -> Result<std::optional<FitRows<T>>> {
                ReferencePoint<T> p = reference_point(given.view(), AboutOrigin::keep);
                if (!p.moved) return std::optional<FitRows<T>>();
                return std::optional<FitRows<T>>(
                    FitRows<T>{ContiguousMatrix<T>(rows_less(given.view(), p.m)), std::move(p.m)});
            });
            if (moved) return std::move(*moved);
        }
    }
    return FitRows<T>{std::move(given), {}};
}

// Builds the k components of `Model` from the initial means and the
// row-major rows the fit runs on, and runs the Gaussian fit; `build` also
// gets the rows as given, for its error texts.
template <class Model, class Build, class Dispersion>
Ref gaussian_fit(const MatrixView<typename Model::value_type>& data, const Settings<typename Model::value_type>& s,
                 bool about_point, Build&& build, Dispersion&& item2) {
    using T = typename Model::value_type;
    const std::size_t k = static_cast<std::size_t>(s.k);
    // The passes read rows as runs: a row-major copy unless the input is one.
    const FitRows<T> fit = fit_rows(to_contiguous_rows(data), about_point);
    std::vector<Model> components;
    {
        // The draw picks rows by index: on the rows less the point, the
        // drawn rows less it.
        Matrix<T> means = initial_means(fit.rows.view(), k, s.seed);
        components = build(means, fit.rows.view(), data);
    }
    em::DenseRows<T> rows{fit.rows.view()};
    em::EmResult<Model> result = run_fit(std::move(components), rows, k, s.params);
    if (!fit.point.empty())
        for (Model& m : result.components)
            for (std::size_t j = 0; j < m.mean.size(); ++j) m.mean[j] = m.mean[j] + fit.point[j];
    return fit_result_to_python(std::move(result), item2);
}

template <class T>
std::vector<T> row_of(const Matrix<T>& m, std::size_t i) {
    auto r = m.row(i);
    return std::vector<T>(r.begin(), r.end());
}

// The Gaussian entries: read the arguments, check the shape, start k
// components from the seeded means with one shared initial spread and equal
// weights, and fit the model of the variant asked for. `item2` turns a
// fitted component's spread into its Python value.
template <class T, template <class> class Standard, template <class> class TwoPass,
          template <class> class Textbook, class Spread, class Item2>
Ref gaussian_em(Arguments& a, bool full_covariance, Spread spread, Item2 item2) {
    ArrayHandle<T> data = array_argument<T>(a[0], "data", 2);
    Settings<T> s = read_settings<T>(a);
    const EmVariant variant = variant_of(str_argument(a[10], "variant"));
    s.seed = optional_u64_argument(a[11], "seed");
    const MatrixView<T>& view = data.view();
    check_fit_shape<T>(s.k, view.n_rows, view.n_cols, full_covariance);
    require_finite_data(view);
    const std::size_t d = view.n_cols;
    auto fit = [&]<template <class> class Model>() {
        return gaussian_fit<Model<T>>(
            view, s, variant != EmVariant::textbook,
            [&](const Matrix<T>& means, const MatrixView<T>& rows, const MatrixView<T>& given) {
                // The spread and its k copies are the largest buffers of a fit.
                const auto describe = [&] { return components_text<T>(s.k, d, full_covariance); };
                // On the worker: a pass over every row, which a stop can end.
                const auto start = run_interruptible([&] {
                    return Result<decltype(spread(rows, s.k, variant))>(
                        naming_allocation([&] { return spread(rows, s.k, variant); }, describe));
                });
                if (start.past_range) {
                    const ContiguousMatrix<T> given_rows = to_contiguous_rows(given);
                    throw far_row_error(given_rows.view());
                }
                return naming_allocation(
                    [&] {
                        const auto& v = start.value;
                        const T w = T(1) / static_cast<T>(s.k);
                        std::vector<Model<T>> out;
                        out.reserve(s.k);
                        for (std::size_t i = 0; i < s.k; ++i) out.emplace_back(row_of(means, i), v, w);
                        return out;
                    },
                    describe);
            },
            [&](auto& m) { return item2(m, d); });
    };
    switch (variant) {
        case EmVariant::two_pass: return fit.template operator()<TwoPass>();
        case EmVariant::textbook: return fit.template operator()<Textbook>();
        default: return fit.template operator()<Standard>();
    }
}

template <class T>
Ref diagonal_em(Arguments& a) {
    return gaussian_em<T, em::DiagonalModel, em::TwoPassDiagonalModel, em::TextbookDiagonalModel>(
        a, false, [](const MatrixView<T>& x, std::size_t k, EmVariant v) { return em::initial_diagonal_variances(x, k, v); },
        [](auto& m, std::size_t) -> Ref { return array_from_vector(std::vector<T>(m.variances)); });
}

template <class T>
Ref spherical_em(Arguments& a) {
    return gaussian_em<T, em::SphericalModel, em::TwoPassSphericalModel, em::TextbookSphericalModel>(
        a, false, [](const MatrixView<T>& x, std::size_t k, EmVariant v) { return em::initial_spherical_variance(x, k, v); },
        [](auto& m, std::size_t) -> T { return m.variance; });
}

template <class T>
Ref multivariate_em(Arguments& a) {
    return gaussian_em<T, em::MultivariateModel, em::TwoPassMultivariateModel, em::TextbookMultivariateModel>(
        a, true, [](const MatrixView<T>& x, std::size_t k, EmVariant v) { return em::initial_covariance(x, k, v); },
        [](auto& m, std::size_t d) -> Ref { return array_from_vector(std::move(m.covariance), d, d); });
}

template <class T>
Ref von_mises_fisher_em_sparse(Arguments& a) {
    Settings<T> s = read_settings<T>(a);
    const T init_kappa = static_cast<T>(f64_argument(a[10], "init_kappa"));
    s.seed = optional_u64_argument(a[11], "seed");
    CsrHandle<T> csr = csr_from_python<T>(a[0]);
    const CsrMatrixView<T>& view = csr.view;
    check_fit_shape<T>(s.k, view.n_rows, view.n_cols, false);
    require_finite_data(view);
    const std::size_t k = static_cast<std::size_t>(s.k);
    std::vector<em::VonMisesFisherModel<T>> components;
    {
        const Matrix<T> means = initial_means(view, k, s.seed);
        const T w = T(1) / static_cast<T>(k);
        components.reserve(k);
        for (std::size_t i = 0; i < k; ++i) components.emplace_back(row_of(means, i), init_kappa, w);
    }
    em::CsrRows<T> rows{&view};
    return fit_result_to_python(run_fit(std::move(components), rows, k, s.params),
                                [](auto& m) -> T { return m.kappa; });
}

// The arguments of every EM function; the eleventh is the variant or the
// initial kappa.
#define VORQ_EM(NAME, ARG11, FN)                                                                  \
    VORQ_TYPED_ROWS(NAME,                                                                         \
                    "(data, k, delta, miniter, maxiter, hard, prior, return_soft, min_log_likelihood, " \
                    "noise_ratio, " ARG11 ", seed)",                                              \
                    FN)

const FunctionRow kMixtureFunctions[] = {
    VORQ_EM("diagonal_em", "variant", diagonal_em)
    VORQ_EM("spherical_em", "variant", spherical_em)
    VORQ_EM("multivariate_em", "variant", multivariate_em)
    VORQ_EM("von_mises_fisher_em_sparse", "init_kappa", von_mises_fisher_em_sparse)
};

#undef VORQ_EM

}  // namespace

Family mixture_em_family() { return Family{kMixtureFunctions, {}}; }

}  // namespace vorq::py
