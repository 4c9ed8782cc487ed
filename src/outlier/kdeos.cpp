// Kernel density estimation outlier score (KDEOS).
#include <algorithm>
#include <cmath>
#include <limits>
#include <type_traits>

#include "core/interrupt.hpp"
#include "core/parallel.hpp"
#include "math/gamma.hpp"
#include "outlier/density_kernels.hpp"
#include "outlier/detectors.hpp"
#include "outlier/log_density.hpp"

namespace vorq {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
// The exponent that marks a cell of the density table as a count of point
// masses rather than a kernel density.
constexpr std::int64_t kMasses = std::numeric_limits<std::int64_t>::max();

// A size is summed in plain doubles, every inverse bandwidth raised
// relative to the size's reference, where all those powers lie in
// [2^-960, 2^960] and within 2^900 of each other. Every point receives its
// own term K(0) w at least, so a term that underflows there is below 2^-60
// of its receiver's density, even a gaussian value that underflows before
// it is weighted. Elsewhere each term carries its own exponent.
constexpr double kPlainLow = 0x1p-960;
constexpr double kPlainHigh = 0x1p960;
constexpr double kPlainSpread = 0x1p900;

// An inverse bandwidth is a plain double where every one of its list is a
// normal number, else a ScaledValue in normal form (or +inf, exponent 0):
// what the passes ask of either.
using Wide = ScaledValue<double>;
double significand(double r) { return r; }
double significand(const Wide& r) { return r.value; }
int binade(double) { return 0; }
int binade(const Wide& r) { return static_cast<int>(r.exponent); }
bool in_range(double) { return true; }
bool in_range(const Wide& r) { return normal_power<double>(r.exponent); }
// r as a double, where it is in range.
double as_double(double r) { return r; }
double as_double(const Wide& r) { return in_unit(r); }

}  // namespace

template <class T>
Result<OutlierResult<T>> kdeos(const OutlierSearch<T>& search, std::uint64_t kmin, std::uint64_t kmax,
                               DensityKernel kernel, double min_bandwidth, double scale,
                               std::optional<std::uint64_t> idim) {
    const std::size_t n = search.n_points();
    if (n == 0) return outlier_result_new(std::vector<T>{}, "KDEOS");
    const std::uint64_t kmin1 = std::max<std::uint64_t>(kmin, 1);
    const std::uint64_t kmax1 = std::max(kmax, kmin1);
    const double sizes = static_cast<double>(kmax1 - kmin1) + 1.0;  // m, as a divisor
    const std::size_t top = static_cast<std::size_t>(std::min<std::uint64_t>(n - 1, kmax1));  // N
    auto table = knn_neighborhoods(search, top + 1, true, top + 1);
    if (!table) return error_text(std::move(table).error());
    const NeighborhoodTable<T>& lists = table.value();

    const double dim = idim && *idim != 0 ? static_cast<double>(*idim)
                                          : static_cast<double>(search.data.n_cols);
    VORQ_ASSERT(scale > 0.0 && scale < kInf && min_bandwidth >= 0.0 && min_bandwidth < kInf,
                "KDEOS parameters out of range");
    // Inverse bandwidths are held as a significand and a power of two of
    // their own: near copies at the bottom of the range have subnormal
    // distance sums S, and k / (scale S) would pass the largest double
    // though the bandwidth is not 0. Only S = 0 is a point mass. In the
    // double range the digits are those of the plain quotients.
    const Wide scale2 = with_unit_value(scale);
    Wide cap{kInf, 0};
    if (min_bandwidth > 0.0) {
        const Wide floor2 = with_unit_value(min_bandwidth);
        cap = with_unit_value(1.0 / (floor2.value * scale2.value), -(floor2.exponent + scale2.exponent));
    }
    // Only the evaluated sizes kmin'..N get a column.
    const std::size_t cols = kmin1 <= top ? top - static_cast<std::size_t>(kmin1) + 1 : 0;
    const std::size_t cells = checked_mul(n, cols);

    // A point's inverse bandwidth r = value 2^exponent at every evaluated
    // size, value in [1, 2) (+inf for a bandwidth of 0): f(col, r).
    auto wide_bandwidths = [&](const NeighborList<T>& list, auto&& f) {
        Wide s{0.0, 0};  // in units of its largest term's binade
        for (std::size_t k = 1; k <= top; ++k) {
            VORQ_ASSERT(k <= list.size(), "a neighbour list is shorter than the evaluated size");
            const Wide d = with_unit_value(static_cast<double>(list[k - 1].distance));
            add_scaled(s, d.value, d.exponent);
            if (k < kmin1) continue;
            Wide r = s.value > 0.0 ? with_unit_value(static_cast<double>(k) / (scale2.value * s.value),
                                                     -(s.exponent + scale2.exponent))
                                   : Wide{kInf, 0};
            if (compare_scaled(cap, r) < 0) r = cap;
            f(k - static_cast<std::size_t>(kmin1), r);
        }
    };
    // The same as plain doubles, where every distance, every scaled sum
    // and every r is a normal number (or r is +inf): then each has the bits
    // of its exponent-carrying form, and the passes below give the same
    // densities either way at a fraction of the cost. False, and nothing
    // handed to f, where one leaves that range.
    const bool plain_cap = cap.value == kInf || in_range(cap);
    const double cap_plain = cap.value == kInf ? kInf : in_unit(cap);
    std::vector<double> scratch(cols);
    auto plain_bandwidths = [&](const NeighborList<T>& list, auto&& f) {
        if (!plain_cap) return false;
        constexpr double kLeast = std::numeric_limits<double>::min();
        constexpr double kMost = std::numeric_limits<double>::max();
        double s = 0.0;
        bool normal = true;
        for (std::size_t k = 1; k <= top; ++k) {
            VORQ_ASSERT(k <= list.size(), "a neighbour list is shorter than the evaluated size");
            const double d = static_cast<double>(list[k - 1].distance);
            normal = normal && (d == 0.0 || d >= kLeast);
            s += d;
            if (k < kmin1) continue;
            double r = kInf;
            if (s > 0.0) {
                const double q = scale * s;
                r = static_cast<double>(k) / q;
                normal = normal && q >= kLeast && q <= kMost && r >= kLeast && r <= kMost;
            }
            if (cap_plain < r) r = cap_plain;
            scratch[k - static_cast<std::size_t>(kmin1)] = r;
        }
        if (!normal) return false;
        for (std::size_t col = 0; col < cols; ++col) f(col, scratch[col]);
        return true;
    };
    // f(col, r) for r a double or a Wide, whichever the list allows.
    auto inverse_bandwidths = [&](const NeighborList<T>& list, auto&& f) {
        if (!plain_bandwidths(list, f)) wide_bandwidths(list, f);
    };
    // Multiplying every density of one size by one factor changes no
    // z-score, so each size raises its inverse bandwidths relative to a
    // power of two of its own: the densities do not depend on the data's
    // unit.
    // The plain inverse bandwidths are kept for the powers, in their cells;
    // a list whose bandwidths carry exponents is marked and recomputed.
    std::vector<PowerBinades> binades(cols);
    std::vector<double> power(cells, 0.0);  // r, then r^dim relative to the size's reference
    std::vector<char> wide_list(n, 0);
    for (std::size_t p = 0; p < n && cols > 0; ++p) {
        if (cancel_requested()) return error_text(kInterrupted);
        if (lists[p].empty()) continue;
        inverse_bandwidths(lists[p], [&](std::size_t col, const auto& r) {
            binades[col].add(significand(r), binade(r));
            if constexpr (std::is_same_v<std::decay_t<decltype(r)>, double>) power[p * cols + col] = r;
            else wide_list[p] = 1;
        });
    }
    std::vector<int> reference(cols);
    for (std::size_t col = 0; col < cols; ++col) reference[col] = binades[col].reference(dim, true);
    std::vector<double> lo(cols, kInf);
    std::vector<double> hi(cols, 0.0);
    std::vector<char> masses_at(cols, 0);  // a size with a bandwidth of 0
    for (std::size_t p = 0; p < n && cols > 0; ++p) {
        if (cancel_requested()) return error_text(kInterrupted);
        if (lists[p].empty()) continue;
        auto raise = [&](std::size_t col, const auto& r) {
            if (significand(r) == kInf) {
                masses_at[col] = 1;
                power[p * cols + col] = 0.0;
                return;
            }
            if (significand(r) == 0.0) return;  // see the scatter below
            const double w = std::pow(times_power_of_two(significand(r), binade(r) - reference[col]), dim);
            power[p * cols + col] = w;
            lo[col] = std::min(lo[col], w);
            hi[col] = std::max(hi[col], w);
        };
        if (wide_list[p]) {
            wide_bandwidths(lists[p], raise);
        } else {
            for (std::size_t col = 0; col < cols; ++col) raise(col, power[p * cols + col]);
        }
    }
    std::vector<char> plain(cols);
    for (std::size_t col = 0; col < cols; ++col)
        plain[col] = lo[col] > hi[col] ||
                     (lo[col] >= kPlainLow && hi[col] <= kPlainHigh && hi[col] <= lo[col] * kPlainSpread);
    // A plain size without point masses has only plain sums: its cells
    // need no exponent, and the passes below read none.
    std::vector<char> simple(cols);
    bool exponents = false;
    for (std::size_t col = 0; col < cols; ++col) {
        simple[col] = plain[col] && !masses_at[col];
        exponents = exponents || !simple[col];
    }

    // Each point scatters into its neighbours' cells, so the additions run
    // in point order on this thread. Every entry of a list receives its
    // term: a tight group's r^dim can exceed its neighbours' by far more
    // than its kernel's tail falls, so no term is negligible by the giver's
    // measure alone.
    // The densities as value 2^exponent, the two held apart so that a
    // simple size reads its values alone.
    std::vector<double> dens_value(cells, 0.0);
    std::vector<std::int64_t> dens_exponent(exponents ? cells : 0, 0);
    auto receive = [&](const Neighbor<T>& o, std::size_t col) {
        VORQ_ASSERT(o.index < n, "neighbour index beyond the data");
        return static_cast<std::size_t>(o.index) * cols + col;
    };
    constexpr double kLog2E = 1.4426950408889634;
    const double log2_gauss = std::log2(density_kernel_value(DensityKernel::gaussian, 0.0));
    // How many lists each point belongs to: the terms summed into its
    // density at a size.
    std::vector<std::size_t> terms(n, 0);
    for (std::size_t p = 0; p < n; ++p) {
        if (cancel_requested()) return error_text(kInterrupted);
        const NeighborList<T>& list = lists[p];
        // A list gives terms unless its every inverse bandwidth is 0.
        bool gives = cols == 0;
        if (!list.empty() && cols > 0) inverse_bandwidths(list, [&](std::size_t col, const auto& r) {
            // An inverse bandwidth of 0 (a distance sum past the overflow,
            // a row far from every other): its kernel, spread over an
            // infinite bandwidth, adds 0 to every density, its own too.
            if (significand(r) == 0.0) return;
            gives = true;
            // d r, in the double range where d r is.
            const bool wide = !in_range(r);
            const double plain_r = wide ? 0.0 : as_double(r);
            auto times = [&](double d) {
                return wide ? times_power_of_two(d, binade(r)) * significand(r) : d * plain_r;
            };
            if (significand(r) == kInf) {
                // A bandwidth of 0: the kernel is a point mass on the exact
                // duplicates (the entries at distance 0 come first). Its
                // density exceeds every kernel density of the size, so the
                // cells that receive one count point masses only.
                for (const Neighbor<T>& o : list) {
                    if (static_cast<double>(o.distance) != 0.0) break;
                    const std::size_t c = receive(o, col);
                    if (dens_exponent[c] != kMasses) {
                        dens_value[c] = 0.0;
                        dens_exponent[c] = kMasses;
                    }
                    dens_value[c] += 1.0;
                }
            } else if (plain[col]) {
                // Held in locals: the kernel's call of exp would otherwise
                // reload each of them at every term.
                const double w = power[p * cols + col];
                const bool masses = !simple[col];
                const DensityKernel kind = kernel;
                const std::size_t points = n, stride = cols;
                double* const value = dens_value.data();
                const std::int64_t* const exponent = dens_exponent.data();
                for (const Neighbor<T>& o : list) {
                    VORQ_ASSERT(o.index < points, "neighbour index beyond the data");
                    const std::size_t c = static_cast<std::size_t>(o.index) * stride + col;
                    if (masses && exponent[c] == kMasses) continue;
                    const double u = times(static_cast<double>(o.distance));
                    value[c] += density_kernel_value(kind, std::abs(u)) * w;
                }
            } else {
                const Wide w = scaled_power(significand(r), dim, binade(r));
                for (const Neighbor<T>& o : list) {
                    const std::size_t c = receive(o, col);
                    Wide cell{dens_value[c], dens_exponent[c]};
                    if (cell.exponent == kMasses) continue;
                    const double u = std::abs(times(static_cast<double>(o.distance)));
                    if (kernel == DensityKernel::gaussian && u > 37.0) {
                        // exp(-u^2 / 2) leaves the normal numbers: its
                        // binary logarithm instead.
                        const Wide term =
                            from_log2(((u * -0.5) * u) * kLog2E + log2_gauss + std::log2(w.value));
                        add_scaled(cell, term.value, w.exponent + term.exponent);
                    } else {
                        add_scaled(cell, density_kernel_value(kernel, u) * w.value, w.exponent);
                    }
                    dens_value[c] = cell.value;
                    dens_exponent[c] = cell.exponent;
                }
            }
        });
        if (!gives) continue;
        for (const Neighbor<T>& o : list) {
            VORQ_ASSERT(o.index < n, "neighbour index beyond the data");
            ++terms[static_cast<std::size_t>(o.index)];
        }
    }

    constexpr double kSqrt2 = 1.4142135623730951;
    constexpr double kEpsilon = std::numeric_limits<double>::epsilon();
    std::vector<T> scores = detail::per_point_phase(n, [&](std::size_t p) {
        const NeighborList<T>& list = lists[p];
        if (list.empty()) return T(1);
        const double b = static_cast<double>(list.size());
        // The most terms summed into one density of the list, counted only
        // where a size's densities come near enough to agree.
        std::size_t most_terms = 0;
        bool counted = false;
        auto most = [&] {
            if (!counted)
                for (const Neighbor<T>& o : list)
                    most_terms = std::max(most_terms, terms[static_cast<std::size_t>(o.index)]);
            counted = true;
            return static_cast<double>(most_terms);
        };
        std::vector<double> values(list.size());
        std::size_t self = list.size();  // the point's own entry, if any
        for (std::size_t j = 0; j < list.size() && self == list.size(); ++j)
            if (static_cast<std::size_t>(list[j].index) == p) self = j;
        double z = 0.0;
        for (std::size_t col = 0; col < cols; ++col) {
            auto cell = [&](std::size_t q) {
                return Wide{dens_value[q * cols + col], dens_exponent[q * cols + col]};
            };
            // Point masses, where the list holds one, outweigh every kernel
            // density; else the densities relative to a power of two near
            // their largest (which changes no z-score), so that their
            // squared deviations neither overflow nor underflow.
            const bool plain_values = simple[col];
            bool masses = false;
            bool one_exponent = true;  // as every cell of a plain size has
            double largest = 0.0;      // of the values, used where they share an exponent
            // The least and largest value: of plain values before they are
            // scaled, as a product by a positive factor keeps their order.
            double lo = kInf;
            double hi = -kInf;
            if (plain_values) {
                for (const Neighbor<T>& o : list) {
                    const double v = dens_value[static_cast<std::size_t>(o.index) * cols + col];
                    const double a = std::abs(v);
                    if (a > largest && a < kInf) largest = a;
                    lo = std::min(lo, v);
                    hi = std::max(hi, v);
                }
            } else {
                const std::int64_t first = cell(static_cast<std::size_t>(list[0].index)).exponent;
                for (const Neighbor<T>& o : list) {
                    const Wide d = cell(static_cast<std::size_t>(o.index));
                    masses = masses || d.exponent == kMasses;
                    one_exponent = one_exponent && d.exponent == first;
                    const double v = std::abs(d.value);
                    if (v > largest && v < kInf) largest = v;
                }
            }
            double factor = 1.0;
            // Densities with exponents of their own: their sum in the unit
            // of the largest, each value read in that unit.
            Wide total{0.0, 0};
            const bool apart = !masses && !one_exponent;
            if (apart) {
                for (const Neighbor<T>& o : list) {
                    const Wide d = cell(static_cast<std::size_t>(o.index));
                    const Wide u = with_unit_value(d.value, d.exponent);
                    add_scaled(total, u.value, u.exponent);
                }
            } else if (!masses && largest > 0.0) {
                factor = times_power_of_two(1.0, std::clamp(-unit_exponent(largest), -1000, 1000));
            }
            auto value = [&](const Wide& d) {
                if (masses) return d.exponent == kMasses ? d.value : 0.0;
                return one_exponent ? d.value * factor : in_unit(d, total.exponent);
            };
            double sum = apart ? total.value : 0.0;
            if (plain_values) {
                lo *= factor;
                hi *= factor;
                for (std::size_t j = 0; j < list.size(); ++j) {
                    const double v = dens_value[static_cast<std::size_t>(list[j].index) * cols + col] * factor;
                    values[j] = v;
                    sum += v;
                }
            } else {
                for (std::size_t j = 0; j < list.size(); ++j) {
                    const double v = value(cell(static_cast<std::size_t>(list[j].index)));
                    values[j] = v;
                    if (!apart) sum += v;
                    lo = std::min(lo, v);
                    hi = std::max(hi, v);
                }
            }
            const double own = self < list.size() ? values[self] : 0.0;
            // Densities that agree to within their rounding (the sums of
            // their terms, and r^dim of bandwidths summed in other orders)
            // differ by nothing but noise: such a size adds nothing.
            const double k = static_cast<double>(kmin1 + col);
            // No density has more than n terms, and the bound grows with
            // the count: densities apart by more than at n terms are apart.
            auto noise = [&](double count) { return 2.0 * kEpsilon * (count + dim * (k + 2.0) + 8.0); };
            const double spread = std::max(std::abs(hi), std::abs(lo));
            if (!(hi - lo > noise(static_cast<double>(n)) * spread) && hi - lo <= noise(most()) * spread) continue;
            const double mean = sum / b;
            double ss = 0.0;
            for (const double v : values) {
                const double dv = v - mean;
                ss += dv * dv;
            }
            const double sd = list.size() == 1 ? 0.0 : std::sqrt(ss / (b - 1.0));
            if (sd > 0.0) z += (mean - own) / sd;
        }
        z /= sizes;
        if (z == 0.0) return T(0.5);
        const double x = z / kSqrt2;
        double erf;
        if (std::isnan(x)) erf = x;
        else if (std::isinf(x) || std::isinf(x * x)) erf = x > 0 ? 1.0 : -1.0;
        else erf = (x > 0 ? 1.0 : -1.0) * regularized_lower_gamma(0.5, x * x);
        return static_cast<T>((erf + 1.0) * 0.5);
    });
    release_elements_polled(kListsPerPoll, table.value());
    return outlier_result_new(std::move(scores), "KDEOS");
}

template Result<OutlierResult<float>> kdeos<float>(const OutlierSearch<float>&, std::uint64_t, std::uint64_t,
                                                   DensityKernel, double, double, std::optional<std::uint64_t>);
template Result<OutlierResult<double>> kdeos<double>(const OutlierSearch<double>&, std::uint64_t, std::uint64_t,
                                                     DensityKernel, double, double,
                                                     std::optional<std::uint64_t>);

}  // namespace vorq
