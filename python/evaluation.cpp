// The evaluation measures. They run inline on the calling thread with the
// interpreter lock held: most are one sort and a linear walk (or less), so a
// call is over long before a worker thread would pay off.
#include <cstdint>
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

Ref py_float(double value) { return Ref::steal(check(PyFloat_FromDouble(value))); }

// ---------------------------------------------------------------------------
// Outlier rankings: (scores, labels), float64 scores and uint8 labels, one of
// each per point.

struct RankingInput {
    ArrayHandle<double> scores;
    ArrayHandle<std::uint8_t> labels;

    std::size_t n() const { return scores.length(); }
    ev::ScoreValues score_values() const { return {scores.data(), scores.length(), scores.stride()}; }
    ev::LabelValues label_values() const { return {labels.data(), labels.length(), labels.stride()}; }
    std::size_t positives() const { return ev::count_positives(label_values()); }

    void require_equal_lengths() const {
        if (scores.length() != labels.length()) throw value_error("scores and labels mismatch");
    }
    ev::ScoreRanking rank() const {
        require_equal_lengths();
        return ev::rank_by_score(score_values(), label_values());
    }
};

RankingInput ranking_input(Arguments& a) {
    ArrayHandle<double> scores = array_argument<double>(a[0], "scores", 1);
    ArrayHandle<std::uint8_t> labels = array_argument<std::uint8_t>(a[1], "labels", 1);
    return RankingInput{std::move(scores), std::move(labels)};
}

template <double (*Measure)(const ev::ScoreRanking&)>
Ref ranking_measure(Arguments& a) {
    return py_float(Measure(ranking_input(a).rank()));
}

// A measure adjusted for the share of outliers, which makes a random
// ranking score 0 and a perfect one 1.
template <double (*Measure)(const ev::ScoreRanking&)>
Ref prevalence_adjusted(Arguments& a) {
    const RankingInput in = ranking_input(a);
    const double value = Measure(in.rank());
    return py_float(ev::adjust_for_prevalence(value, in.positives(), in.n()));
}

Ref adjusted_auroc(Arguments& a) {
    const double auroc = ev::ranking_auroc(ranking_input(a).rank());
    return py_float(auroc + auroc - 1.0);
}

Ref pr_curve(Arguments& a) {
    ev::PrCurve curve = ev::ranking_pr_curve(ranking_input(a).rank());
    Ref dict = new_dict();
    Ref recall = array_from_vector(std::move(curve.recall));
    Ref precision = array_from_vector(std::move(curve.precision));
    dict_set_item(dict, "recall", recall);
    dict_set_item(dict, "precision", precision);
    return dict;
}

Ref adjusted_auprgc(Arguments& a) {
    const double prg = ev::ranking_prg_auc(ranking_input(a).rank());
    return py_float((prg + (-0.5)) * 2.0);
}

Ref precision_at_k(Arguments& a) {
    const RankingInput in = ranking_input(a);
    const std::uint64_t k = u64_argument(a[2], "k");
    in.require_equal_lengths();
    if (k == 0 || k > in.n()) throw value_error("k out of bounds");
    return py_float(ev::ranking_precision_at_k(in.rank(), k));
}

// Precision among the first P points; 0 without outliers, whatever the
// lengths.
double r_precision_of(const RankingInput& in, std::size_t positives) {
    if (positives == 0) return 0.0;
    return ev::ranking_precision_at_k(in.rank(), positives);
}

Ref r_precision(Arguments& a) {
    const RankingInput in = ranking_input(a);
    return py_float(r_precision_of(in, in.positives()));
}

Ref adjusted_r_precision(Arguments& a) {
    const RankingInput in = ranking_input(a);
    const std::size_t positives = in.positives();
    return py_float(ev::adjust_for_prevalence(r_precision_of(in, positives), positives, in.n()));
}

// NDCG; 0 without outliers, whatever the lengths.
double ndcg_of(const RankingInput& in, std::size_t positives) {
    if (positives == 0) return 0.0;
    return ev::normalized_dcg(ev::ranking_dcg(in.rank()), positives);
}

Ref ndcg(Arguments& a) {
    const RankingInput in = ranking_input(a);
    return py_float(ndcg_of(in, in.positives()));
}

Ref adjusted_dcg(Arguments& a) {
    const RankingInput in = ranking_input(a);
    const std::size_t positives = in.positives();
    return py_float(ev::adjusted_ndcg(ndcg_of(in, positives), positives, in.n()));
}

// ---------------------------------------------------------------------------
// External cluster comparison: (labels1, labels2, self_pairing=False,
// break_noise_clusters=False, noise_label1=None, noise_label2=None), every
// measure computed from the contingency table of the two int64 labellings.

bool flag_argument(PyObject* o, const char* name) {
    return o == nullptr ? false : bool_argument(o, name);
}

ev::ContingencyTable contingency_table(Arguments& a) {
    ArrayHandle<std::int64_t> labels1 = array_argument<std::int64_t>(a[0], "labels1", 1);
    ArrayHandle<std::int64_t> labels2 = array_argument<std::int64_t>(a[1], "labels2", 1);
    ev::ContingencyOptions options;
    options.self_pairing = flag_argument(a[2], "self_pairing");
    options.break_noise_clusters = flag_argument(a[3], "break_noise_clusters");
    options.noise_label1 = optional_i64_argument(a[4], "noise_label1");
    options.noise_label2 = optional_i64_argument(a[5], "noise_label2");
    if (labels1.length() != labels2.length())
        throw value_error("label vectors must have equal length");
    return ev::build_contingency_table({labels1.data(), labels1.length(), labels1.stride()},
                                       {labels2.data(), labels2.length(), labels2.stride()}, options);
}

Ref pair_counting(Arguments& a) {
    const ev::PairCountingMeasures m = ev::pair_counting(contingency_table(a));
    Ref d = new_dict();
    dict_set_item(d, "in_both", m.counts.in_both);
    dict_set_item(d, "in_first", m.counts.in_first);
    dict_set_item(d, "in_second", m.counts.in_second);
    dict_set_item(d, "in_none", m.counts.in_none);
    dict_set_item(d, "f1", m.f1);
    dict_set_item(d, "precision", m.precision);
    dict_set_item(d, "recall", m.recall);
    dict_set_item(d, "fowlkes_mallows", m.fowlkes_mallows);
    dict_set_item(d, "rand_index", m.rand_index);
    dict_set_item(d, "adjusted_rand_index", m.adjusted_rand_index);
    dict_set_item(d, "jaccard", m.jaccard);
    dict_set_item(d, "mirkin", m.mirkin);
    return d;
}

Ref entropy_measures(Arguments& a) {
    const ev::EntropyMeasures m = ev::entropy_measures(contingency_table(a));
    Ref d = new_dict();
    dict_set_item(d, "entropy_first", m.entropy_first);
    dict_set_item(d, "entropy_second", m.entropy_second);
    dict_set_item(d, "entropy_joint", m.entropy_joint);
    dict_set_item(d, "mutual_information", m.mutual_information);
    dict_set_item(d, "variation_of_information", m.variation_of_information);
    dict_set_item(d, "expected_mutual_information", m.expected_mutual_information);
    dict_set_item(d, "conditional_entropy_first", m.conditional_entropy_first);
    dict_set_item(d, "conditional_entropy_second", m.conditional_entropy_second);
    dict_set_item(d, "upper_bound_mi", m.upper_bound_mi);
    dict_set_item(d, "upper_bound_vi", m.upper_bound_vi);
    dict_set_item(d, "joint_nmi", m.joint_nmi);
    dict_set_item(d, "min_nmi", m.min_nmi);
    dict_set_item(d, "max_nmi", m.max_nmi);
    dict_set_item(d, "arithmetic_nmi", m.arithmetic_nmi);
    dict_set_item(d, "geometric_nmi", m.geometric_nmi);
    dict_set_item(d, "normalized_vi", m.normalized_vi);
    return d;
}

Ref bcubed(Arguments& a) {
    const ev::BCubed m = ev::bcubed(contingency_table(a));
    Ref d = new_dict();
    dict_set_item(d, "precision", m.precision);
    dict_set_item(d, "recall", m.recall);
    dict_set_item(d, "f1", m.f1);
    return d;
}

Ref set_matching_purity(Arguments& a) {
    const ev::SetMatchingPurity m = ev::set_matching_purity(contingency_table(a));
    Ref d = new_dict();
    dict_set_item(d, "purity", m.purity);
    dict_set_item(d, "inverse_purity", m.inverse_purity);
    dict_set_item(d, "f_first", m.f_first);
    dict_set_item(d, "f_second", m.f_second);
    return d;
}

Ref pair_sets_index(Arguments& a) {
    const ev::PairSetsIndex m = ev::pair_sets_index(contingency_table(a));
    Ref d = new_dict();
    dict_set_item(d, "simplified_psi", m.simplified_psi);
    dict_set_item(d, "psi", m.psi);
    return d;
}

Ref maximum_matching_accuracy(Arguments& a) {
    return py_float(ev::maximum_matching_accuracy(contingency_table(a)));
}

// Every measure polls for Ctrl-C in its long loops (the cubic matching of
// tens of thousands of clusters runs for minutes).
template <Ref (*Impl)(Arguments&)>
Ref polled(Arguments& a) {
    return run_holding_lock([&] { return Impl(a); });
}

#define VORQ_EXTERNAL_SIGNATURE(NAME) \
    NAME "(labels1, labels2, self_pairing=False, break_noise_clusters=False, noise_label1=None, noise_label2=None)"

const FunctionRow kEvaluationFunctions[] = {
    VORQ_FUNCTION("outlier_auroc(scores, labels)", &polled<ranking_measure<ev::ranking_auroc>>),
    VORQ_FUNCTION("outlier_adjusted_auroc(scores, labels)", &polled<adjusted_auroc>),
    VORQ_FUNCTION("outlier_pr_curve(scores, labels)", &polled<pr_curve>),
    VORQ_FUNCTION("outlier_auprc(scores, labels)", &polled<ranking_measure<ev::ranking_auprc>>),
    VORQ_FUNCTION("outlier_adjusted_auprc(scores, labels)", &polled<prevalence_adjusted<ev::ranking_auprc>>),
    VORQ_FUNCTION("outlier_prg_auc(scores, labels)", &polled<ranking_measure<ev::ranking_prg_auc>>),
    VORQ_FUNCTION("outlier_adjusted_auprgc(scores, labels)", &polled<adjusted_auprgc>),
    VORQ_FUNCTION("outlier_precision_at_k(scores, labels, k)", &polled<precision_at_k>),
    VORQ_FUNCTION("outlier_r_precision(scores, labels)", &polled<r_precision>),
    VORQ_FUNCTION("outlier_adjusted_r_precision(scores, labels)", &polled<adjusted_r_precision>),
    VORQ_FUNCTION("outlier_maximum_f1(scores, labels)", &polled<ranking_measure<ev::ranking_maximum_f1>>),
    VORQ_FUNCTION("outlier_adjusted_maximum_f1(scores, labels)",
                  &polled<prevalence_adjusted<ev::ranking_maximum_f1>>),
    VORQ_FUNCTION("outlier_average_precision(scores, labels)",
                  &polled<ranking_measure<ev::ranking_average_precision>>),
    VORQ_FUNCTION("outlier_adjusted_average_precision(scores, labels)",
                  &polled<prevalence_adjusted<ev::ranking_average_precision>>),
    VORQ_FUNCTION("outlier_dcg(scores, labels)", &polled<ranking_measure<ev::ranking_dcg>>),
    VORQ_FUNCTION("outlier_ndcg(scores, labels)", &polled<ndcg>),
    VORQ_FUNCTION("outlier_adjusted_dcg(scores, labels)", &polled<adjusted_dcg>),
    VORQ_FUNCTION(VORQ_EXTERNAL_SIGNATURE("pair_counting"), &polled<pair_counting>),
    VORQ_FUNCTION(VORQ_EXTERNAL_SIGNATURE("entropy_measures"), &polled<entropy_measures>),
    VORQ_FUNCTION(VORQ_EXTERNAL_SIGNATURE("bcubed"), &polled<bcubed>),
    VORQ_FUNCTION(VORQ_EXTERNAL_SIGNATURE("set_matching_purity"), &polled<set_matching_purity>),
    VORQ_FUNCTION(VORQ_EXTERNAL_SIGNATURE("pair_sets_index"), &polled<pair_sets_index>),
    VORQ_FUNCTION(VORQ_EXTERNAL_SIGNATURE("maximum_matching_accuracy"), &polled<maximum_matching_accuracy>),
};

}  // namespace

Family evaluation_family() { return Family{kEvaluationFunctions, {}}; }

}  // namespace vorq::py
