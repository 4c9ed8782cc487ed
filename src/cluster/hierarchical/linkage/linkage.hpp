// The ten Lance-Williams linkages of the matrix algorithms (AGNES,
// Anderberg, Muellner, NN-chain) as data: an enumeration, chosen once per
// call with `with_linkage`, and per linkage its value domain (the matrix
// value of two points), its update rule (the value between a merged cluster
// and a third one, from the old values and the sizes alone) and its height.
//
// Every rule is evaluated in T in the order written below, so all the
// algorithms give the same bits for the same operands. Sums of sizes marked
// [..] are formed in integers and converted once; the others are sums of the
// converted sizes (both are exact below 2^24 points). Nothing is clamped: a
// negative value gives a NaN height under a square root.
//
// Every rule is a sum of the values times size factors (or the least or
// largest value), so it scales with them: where a size times a value passes
// the largest number though the rule's value is finite (the average of a
// far row's distances beside 35 ordinary rows, in float32), the rule is
// evaluated again in the unit of its largest value and brought back,
// exactly. Where the plain evaluation is below +inf, it is the result, bit
// for bit (so is -inf, which only negative values can give). That check
// costs a comparison per value, so a merge makes it only where its values
// could pass the largest number (LinkageRange): on data whose starting
// values lie far below it, never.
#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

#include "cluster/hierarchical/linkage/enum_table.hpp"
#include "core/error.hpp"
#include "math/scaling.hpp"

namespace vorq {

enum class Linkage : std::uint8_t {
    single,
    complete,
    average,
    weighted_average,
    centroid,
    median,
    ward,
    minimum_sum_squares,
    minimum_variance,
    minimum_variance_increase,
};

// The fifteen accepted names, compared byte for byte (callers lower-case
// ASCII letters first): "group_average" is average, "missq" ward, "mnssq"
// minimum_sum_squares, "mnvar" minimum_variance, "mivar"
// minimum_variance_increase.
std::optional<Linkage> linkage_from_name(std::string_view name);

// The ValueError text for any other name.
inline constexpr const char* kUnsupportedLinkage =
    "unsupported linkage: expected one of single, complete, average, group_average, "
    "weighted_average, centroid, median, ward, minimum_sum_squares, minimum_variance, "
    "minimum_variance_increase";

// How a linkage stores the value x of two points: (x squared unless the
// source is squared already) times a scale.
struct LinkageDomain {
    bool squares;  // centroid, median and the four sum-of-squares linkages
    double scale;  // 1, 0.5 (ward, minimum_sum_squares) or 0.25 (the two variances)
};

constexpr LinkageDomain linkage_domain(Linkage l) {
    switch (l) {
        case Linkage::centroid:
        case Linkage::median:
            return {true, 1.0};
        case Linkage::ward:
        case Linkage::minimum_sum_squares:
            return {true, 0.5};
        case Linkage::minimum_variance:
        case Linkage::minimum_variance_increase:
            return {true, 0.25};
        default:
            return {false, 1.0};
    }
}

// Whether the rule reads the clusters' own values (the value each was
// formed at; 0 for a point).
constexpr bool linkage_uses_slot_values(Linkage l) {
    return l == Linkage::minimum_sum_squares || l == Linkage::minimum_variance;
}

// The height of a merge at a value v that holds a square times 2^-k (k = 0,
// 1 or 2): u = v, v + v or v * 4, or its root where the source was not
// squared. Where u passes the largest number but its root does not, the
// root is taken of u / 4 and doubled, which rounds alike.
template <int k, class T>
inline T height_of_scaled_square(T v, bool squared) {
    static_assert(k >= 0 && k <= 2);
    T u;
    if constexpr (k == 0)
        u = v;
    else if constexpr (k == 1)
        u = v + v;
    else
        u = v * T(4);
    if (squared) return u;
    if (std::isfinite(u) || !std::isfinite(v)) [[likely]]
        return std::sqrt(u);
    return times_power_of_two(std::sqrt(height_of_scaled_square<k>(times_power_of_two(v, -2), true)), 1);
}

// The height of a merge at matrix value v.
template <Linkage L, class T>
inline T linkage_height(T v, bool squared) {
    constexpr LinkageDomain dom = linkage_domain(L);
    if constexpr (!dom.squares) {
        return v;
    } else {
        return height_of_scaled_square<dom.scale == 1.0 ? 0 : dom.scale == 0.5 ? 1 : 2>(v, squared);
    }
}

// The update of one merge: retired cluster i, surviving cluster j (sizes
// n_i, n_j, own values e_i, e_j) at matrix value d_ij. The terms that do
// not involve the third cluster k are formed once, here.
template <Linkage L, class T>
class LinkageUpdate {
public:
    LinkageUpdate(T d_ij, std::uint64_t n_i, std::uint64_t n_j, T e_i = T(0), T e_j = T(0))
        : d_ij_(d_ij), e_i_(e_i), e_j_(e_j), ni_(static_cast<T>(n_i)), nj_(static_cast<T>(n_j)), ni_int_(n_i), nj_int_(n_j),
          nij_int_(n_i + n_j) {
        if constexpr (L == Linkage::average) {
            nij_ = static_cast<T>(nij_int_);
        } else if constexpr (L == Linkage::centroid) {
            c_ = T(1) / static_cast<T>(nij_int_);
            fixed_ = d_ij * ((ni_ * nj_) * c_);
        } else if constexpr (L == Linkage::median) {
            fixed_ = d_ij * T(0.25);
        } else if constexpr (L == Linkage::ward) {
            nij_ = ni_ + nj_;
        } else if constexpr (L == Linkage::minimum_sum_squares) {
            nij_ = ni_ + nj_;
            fixed_ = d_ij * nij_;
            ei_ = e_i * ni_;
            ej_ = e_j * nj_;
        } else if constexpr (L == Linkage::minimum_variance) {
            nij_ = ni_ + nj_;
            fixed_ = (nij_ * nij_) * d_ij;
            ei_ = (ni_ * ni_) * e_i;
            ej_ = (nj_ * nj_) * e_j;
        } else if constexpr (L == Linkage::minimum_variance_increase) {
            nij_ = static_cast<T>(nij_int_);
        }
    }

    // Runs loop(rule), rule(d_ik, d_jk, n_k, e_k) giving the new value: the
    // plain rule where `fits` (LinkageRange::plain_fits: no value of this
    // merge can leave the range), else operator().
    template <class Loop>
    void with_rule(bool fits, Loop&& loop) const {
        if constexpr (L == Linkage::single || L == Linkage::complete) {
            loop(*this);
        } else if (fits) {
            loop([this](const T& d_ik, const T& d_jk, std::uint64_t n_k, T e_k = T(0)) {
                return plain(d_ik, d_jk, n_k, e_k);
            });
        } else {
            loop(*this);
        }
    }

    // The new value between i ∪ j and k, from d_ik and d_jk (k has n_k
    // points and own value e_k). Where the rule leaves the range, d_ik and
    // d_jk are read again where they lie (so the plain rule need not keep
    // them in registers): they must not change during the call.
    T operator()(const T& d_ik, const T& d_jk, std::uint64_t n_k, T e_k = T(0)) const {
        const T v = plain(d_ik, d_jk, n_k, e_k);
        // The least and the largest value pass no range.
        if constexpr (L == Linkage::single || L == Linkage::complete) {
            return v;
        } else {
            // One comparison: +inf and NaN take the slow path.
            if (v < std::numeric_limits<T>::infinity()) [[likely]]
                return v;
            // Only the values the rule reads (an infinite height that formed
            // i or j leaves an average alone).
            constexpr bool d_ij = L != Linkage::average && L != Linkage::weighted_average;
            constexpr bool slots = linkage_uses_slot_values(L);
            return past_range(v, {d_ij ? d_ij_ : T(0), slots ? e_i_ : T(0), slots ? e_j_ : T(0)}, &d_ik, &d_jk, n_k,
                              slots ? e_k : T(0), ni_int_, nj_int_);
        }
    }

private:
    T plain(T d_ik, T d_jk, std::uint64_t n_k, T e_k) const {
        if constexpr (L == Linkage::single) {
            return (std::isnan(d_ik) || d_jk < d_ik) ? d_jk : d_ik;
        } else if constexpr (L == Linkage::complete) {
            return (std::isnan(d_ik) || d_jk > d_ik) ? d_jk : d_ik;
        } else if constexpr (L == Linkage::average) {
            return (d_jk * nj_ + d_ik * ni_) / nij_;
        } else if constexpr (L == Linkage::weighted_average) {
            return (d_ik + d_jk) * T(0.5);
        } else if constexpr (L == Linkage::centroid) {
            return ((d_jk * nj_ + d_ik * ni_) - fixed_) * c_;
        } else if constexpr (L == Linkage::median) {
            return ((d_ik + d_jk) * T(0.5)) - fixed_;
        } else if constexpr (L == Linkage::ward) {
            const T nk = static_cast<T>(n_k);
            return ((d_jk * (nj_ + nk) + d_ik * (ni_ + nk)) - d_ij_ * nk) / (nk + nij_);
        } else if constexpr (L == Linkage::minimum_sum_squares) {
            const T nk = static_cast<T>(n_k);
            return ((((d_jk * (nj_ + nk) + d_ik * (ni_ + nk)) + fixed_) - ei_) - ej_ - e_k * nk) /
                   (nk + nij_);
        } else if constexpr (L == Linkage::minimum_variance) {
            const T nk = static_cast<T>(n_k);
            const T a = nj_ + nk, b = ni_ + nk, s = nij_ + nk;
            return (((((d_jk * (a * a) + d_ik * (b * b)) + fixed_) - ei_) - ej_) - (nk * nk) * e_k) /
                   (s * s);
        } else {
            static_assert(L == Linkage::minimum_variance_increase);
            const T nk = static_cast<T>(n_k);
            const T a = static_cast<T>(nj_int_ + n_k), b = static_cast<T>(ni_int_ + n_k);
            const T s = static_cast<T>(n_k + nij_int_);
            return ((d_jk * (a * a) + d_ik * (b * b)) - (nk * nij_) * d_ij_) / (s * s);
        }
    }

    // The rule's value v where it is not a number below +inf: as it is
    // where one of the values d_ij, e_i, e_j (`own`), d_ik, d_jk, e_k is not
    // finite (an infinity or NaN among them gives the rule's own answer),
    // else the rule evaluated with every value times 2^-e, where 2^e is the
    // unit of the largest, times 2^e (a value that falls below the normal
    // range there is far below the result's last bit). Apart and static, so
    // that the plain rule inlines into the update loops with nothing kept
    // for this path.
    // (Not cloned: a clone would take d_ik and d_jk by value.)
    [[gnu::cold, gnu::noinline, gnu::noclone]] static T past_range(T v, const std::array<T, 3>& own, const T* d_ik,
                                                                   const T* d_jk, std::uint64_t n_k, T e_k,
                                                                   std::uint64_t n_i, std::uint64_t n_j) {
        const std::array<T, 6> values{own[0], own[1], own[2], *d_ik, *d_jk, e_k};
        for (const T x : values)
            if (!std::isfinite(x)) return v;
        const int e = largest_unit_exponent(values);
        const PowerOfTwo<T> down(-std::int64_t(e));
        const LinkageUpdate in_unit(down(values[0]), n_i, n_j, down(values[1]), down(values[2]));
        return times_power_of_two(in_unit.plain(down(values[3]), down(values[4]), n_k, down(values[5])), e);
    }

    T d_ij_, e_i_, e_j_;
    T ni_, nj_;
    std::uint64_t ni_int_, nj_int_, nij_int_;
    T nij_ = T(0), c_ = T(0), fixed_ = T(0), ei_ = T(0), ej_ = T(0);
};

// Whether the plain rule of linkage L can pass the largest number in a
// merge, from an upper bound m on the magnitude of the finite starting
// values of n points. Every value a rule forms is an average of
// starting values (average, weighted_average), or, as the rules are exact
// in any (pseudo-)Euclidean embedding of them, a combination of the means
// of the starting values over pairs of clusters with coefficients of at
// most 2 (centroid, median), times the cluster sizes at most (ward and the
// sum-of-squares rules); and a rule multiplies values by sizes, or their
// squares, at most. So an average's terms stay below 2 m (n_i + n_j),
// the centroid's and the median's below 4 m (n_i + n_j), the others'
// below a few m n^3; the margins cover the roundings of n merges.
template <Linkage L, class T>
class LinkageRange {
public:
    // Whether the rule can pass the largest number at all: the least and
    // the largest value cannot, so their runs take no bound.
    static constexpr bool kCanLeaveRange = L != Linkage::single && L != Linkage::complete;

    // The range of a linkage that cannot leave it.
    static LinkageRange unbounded() {
        static_assert(!kCanLeaveRange);
        return LinkageRange(std::numeric_limits<double>::infinity(), 0);
    }

    LinkageRange(double largest, std::uint64_t n) {
        // +inf for 0, 0 for +inf.
        const double room = static_cast<double>(std::numeric_limits<T>::max()) / largest;
        const double points = static_cast<double>(n);
        if constexpr (!kCanLeaveRange)
            merged_below_ = std::numeric_limits<double>::infinity();
        else if constexpr (L == Linkage::average)
            merged_below_ = room / 4;
        else if constexpr (L == Linkage::weighted_average)
            merged_below_ = room >= 8 ? points : 0;
        else if constexpr (L == Linkage::centroid || L == Linkage::median)
            merged_below_ = room / 16;
        else
            merged_below_ = points * points * points * 64 <= room ? points : 0;
    }

    // Whether no value of a merge into a cluster of `merged` points can
    // pass the largest number.
    bool plain_fits(std::uint64_t merged) const { return static_cast<double>(merged) <= merged_below_; }

private:
    double merged_below_;
};

// Runs f.template operator()<L>() with L the linkage as a compile-time value.
template <class F>
decltype(auto) with_linkage(Linkage l, F&& f) {
    return with_enum_value<Linkage::minimum_variance_increase>(l, f);
}

}  // namespace vorq
