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
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "cluster/hierarchical/linkage/enum_table.hpp"
#include "core/error.hpp"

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

// The height of a merge at matrix value v.
template <Linkage L, class T>
inline T linkage_height(T v, bool squared) {
    constexpr LinkageDomain dom = linkage_domain(L);
    if constexpr (!dom.squares) {
        return v;
    } else {
        T u;
        if constexpr (dom.scale == 1.0)
            u = v;
        else if constexpr (dom.scale == 0.5)
            u = v + v;
        else
            u = v * T(4);
        return squared ? u : std::sqrt(u);
    }
}

// The update of one merge: retired cluster i, surviving cluster j (sizes
// n_i, n_j, own values e_i, e_j) at matrix value d_ij. The terms that do
// not involve the third cluster k are formed once, here.
template <Linkage L, class T>
class LinkageUpdate {
public:
    LinkageUpdate(T d_ij, std::uint64_t n_i, std::uint64_t n_j, T e_i = T(0), T e_j = T(0))
        : d_ij_(d_ij), ni_(static_cast<T>(n_i)), nj_(static_cast<T>(n_j)), ni_int_(n_i), nj_int_(n_j),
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

    // The new value between i ∪ j and k, from d_ik and d_jk (k has n_k
    // points and own value e_k).
    T operator()(T d_ik, T d_jk, std::uint64_t n_k, T e_k = T(0)) const {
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

private:
    T d_ij_;
    T ni_, nj_;
    std::uint64_t ni_int_, nj_int_, nij_int_;
    T nij_ = T(0), c_ = T(0), fixed_ = T(0), ei_ = T(0), ej_ = T(0);
};

// Runs f.template operator()<L>() with L the linkage as a compile-time value.
template <class F>
decltype(auto) with_linkage(Linkage l, F&& f) {
    return with_enum_value<Linkage::minimum_variance_increase>(l, f);
}

}  // namespace vorq
