// ROC and precision-recall measures.
#include <cstddef>

#include "core/memory.hpp"
#include "evaluation/outlier/measures.hpp"

namespace vorq::evaluation {

namespace {
// Trapezoid area of points added in order: 0 for fewer than two.
struct TrapezoidArea {
    double area = 0.0;
    double x = 0.0, y = 0.0;
    bool started = false;

    void add(double nx, double ny) {
        if (started) area += (y + ny) * (nx - x) * 0.5;
        x = nx;
        y = ny;
        started = true;
    }
};

// Calls f(recall, precision) for every point of the precision-recall curve.
template <class F>
void for_each_pr_point(const ScoreRanking& r, F&& f) {
    const std::size_t n = r.size(), P = r.positives();
    if (n == 0) {
        f(0.0, 1.0);
        return;
    }
    if (P == 0) {
        f(0.0, 0.0);
        f(1.0, 0.0);
        return;
    }
    const auto positives = static_cast<double>(P);
    f(0.0, 1.0);
    std::size_t c = 0, p = 0;
    r.for_each_group([&](std::size_t s, std::size_t j) {
        c += s;
        p += j;
        f(static_cast<double>(p) / positives, static_cast<double>(p) / static_cast<double>(c));
    });
}
}  // namespace

double ranking_auroc(const ScoreRanking& r) {
    const std::size_t n = r.size(), P = r.positives();
    if (n == 0) return 0.0;
    if (P == 0 || P == n) return 0.5;
    double area = 0.0;
    std::size_t p = 0;
    r.for_each_group([&](std::size_t s, std::size_t j) {
        const auto m = static_cast<double>(s - j);
        area += (static_cast<double>(j) * m * 0.5) + (static_cast<double>(p) * m);
        p += j;
    });
    return area / (static_cast<double>(n - P) * static_cast<double>(P));
}

PrCurve ranking_pr_curve(const ScoreRanking& r) {
    PrCurve curve;
    // Room for a point per score and the first, taken at once: grown point
    // by point, the vectors would be copied whole between two polls. Pages
    // no point reaches are never touched.
    const std::size_t most = r.size() + 2;
    reserve_huge_pages(curve.recall, most);
    reserve_huge_pages(curve.precision, most);
    for_each_pr_point(r, [&](double recall, double precision) {
        curve.recall.push_back(recall);
        curve.precision.push_back(precision);
    });
    return curve;
}

double ranking_auprc(const ScoreRanking& r) {
    TrapezoidArea area;
    for_each_pr_point(r, [&](double recall, double precision) { area.add(recall, precision); });
    return area.area;
}

double ranking_prg_auc(const ScoreRanking& r) {
    // Recall never decreases along the curve and x / (1 - x) is monotone, so
    // the kept points arrive ordered by their first coordinate.
    TrapezoidArea area;
    for_each_pr_point(r, [&](double recall, double precision) {
        if (recall >= 0.0 && recall < 1.0 && precision >= 0.0 && precision < 1.0)
            area.add(recall / (1.0 - recall), precision / (1.0 - precision));
    });
    return area.area;
}

}  // namespace vorq::evaluation
