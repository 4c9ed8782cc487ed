// Xi extraction: steep down and steep up areas of the reachability plot,
// paired into candidate clusters whose borders are then adjusted.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "cluster/density/density.hpp"
#include "core/blocks.hpp"
#include "core/interrupt.hpp"
#include "core/memory.hpp"
#include "core/polled_sort.hpp"

namespace vorq {

namespace {

// The passes below count their work (count_work), so Ctrl-C stops an
// extraction over millions of points: a pass over all points polls once per
// block of kPointsPerPoll, the scan counts the positions it passed at each
// steep area (between two, it only compares neighbours), each filter its
// areas and each cluster labelled its length. A border's correction walks
// within its cluster, whose labelling counts it.
constexpr std::size_t kPointsPerPoll = std::size_t{1} << 16;

template <class T>
struct SteepDownArea {
    std::size_t start;
    T maximum;  // the plot value at start
    T mib;      // the largest plot value seen since the area
};

struct XiCluster {
    std::size_t start, end;  // positions, inclusive
};

template <class T>
class XiScan {
public:
    XiScan(const OpticsResult<T>& r, T xi, std::uint64_t min_points)
        : r_(r), n_(r.ordering.size()), last_(n_ - 1), ixi_(T(1) - xi), min_points_(min_points),
          plot_(zeroed_vector_polled<T>(n_, &throw_if_interrupted)),
          pos_(zeroed_vector_polled<std::size_t>(n_, &throw_if_interrupted)) {
        for_polled_blocks(n_, kPointsPerPoll, n_ > kPointsPerPoll ? &throw_if_interrupted : nullptr, [&](std::size_t begin, std::size_t end) {
            for (std::size_t k = begin; k < end; ++k) {
                const std::size_t p = static_cast<std::size_t>(r.ordering[k]);
                plot_[k] = r.reachability[p];
                pos_[p] = k;
            }
        });
    }

    std::vector<XiCluster> clusters() {
        std::size_t k = 0, counted = 0;
        T mib = T(0);
        while (k < n_) {
            if (!(mib >= plot_[k])) mib = plot_[k];
            if (steep_down(k)) {
                count_work(k - counted);
                counted = k;
                filter(mib);
                std::size_t down_end = k, j = k + 1;
                for (;;) {
                    if (j == last_ || !std::isfinite(plot_[j + 1])) break;
                    if (plot_[j] * ixi_ >= plot_[j + 1]) {
                        down_end = j++;
                        continue;
                    }
                    if (plot_[j] < plot_[j + 1] || j - down_end > min_points_) break;
                    ++j;
                }
                areas_.push_back({k, plot_[k], T(0)});
                mib = T(0);
                k = j;
            } else if (steep_up(k)) {
                count_work(k - counted);
                counted = k;
                filter(mib);
                k = up_area(k, mib);
            } else {
                ++k;
            }
        }
        return std::move(clusters_);
    }

private:
    static constexpr T kInf = std::numeric_limits<T>::infinity();

    bool steep_down(std::size_t k) const {
        return k < last_ && std::isfinite(plot_[k + 1]) && plot_[k] * ixi_ >= plot_[k + 1];
    }
    bool steep_up(std::size_t k) const {
        return std::isfinite(plot_[k]) && (k == last_ || plot_[k + 1] * ixi_ >= plot_[k]);
    }

    // Drops the areas that mib has climbed above and raises the mib of the
    // others.
    void filter(T m) {
        count_work(1 + areas_.size() / 16);
        std::erase_if(areas_, [&](const SteepDownArea<T>& a) { return m >= a.maximum * ixi_; });
        for (SteepDownArea<T>& a : areas_)
            if (m > a.mib) a.mib = m;
    }

    // Shortens a cluster end while the end is not below the start and its
    // predecessor does not lie inside the cluster.
    std::size_t correct_end(std::size_t s, std::size_t e) const {
        while (e > s) {
            if (plot_[s] > plot_[e]) break;
            const std::int64_t q = r_.predecessor[static_cast<std::size_t>(r_.ordering[e])];
            if (q >= 0) {
                const std::size_t at = pos_[static_cast<std::size_t>(q)];
                if (s <= at && at < e) break;
            }
            --e;
        }
        return e;
    }

    // The steep up area starting at k, then every live steep down area tried
    // as its left side; returns where the scan resumes.
    std::size_t up_area(std::size_t k, T& mib) {
        mib = plot_[k];
        T next = k < last_ ? plot_[k + 1] : kInf;
        std::size_t up_end = k, p = k;
        if (std::isfinite(next)) {
            std::size_t j = k;
            for (;;) {
                ++j;
                if (!std::isfinite(plot_[j])) break;
                if (j == last_) {
                    mib = plot_[j];
                    up_end = j;
                    next = kInf;
                    break;
                }
                if (plot_[j + 1] * ixi_ >= plot_[j]) {
                    mib = plot_[j];
                    up_end = j;
                    next = plot_[j + 1];
                    if (!std::isfinite(next)) break;
                    continue;
                }
                if (plot_[j + 1] < plot_[j] || j - up_end > min_points_) break;
            }
            p = j;
        }
        const std::size_t resume = next == kInf ? p + 1 : p;

        for (auto it = areas_.rbegin(); it != areas_.rend(); ++it) {
            const SteepDownArea<T>& area = *it;
            const std::size_t s = area.start;
            const std::size_t e = correct_end(s, up_end);
            const T after = e + 1 < n_ ? plot_[e + 1] : kInf;
            if (area.mib > ixi_ * std::fmin(area.maximum, after)) continue;
            std::size_t cs = s, ce = e;
            if (ixi_ * area.maximum >= after) {
                while (cs < ce && plot_[cs + 1] * ixi_ > after) ++cs;
            } else if (ce > cs && after * ixi_ >= area.maximum) {
                while (ce > cs && plot_[ce] * ixi_ > area.maximum) --ce;
            }
            ce = correct_end(cs, ce);
            if (ce - cs + 1 >= min_points_) clusters_.push_back({cs, ce});
        }
        return resume;
    }

    const OpticsResult<T>& r_;
    std::size_t n_, last_;
    T ixi_;
    std::uint64_t min_points_;
    std::vector<T> plot_;
    std::vector<std::size_t> pos_;
    std::vector<SteepDownArea<T>> areas_;
    std::vector<XiCluster> clusters_;
};

}  // namespace

template <class T>
std::vector<std::int64_t> extract_xi(const OpticsResult<T>& result, T xi, std::uint64_t min_points) {
    VORQ_ASSERT(xi > T(0) && xi < T(1), "xi must be in (0, 1)");
    VORQ_ASSERT(min_points > 0, "min_points must be greater than 0");
    const std::size_t n = result.ordering.size();
    if (n == 0) return {};
    std::vector<XiCluster> clusters = XiScan<T>(result, xi, min_points).clusters();

    // The shortest cluster holding a point names it; among equally long
    // clusters, the one that starts first.
    polled_stable_sort(clusters.begin(), clusters.end(), [](const XiCluster& a, const XiCluster& b) {
        const std::size_t la = a.end - a.start, lb = b.end - b.start;
        if (la != lb) return la < lb;
        return a.start < b.start;
    });
    std::vector<std::int64_t> labels = filled_vector_polled<std::int64_t>(n, -1, &throw_if_interrupted);
    // A point is taken once it has a label (labels count from 0).
    std::int64_t next = 0;
    for (const XiCluster& c : clusters) {
        count_work(1 + (c.end - c.start) / 16);
        bool used = false;
        for (std::size_t k = c.start; k <= c.end; ++k) {
            const std::size_t o = static_cast<std::size_t>(result.ordering[k]);
            if (labels[o] >= 0) continue;
            labels[o] = next;
            used = true;
        }
        if (used) ++next;
    }
    return labels;
}

template std::vector<std::int64_t> extract_xi<float>(const OpticsResult<float>&, float, std::uint64_t);
template std::vector<std::int64_t> extract_xi<double>(const OpticsResult<double>&, double,
                                                      std::uint64_t);

}  // namespace vorq
