// The evaluation measures. They run inline on the calling thread: most are
// one sort and a linear walk (or less), so a call is over long before a
// worker thread would pay off. The lock is released once the arguments are
// converted (the arrays stay borrowed), and the long loops poll for Ctrl-C.
#include <cstdint>
#include <string>
#include <utility>

#include "binding/arrays.hpp"
#include "binding/dict.hpp"
#include "binding/registry.hpp"
#include "binding/signals.hpp"
#include "evaluation/cluster/external/contingency_table.hpp"
#include "evaluation/cluster/external/measures.hpp"
#include "evaluation/outlier/measures.hpp"
#include "evaluation/outlier/ranking.hpp"
#include "families.hpp"

namespace vorq::py {
namespace {

namespace ev = vorq::evaluation;

// ---------------------------------------------------------------------------
// Outlier rankings: (scores, labels), float64 scores and uint8 labels, one of
// each per point.

struct RankingInput {
    // Both handles keep the caller's arrays borrowed. The views built below carry only a pointer,
    // a length and a stride, so they must not outlive this struct.
    ArrayHandle<double> scores;
    ArrayHandle<std::uint8_t> labels;

    // The length of the scores alone. It stands for the number of points only once
    // require_equal_lengths has passed.
    std::size_t n() const { return scores.length(); }
    ev::ScoreValues score_values() const { return {scores.data(), scores.length(), scores.stride()}; }
    ev::LabelValues label_values() const { return {labels.data(), labels.length(), labels.stride()}; }
    // Counts afresh on each call and looks at the labels alone, so it also works when the lengths
    // differ. Callers that need the count twice keep it in a local.
    std::size_t positives() const { return ev::count_positives(label_values()); }

    // Not run at conversion time. Most measures reach it through rank(), inside run_inline, so a
    // mismatch surfaces when the measure is computed; precision_at_k also calls it beforehand.
    void require_equal_lengths() const {
        if (scores.length() != labels.length())
            throw value_error("scores and labels mismatch: scores has length " +
                              std::to_string(scores.length()) + ", labels has length " +
                              std::to_string(labels.length()));
    }
    // The check comes first because score i is paired with label i. The ranking is not cached:
    // each call builds a new one.
    ev::ScoreRanking rank() const {
        require_equal_lengths();
        return ev::rank_by_score(score_values(), label_values());
    }
};

// Scores are converted before labels, so when both arguments are bad the error names the scores.
RankingInput ranking_input(Arguments& a) {
    ArrayHandle<double> scores = array_argument<double>(a[0], "scores", 1);
    ArrayHandle<std::uint8_t> labels = array_argument<std::uint8_t>(a[1], "labels", 1);
    return RankingInput{std::move(scores), std::move(labels)};
}

// The entry of a measure that maps the converted input to one number.
template <double (*Compute)(const RankingInput&)>
Ref ranking_entry(Arguments& a) {
    // This local owns the borrowed arrays for the whole call, so the reference captured below
    // stays valid while the measure runs.
    const RankingInput in = ranking_input(a);
    // Compute runs inside run_inline and must not touch Python objects. The float is made only
    // after it has returned.
    return py_float(run_inline([&] { return Compute(in); }));
}

// Adapts a measure on a ranking to the signature that ranking_entry expects. Going through rank()
// means the lengths are checked whatever the labels hold.
template <double (*Measure)(const ev::ScoreRanking&)>
double ranked(const RankingInput& in) {
    return Measure(in.rank());
}

// A measure adjusted for the share of outliers, which makes a random
// ranking score 0 and a perfect one 1.
template <double (*Measure)(const ev::ScoreRanking&)>
double prevalence_adjusted(const RankingInput& in) {
    // Ranking comes before counting, so a length mismatch is reported before the positives and n
    // are combined.
    const double value = Measure(in.rank());
    return ev::adjust_for_prevalence(value, in.positives(), in.n());
}

// Maps the area linearly so that the 0.5 of a random ranking becomes 0: 1.0 stays 1, 0.75 gives
// 0.75 + 0.75 - 1 = 0.5, and a fully reversed ranking with area 0 gives -1.
double adjusted_auroc(const RankingInput& in) {
    const double auroc = ev::ranking_auroc(in.rank());
    return auroc + auroc - 1.0;
}

double adjusted_auprgc(const RankingInput& in) {
    const double prg = ev::ranking_prg_auc(in.rank());
    return (prg + (-0.5)) * 2.0;
}

// Has its own entry because ranking_entry can only return one number. The curve is computed as
// plain vectors inside run_inline, and the Python arrays and dict are built afterwards.
Ref pr_curve(Arguments& a) {
    const RankingInput in = ranking_input(a);
    ev::PrCurve curve = run_inline([&] { return ev::ranking_pr_curve(in.rank()); });
    Ref dict = new_dict();
    // The vectors are moved out of the curve, so it must not be read after these two lines.
    Ref recall = array_from_vector(std::move(curve.recall));
    Ref precision = array_from_vector(std::move(curve.precision));
    dict_set_item(dict, "recall", recall);
    dict_set_item(dict, "precision", precision);
    return dict;
}

// Has its own entry because of the third argument. All checks on k are made before the ranking, so
// a bad k costs no sort.
Ref precision_at_k(Arguments& a) {
    const RankingInput in = ranking_input(a);
    const std::uint64_t k = u64_argument(a[2], "k");
    // Must precede the range check: n is the length of the scores, and a mismatch should be
    // reported as such and not as a bad k.
    in.require_equal_lengths();
    const std::size_t n = in.n();
    // With 5 scores, 1 to 5 pass while 0 and 6 throw. With no scores every k fails, since any k
    // from 1 up exceeds 0, which is why the message has a separate wording for that case.
    if (k == 0 || k > n)
        throw value_error("k out of bounds: got " + std::to_string(k) +
                          (n == 0 ? std::string(", and no k is valid for empty scores")
                                  : ", valid 1 to " + std::to_string(n) + " (the number of scores)"));
    return py_float(run_inline([&] { return ev::ranking_precision_at_k(in.rank(), k); }));
}

// Precision among the first P points; 0 without outliers, whatever the
// lengths.
double r_precision_of(const RankingInput& in, std::size_t positives) {
    // Returns before rank(), so unequal lengths are not reported here. It also keeps a k of 0 from
    // reaching the precision measure.
    if (positives == 0) return 0.0;
    // The argument in.rank() is evaluated before the measure's body runs, so by then the lengths
    // are known to be equal and the positives, counted over the labels, are at most n.
    return ev::ranking_precision_at_k(in.rank(), positives);
}

double r_precision(const RankingInput& in) { return r_precision_of(in, in.positives()); }

// Counts the positives once and uses the count both as the cutoff and for the adjustment. Without
// outliers the adjustment is still called, with value 0 and 0 positives.
double adjusted_r_precision(const RankingInput& in) {
    const std::size_t positives = in.positives();
    return ev::adjust_for_prevalence(r_precision_of(in, positives), positives, in.n());
}

// NDCG; 0 without outliers, whatever the lengths.
double ndcg_of(const RankingInput& in, std::size_t positives) {
    // The normalization is relative to the best DCG reachable with this many positives, which is
    // an empty sum when there are none, so that case is settled before ranking.
    if (positives == 0) return 0.0;
    return ev::normalized_dcg(ev::ranking_dcg(in.rank()), positives);
}

double ndcg(const RankingInput& in) { return ndcg_of(in, in.positives()); }

// Uses adjusted_ndcg instead of adjust_for_prevalence: the expected NDCG of a random order depends
// on the rank discounts as well as on the share of outliers.
double adjusted_dcg(const RankingInput& in) {
    const std::size_t positives = in.positives();
    return ev::adjusted_ndcg(ndcg_of(in, positives), positives, in.n());
}

// ---------------------------------------------------------------------------
// External cluster comparison: (labels1, labels2, self_pairing=False,
// break_noise_clusters=False, noise_label1=None, noise_label2=None), every
// measure computed from the contingency table of the two int64 labellings.

bool flag_argument(PyObject* o, const char* name) {
    // A null pointer means that the argument was left out, which yields the False shown in the
    // signature. Whatever was passed goes to bool_argument.
    return o == nullptr ? false : bool_argument(o, name);
}

// The table of the converted labellings, built and measured with the lock
// released.
template <class Measure>
auto on_contingency_table(Arguments& a, Measure&& measure) {
    // The positions read here, 0 to 5, must follow the parameter order in VORQ_EXTERNAL_SIGNATURE.
    // All six are converted before the lengths are compared, so a conversion error comes ahead of
    // a mismatch.
    ArrayHandle<std::int64_t> labels1 = array_argument<std::int64_t>(a[0], "labels1", 1);
    ArrayHandle<std::int64_t> labels2 = array_argument<std::int64_t>(a[1], "labels2", 1);
    ev::ContingencyOptions options;
    options.self_pairing = flag_argument(a[2], "self_pairing");
    options.break_noise_clusters = flag_argument(a[3], "break_noise_clusters");
    options.noise_label1 = optional_i64_argument(a[4], "noise_label1");
    options.noise_label2 = optional_i64_argument(a[5], "noise_label2");
    if (labels1.length() != labels2.length())
        throw value_error("label vectors must have equal length");
    // The table is a temporary that dies when the measure returns, so a measure must return its
    // result by value and keep no reference into the table.
    return run_inline([&] {
        return measure(ev::build_contingency_table({labels1.data(), labels1.length(), labels1.stride()},
                                                   {labels2.data(), labels2.length(), labels2.stride()},
                                                   options));
    });
}

// A measure's result as Python: a float, or a dict of its named parts.
Ref to_python(double value) { return py_float(value); }
// Pair counts and the Mirkin value become Python integers and so stay exact; the ratios become
// floats.
Ref to_python(const ev::PairCountingMeasures& m) {
    return ordered_dict({{"in_both", py_u64(m.counts.in_both)},
                         {"in_first", py_u64(m.counts.in_first)},
                         {"in_second", py_u64(m.counts.in_second)},
                         {"in_none", py_u64(m.counts.in_none)},
                         {"f1", py_float(m.f1)},
                         {"precision", py_float(m.precision)},
                         {"recall", py_float(m.recall)},
                         {"fowlkes_mallows", py_float(m.fowlkes_mallows)},
                         {"rand_index", py_float(m.rand_index)},
                         {"adjusted_rand_index", py_float(m.adjusted_rand_index)},
                         {"jaccard", py_float(m.jaccard)},
                         {"mirkin", py_u64(m.mirkin)}});
}
Ref to_python(const ev::EntropyMeasures& m) {
    return ordered_dict({{"entropy_first", py_float(m.entropy_first)},
                         {"entropy_second", py_float(m.entropy_second)},
                         {"entropy_joint", py_float(m.entropy_joint)},
                         {"mutual_information", py_float(m.mutual_information)},
                         {"variation_of_information", py_float(m.variation_of_information)},
                         {"expected_mutual_information", py_float(m.expected_mutual_information)},
                         {"conditional_entropy_first", py_float(m.conditional_entropy_first)},
                         {"conditional_entropy_second", py_float(m.conditional_entropy_second)},
                         {"upper_bound_mi", py_float(m.upper_bound_mi)},
                         {"upper_bound_vi", py_float(m.upper_bound_vi)},
                         {"joint_nmi", py_float(m.joint_nmi)},
                         {"min_nmi", py_float(m.min_nmi)},
                         {"max_nmi", py_float(m.max_nmi)},
                         {"arithmetic_nmi", py_float(m.arithmetic_nmi)},
                         {"geometric_nmi", py_float(m.geometric_nmi)},
                         {"normalized_vi", py_float(m.normalized_vi)}});
}
Ref to_python(const ev::BCubed& m) {
    return ordered_dict({{"precision", py_float(m.precision)}, {"recall", py_float(m.recall)}, {"f1", py_float(m.f1)}});
}
Ref to_python(const ev::SetMatchingPurity& m) {
    return ordered_dict({{"purity", py_float(m.purity)},
                         {"inverse_purity", py_float(m.inverse_purity)},
                         {"f_first", py_float(m.f_first)},
                         {"f_second", py_float(m.f_second)}});
}
Ref to_python(const ev::PairSetsIndex& m) {
    return ordered_dict({{"simplified_psi", py_float(m.simplified_psi)}, {"psi", py_float(m.psi)}});
}

// Every comparison: the contingency table, one measure on it, its result.
template <auto Measure>
Ref external_entry(Arguments& a) {
    // The overload of to_python is chosen by the measure's result type. A new result type in
    // vorq::evaluation needs its overload declared above this template: ordinary lookup sees only
    // earlier declarations, and argument-dependent lookup searches the type's own namespace, not
    // this one.
    return to_python(on_contingency_table(a, Measure));
}

// NAME must be a string literal, because it is joined to the parameter list by literal
// concatenation.
#define VORQ_EXTERNAL_SIGNATURE(NAME) \
    NAME "(labels1, labels2, self_pairing=False, break_noise_clusters=False, noise_label1=None, noise_label2=None)"

// The parameter order in each text must match the positions its entry reads. Rows built on ranked
// or prevalence_adjusted check the lengths for every input, while the r_precision and ndcg rows
// and their adjusted forms, outlier_adjusted_dcg among them, do so only when there is at least one
// outlier.
const FunctionRow kEvaluationFunctions[] = {
    VORQ_FUNCTION("outlier_auroc(scores, labels)", &ranking_entry<ranked<ev::ranking_auroc>>),
    VORQ_FUNCTION("outlier_adjusted_auroc(scores, labels)", &ranking_entry<adjusted_auroc>),
    VORQ_FUNCTION("outlier_pr_curve(scores, labels)", &pr_curve),
    VORQ_FUNCTION("outlier_auprc(scores, labels)", &ranking_entry<ranked<ev::ranking_auprc>>),
    VORQ_FUNCTION("outlier_adjusted_auprc(scores, labels)",
                  &ranking_entry<prevalence_adjusted<ev::ranking_auprc>>),
    VORQ_FUNCTION("outlier_prg_auc(scores, labels)", &ranking_entry<ranked<ev::ranking_prg_auc>>),
    VORQ_FUNCTION("outlier_adjusted_auprgc(scores, labels)", &ranking_entry<adjusted_auprgc>),
    VORQ_FUNCTION("outlier_precision_at_k(scores, labels, k)", &precision_at_k),
    VORQ_FUNCTION("outlier_r_precision(scores, labels)", &ranking_entry<r_precision>),
    VORQ_FUNCTION("outlier_adjusted_r_precision(scores, labels)", &ranking_entry<adjusted_r_precision>),
    VORQ_FUNCTION("outlier_maximum_f1(scores, labels)", &ranking_entry<ranked<ev::ranking_maximum_f1>>),
    VORQ_FUNCTION("outlier_adjusted_maximum_f1(scores, labels)",
                  &ranking_entry<prevalence_adjusted<ev::ranking_maximum_f1>>),
    VORQ_FUNCTION("outlier_average_precision(scores, labels)",
                  &ranking_entry<ranked<ev::ranking_average_precision>>),
    VORQ_FUNCTION("outlier_adjusted_average_precision(scores, labels)",
                  &ranking_entry<prevalence_adjusted<ev::ranking_average_precision>>),
    VORQ_FUNCTION("outlier_dcg(scores, labels)", &ranking_entry<ranked<ev::ranking_dcg>>),
    VORQ_FUNCTION("outlier_ndcg(scores, labels)", &ranking_entry<ndcg>),
    VORQ_FUNCTION("outlier_adjusted_dcg(scores, labels)", &ranking_entry<adjusted_dcg>),
    VORQ_FUNCTION(VORQ_EXTERNAL_SIGNATURE("pair_counting"), &external_entry<ev::pair_counting>),
    VORQ_FUNCTION(VORQ_EXTERNAL_SIGNATURE("entropy_measures"), &external_entry<ev::entropy_measures>),
    VORQ_FUNCTION(VORQ_EXTERNAL_SIGNATURE("bcubed"), &external_entry<ev::bcubed>),
    VORQ_FUNCTION(VORQ_EXTERNAL_SIGNATURE("set_matching_purity"), &external_entry<ev::set_matching_purity>),
    VORQ_FUNCTION(VORQ_EXTERNAL_SIGNATURE("pair_sets_index"), &external_entry<ev::pair_sets_index>),
    VORQ_FUNCTION(VORQ_EXTERNAL_SIGNATURE("maximum_matching_accuracy"), &external_entry<ev::maximum_matching_accuracy>),
};

}  // namespace

// The only name here with external linkage, declared in families.hpp. The second list is empty
// because this family adds no classes.
Family evaluation_family() { return Family{kEvaluationFunctions, {}}; }

}  // namespace vorq::py
