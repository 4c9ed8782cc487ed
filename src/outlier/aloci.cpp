// aLOCI, the approximate local correlation integral: neighbourhood counts
// are read off the cells of a few shifted quadtree grids over the data's
// bounding cube, a counting cell per point and level against a sampling
// cell `alpha` levels coarser.
//
// The grid halves its cells per level, so the fraction that decides a
// point's half is taken at scale 2^level; with that, cell centres stay
// inside their cells and lookups by centre find the right cells. The build
// runs on an explicit stack and stops at kMaxLevel (a cell there is a
// leaf), so near-duplicates cannot nest without bound.
//
// Nothing here is measured in the data's unit: points count as identical
// within a fraction of the box's width, and the points are read as copies
// scaled by the power of two that brings that width into [1, 2), so the
// distances between centres and points neither overflow nor underflow and
// the scores are the same at every magnitude of the data.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <vector>

#include "core/interrupt.hpp"
#include "core/random.hpp"
#include "math/scaling.hpp"
#include "outlier/detectors.hpp"

namespace vorq {
namespace {

constexpr std::int64_t kMaxLevel = 63;  // levels 0..63: 64 levels
constexpr double kIdentical = 1e-15;  // of the root cell's width

struct Cell {
    std::vector<double> centre;
    std::vector<std::unique_ptr<Cell>> children;  // empty: leaf
    std::uint64_t code = 0;
    std::uint64_t count = 0;
    std::int64_t level = -1;
};

struct Points {
    std::size_t n = 0, d = 0;
    std::vector<double> x;  // row-major
    const double* row(std::size_t i) const { return x.data() + i * d; }
};

struct Grid {
    std::vector<double> shift, offset, width;
    Cell root;

    double frac(const double* x, std::size_t j, std::int64_t level) const {
        const double t = times_power_of_two(((x[j] + shift[j]) - offset[j]) / width[j], level);
        return t - std::floor(t);
    }
    std::vector<double> centre_of(const std::vector<double>& lo, const std::vector<double>& hi) const {
        std::vector<double> c(lo.size());
        for (std::size_t j = 0; j < lo.size(); ++j) {
            double v = (hi[j] * 0.5 + lo[j] * 0.5) + shift[j];
            if (v > offset[j] + width[j]) v -= width[j];
            c[j] = v;
        }
        return c;
    }
};

// One pending bulk-load call: the range, its extents, the next dimension to
// split and where the made cells go.
struct Task {
    std::size_t s, e;
    std::vector<double> lo, hi;
    std::size_t dim;
    std::int64_t level;
    std::uint64_t code;
    std::vector<std::unique_ptr<Cell>>* out;
};

bool all_identical(const Points& p, const std::vector<std::size_t>& ids, std::size_t s, std::size_t e,
                   const std::vector<double>& width) {
    const double* f = p.row(ids[s]);
    for (std::size_t i = s + 1; i < e; ++i) {
        const double* q = p.row(ids[i]);
        for (std::size_t j = 0; j < p.d; ++j)
            if (std::abs(f[j] - q[j]) > kIdentical * width[j]) return false;
    }
    return true;
}

std::unique_ptr<Cell> leaf(std::vector<double> centre, std::uint64_t code, std::uint64_t count,
                           std::int64_t level) {
    auto c = std::make_unique<Cell>();
    c->centre = std::move(centre);
    c->code = code;
    c->count = count;
    c->level = level;
    return c;
}

Grid build_grid(const Points& p, const std::vector<double>& lower, const std::vector<double>& upper,
                std::vector<double> shift, std::uint64_t nmin) {
    const std::size_t d = p.d;
    Grid g;
    g.shift = std::move(shift);
    g.offset = lower;
    g.width.resize(d);
    for (std::size_t j = 0; j < d; ++j) {
        const double w = upper[j] - lower[j];
        g.width[j] = w <= 0 ? 1.0 : w;
    }
    g.root.centre.resize(d);
    for (std::size_t j = 0; j < d; ++j) {
        const double h = g.shift[j] < g.width[j] * 0.5 ? 0.5 : -0.5;
        g.root.centre[j] = g.width[j] * h + (g.shift[j] + lower[j]);
    }
    g.root.count = p.n;
    g.root.level = -1;
    std::vector<std::size_t> ids(p.n);
    for (std::size_t i = 0; i < p.n; ++i) ids[i] = i;

    // Tasks pop in reverse push order and a lower part, with everything
    // below it, is done before its upper sibling pops: every child list
    // comes out lower half first along dimension 0, then 1, and so on.
    std::vector<Task> stack;
    stack.push_back({0, p.n, lower, upper, 0, 0, 0, &g.root.children});
    std::size_t steps = 0;
    while (!stack.empty()) {
        if ((++steps & 0xFFF) == 0) throw_if_interrupted();
        Task t = std::move(stack.back());
        stack.pop_back();
        if (t.dim == 0 && t.s < t.e && all_identical(p, ids, t.s, t.e, g.width)) {
            t.out->push_back(leaf(g.centre_of(t.lo, t.hi), t.code, t.e - t.s, t.level));
            continue;
        }
        if (t.dim == d) {
            const std::uint64_t count = t.e - t.s;
            auto cell = leaf(g.centre_of(t.lo, t.hi), t.code, count, t.level);
            Cell* raw = cell.get();
            t.out->push_back(std::move(cell));
            if (count > nmin && t.level < kMaxLevel)
                stack.push_back({t.s, t.e, std::move(t.lo), std::move(t.hi), 0, t.level + 1, 0, &raw->children});
            continue;
        }
        if (t.e <= t.s) continue;
        std::size_t i = t.s, k = t.e - 1;
        while (i < k) {
            if (g.frac(p.row(ids[i]), t.dim, t.level) <= 0.5) {
                ++i;
            } else if (g.frac(p.row(ids[k]), t.dim, t.level) > 0.5) {
                --k;
            } else {
                std::swap(ids[i], ids[k]);
                ++i;
                --k;
            }
        }
        const std::size_t m = i;
        const double mid = t.lo[t.dim] * 0.5 + t.hi[t.dim] * 0.5;
        // Upper part pushed first so the lower part's cells are made first.
        if (m < t.e) {
            Task u{m, t.e, t.lo, t.hi, t.dim + 1, t.level, t.code | (std::uint64_t{1} << t.dim), t.out};
            u.lo[t.dim] = mid;
            stack.push_back(std::move(u));
        }
        if (t.s < m) {
            Task l{t.s, m, std::move(t.lo), std::move(t.hi), t.dim + 1, t.level, t.code, t.out};
            l.hi[t.dim] = mid;
            stack.push_back(std::move(l));
        }
    }
    return g;
}

const Cell* find_cell(const Grid& g, const double* x, std::int64_t target) {
    if (target < 0) return &g.root;
    const Cell* cell = &g.root;
    const std::size_t d = g.shift.size();
    for (std::int64_t l = 0;; ++l) {
        if (cell->children.empty()) return cell;
        std::uint64_t code = 0;
        for (std::size_t j = 0; j < d; ++j)
            if (g.frac(x, j, l) > 0.5) code |= std::uint64_t{1} << j;
        const Cell* child = nullptr;
        for (const auto& c : cell->children)
            if (c->code == code) {
                child = c.get();
                break;
            }
        if (child == nullptr) return cell;
        if (l >= target) return child;
        cell = child;
    }
}

std::int64_t max_level(const Cell& root) {
    std::int64_t best = root.level;
    std::vector<const Cell*> stack{&root};
    while (!stack.empty()) {
        const Cell* c = stack.back();
        stack.pop_back();
        if (c->level > best) best = c->level;
        for (const auto& ch : c->children) stack.push_back(ch.get());
    }
    return best;
}

// Sums of count^2 and count^3 over the cells `depth` levels below `cell`
// (leaves above that level counting once), wrapping in 64 bits.
void power_sums(const Cell& cell, std::int64_t depth, std::uint64_t& s2, std::uint64_t& s3) {
    s2 = 0;
    s3 = 0;
    std::vector<std::pair<const Cell*, std::int64_t>> stack{{&cell, depth}};
    while (!stack.empty()) {
        auto [c, dep] = stack.back();
        stack.pop_back();
        if (dep <= 0 || c->children.empty()) {
            s2 += c->count * c->count;
            s3 += c->count * c->count * c->count;
            continue;
        }
        for (const auto& ch : c->children) stack.push_back({ch.get(), dep - 1});
    }
}

double dist(const std::vector<double>& a, const double* b) {
    double s = 0;
    for (std::size_t j = 0; j < a.size(); ++j) s += (a[j] - b[j]) * (a[j] - b[j]);
    return std::sqrt(s);
}

}  // namespace

template <class T>
OutlierResult<T> aloci(const MatrixView<T>& data, std::uint64_t nmin, std::uint64_t alpha, std::uint64_t g,
                       std::uint64_t seed) {
    const std::size_t n = data.n_rows;
    if (n == 0) return outlier_result_new(std::vector<T>{}, "aLOCI");
    Points p;
    p.n = n;
    p.d = data.n_cols;
    p.x.resize(n * p.d);
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < p.d; ++j) p.x[i * p.d + j] = static_cast<double>(data.at(i, j));
    const std::size_t d = p.d;
    std::vector<double> lower(d, INFINITY), upper(d, -INFINITY);
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < d; ++j) {
            const double v = p.x[i * d + j];
            if (v < lower[j]) lower[j] = v;
            if (v > upper[j]) upper[j] = v;
        }
    double side = 0;
    for (std::size_t j = 0; j < d; ++j) {
        const double e = upper[j] - lower[j];
        if (e > side) side = e;
    }
    if (side > 0 && std::isfinite(side)) {
        const int unit = -unit_exponent(side);
        scale_by_power_of_two(p.x.data(), p.x.size(), unit, p.x.data());
        const PowerOfTwo<double> to_unit(unit);
        for (std::size_t j = 0; j < d; ++j) {
            lower[j] = to_unit(lower[j]);
            upper[j] = to_unit(upper[j]);
        }
        side = to_unit(side);
    }
    for (std::size_t j = 0; j < d; ++j) {
        const double h = (side - (upper[j] - lower[j])) * 0.5;
        lower[j] = lower[j] - h;
        upper[j] = h + upper[j];
    }
    ChaCha12Rng rng = rng_from_seed(seed);
    std::vector<Grid> grids;
    grids.reserve(g);
    for (std::uint64_t k = 0; k < g; ++k) {
        std::vector<double> shift(d, 0.0);
        if (k > 0)
            for (std::size_t j = 0; j < d; ++j) {
                const double r = upper[j] - lower[j];
                const std::uint64_t v = rng.next_u64();
                const std::uint64_t bits = 0x3FF0000000000000ULL | (v >> 12);
                double f;
                std::memcpy(&f, &bits, sizeof f);
                shift[j] = r > 0 ? r * (f - 1.0) + 0.0 : 0.0;  // a zero range has nothing to shift
            }
        grids.push_back(build_grid(p, lower, upper, std::move(shift), nmin));
    }
    std::int64_t top = -1;
    for (const Grid& gr : grids) top = std::max(top, max_level(gr.root));

    std::vector<T> scores(n, T(0));
    for (std::size_t i = 0; i < n; ++i) {
        if ((i & 0xFF) == 0) throw_if_interrupted();
        const double* x = p.row(i);
        double best = 0;
        for (std::int64_t l = 0; l <= top; ++l) {
            const Cell* ci = nullptr;
            double di = 0;
            for (const Grid& gr : grids) {
                const Cell* c = find_cell(gr, x, l);
                if (c->level != l) continue;
                const double dc = dist(c->centre, x);
                if (ci == nullptr || dc < di) {
                    ci = c;
                    di = dc;
                }
            }
            if (ci == nullptr) continue;
            const auto t = static_cast<std::int64_t>(static_cast<std::uint64_t>(l) - alpha);
            const Cell* cj = nullptr;
            double dj = 0;
            for (const Grid& gr : grids) {
                const Cell* c = t < 0 ? &gr.root : find_cell(gr, ci->centre.data(), t);
                if (cj == nullptr) {
                    cj = c;
                    dj = dist(c->centre, ci->centre.data());
                    continue;
                }
                if (c->level < cj->level) continue;
                const double dc = dist(c->centre, ci->centre.data());
                if (dc < dj) {
                    cj = c;
                    dj = dc;
                }
            }
            std::uint64_t s2, s3;
            power_sums(*cj, ci->level - cj->level, s2, s3);
            const std::uint64_t s1 = cj->count;
            double dev = 0;
            if (s2 != s1) {
                const double f1 = static_cast<double>(s1), f2 = static_cast<double>(s2),
                             f3 = static_cast<double>(s3);
                const double sigma = std::sqrt(f3 * f1 - f2 * f2) / f1;
                if (!(sigma < 2.2250738585072014e-308))
                    dev = (f2 / f1 - static_cast<double>(ci->count)) / sigma;
            }
            if (dev > best) best = dev;
        }
        scores[i] = static_cast<T>(best);
    }
    return outlier_result_new(std::move(scores), "aLOCI");
}

template OutlierResult<float> aloci<float>(const MatrixView<float>&, std::uint64_t, std::uint64_t, std::uint64_t,
                                           std::uint64_t);
template OutlierResult<double> aloci<double>(const MatrixView<double>&, std::uint64_t, std::uint64_t,
                                             std::uint64_t, std::uint64_t);

}  // namespace vorq
