// The evaluation measures. They run inline on the calling thread with the
// interpreter lock held: each is one sort and a linear walk (or less), so a
// call is over long before a worker thread would pay off.
#include <cstdint>
#include <utility>

#include "binding/arrays.hpp"
#include "binding/dict.hpp"
#include "binding/registry.hpp"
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

const FunctionRow kEvaluationFunctions[] = {
    VORQ_FUNCTION("outlier_auroc(scores, labels)", &ranking_measure<ev::ranking_auroc>),
    VORQ_FUNCTION("outlier_adjusted_auroc(scores, labels)", &adjusted_auroc),
    VORQ_FUNCTION("outlier_pr_curve(scores, labels)", &pr_curve),
    VORQ_FUNCTION("outlier_auprc(scores, labels)", &ranking_measure<ev::ranking_auprc>),
    VORQ_FUNCTION("outlier_adjusted_auprc(scores, labels)", &prevalence_adjusted<ev::ranking_auprc>),
    VORQ_FUNCTION("outlier_prg_auc(scores, labels)", &ranking_measure<ev::ranking_prg_auc>),
    VORQ_FUNCTION("outlier_adjusted_auprgc(scores, labels)", &adjusted_auprgc),
    VORQ_FUNCTION("outlier_precision_at_k(scores, labels, k)", &precision_at_k),
    VORQ_FUNCTION("outlier_r_precision(scores, labels)", &r_precision),
    VORQ_FUNCTION("outlier_adjusted_r_precision(scores, labels)", &adjusted_r_precision),
    VORQ_FUNCTION("outlier_maximum_f1(scores, labels)", &ranking_measure<ev::ranking_maximum_f1>),
    VORQ_FUNCTION("outlier_adjusted_maximum_f1(scores, labels)",
                  &prevalence_adjusted<ev::ranking_maximum_f1>),
    VORQ_FUNCTION("outlier_average_precision(scores, labels)",
                  &ranking_measure<ev::ranking_average_precision>),
    VORQ_FUNCTION("outlier_adjusted_average_precision(scores, labels)",
                  &prevalence_adjusted<ev::ranking_average_precision>),
    VORQ_FUNCTION("outlier_dcg(scores, labels)", &ranking_measure<ev::ranking_dcg>),
    VORQ_FUNCTION("outlier_ndcg(scores, labels)", &ndcg),
    VORQ_FUNCTION("outlier_adjusted_dcg(scores, labels)", &adjusted_dcg),
};

}  // namespace

Family evaluation_family() { return Family{kEvaluationFunctions, {}}; }

}  // namespace vorq::py
