#include "kmedoids/fasterpam.hpp"

#include <cmath>

#include "core/parallel.hpp"
#include "core/random.hpp"

namespace vorq::kmedoids {

std::optional<std::size_t> condensed_to_n(std::size_t length) {
    const double x = std::floor((std::sqrt(8.0 * static_cast<double>(length) + 1.0) + 1.0) * 0.5);
    std::size_t n;
    if (!(x > 0.0))
        n = 0;
    else if (x >= 18446744073709551616.0)
        n = ~std::size_t{0};
    else
        n = static_cast<std::size_t>(x);
    if (n * (n - 1) / 2 != length) return std::nullopt;
    return n;
}

std::optional<std::string> k_problem(std::size_t n, std::size_t k) {
    if (n > 0xFFFFFFFFULL) return std::string("N is too large");
    if (k == 0 || k >= 0xFFFFFFFFULL) return std::string("invalid N");
    if (k > n) return std::string("k must be at most N");
    return std::nullopt;
}

std::optional<std::string> medoid_list_problem(std::size_t n, std::span<const std::uint64_t> medoids) {
    if (auto p = k_problem(n, medoids.size())) return p;
    return medoid_index_problem(n, medoids);
}

std::optional<std::string> medoid_index_problem(std::size_t n, std::span<const std::uint64_t> medoids) {
    for (std::size_t i = 0; i < medoids.size(); ++i)
        if (medoids[i] >= n)
            return "medoid index " + std::to_string(medoids[i]) + " at position " + std::to_string(i) +
                   " is out of range: there are " + std::to_string(n) + " objects";
    return std::nullopt;
}

void check_n_and_k(std::size_t n, std::size_t k) {
    if (auto p = k_problem(n, k)) panic(*p);
}

// The eager loop over a visiting order drawn from `rng` once the assignment
// has validated n and k (the only draw of the call).
template <class N, class Steps>
struct DrawOrderAfterAssign {
    Steps& inner;
    ChaCha12Rng& rng;
    std::vector<std::uint32_t> order;

    auto assign(std::span<const std::uint64_t> medoids) {
        auto r = inner.assign(medoids);
        order = random_order(rng, inner.d.len());
        return r;
    }
    auto best_swap(const std::vector<Loss<N>>& removal_loss, const std::vector<TwoNearestMedoids<N>>& records,
                   std::size_t j) {
        return inner.best_swap(removal_loss, records, j);
    }
    auto swap(std::span<std::uint64_t> medoids, std::vector<TwoNearestMedoids<N>>& records, std::size_t b,
              std::size_t j) {
        return inner.swap(medoids, records, b, j);
    }
};

template <class N, class Steps>
SwapResult<Loss<N>> seeded_order_loop(const CondensedDissimilarity<N>& d, Steps& steps,
                                      std::vector<std::uint64_t>& medoids, std::uint64_t max_iter,
                                      ChaCha12Rng& rng) {
    DrawOrderAfterAssign<N, Steps> drawing{steps, rng, {}};
    return eager_swap_loop<N>(d, drawing, std::span<std::uint64_t>(medoids), max_iter,
                              [&](std::size_t p) { return static_cast<std::size_t>(drawing.order[p]); });
}

template <class N>
SwapResult<Loss<N>> fasterpam(const CondensedDissimilarity<N>& d, std::vector<std::uint64_t>& medoids,
                              std::uint64_t max_iter) {
    if (medoids.size() == 1) return single_medoid<N>(d, std::span<std::uint64_t>(medoids));
    SerialSteps<N, CondensedDissimilarity<N>> steps{d, {}};
    return eager_swap_loop<N>(d, steps, std::span<std::uint64_t>(medoids), max_iter,
                              [](std::size_t p) { return p; });
}

template <class N>
SwapResult<Loss<N>> rand_fasterpam(const CondensedDissimilarity<N>& d, std::vector<std::uint64_t>& medoids,
                                   std::uint64_t max_iter, std::uint64_t seed) {
    ChaCha12Rng rng = rng_from_seed(seed);
    if (medoids.size() == 1) return single_medoid<N>(d, std::span<std::uint64_t>(medoids));
    SerialSteps<N, CondensedDissimilarity<N>> steps{d, {}};
    return seeded_order_loop<N>(d, steps, medoids, max_iter, rng);
}

namespace {

// The three steps whose work grows with n, cut into `jobs` pieces of
// ceil(n / jobs) objects; the pieces' sums and corrections are combined in
// piece order, so a result depends only on the job count.
inline constexpr std::size_t kObjectsPerThread = 1024;

template <class N>
struct ParallelSteps {
    using L = Loss<N>;
    const CondensedDissimilarity<N>& d;
    std::size_t chunk = 1;    // objects per job
    std::size_t count = 0;    // jobs that hold objects (later ones would add zeros)
    std::size_t threads = 1;  // team size
    std::size_t k = 0;
    std::vector<L> corrections;  // count x k
    std::vector<L> gains;        // count
    std::vector<L> partial;      // count
    std::vector<L> totals;

    ParallelSteps(const CondensedDissimilarity<N>& dd, std::size_t jobs) : d(dd) {
        const std::size_t n = d.len();
        jobs = std::max<std::size_t>(jobs, 1);
        chunk = std::max<std::size_t>(1, n / jobs + (n % jobs != 0 ? 1 : 0));
        count = n / chunk + (n % chunk != 0 ? 1 : 0);
        // A job of fewer than ~1000 objects is cheaper run than handed over:
        // small inputs run their jobs on fewer threads (the jobs, and so the
        // results, stay the same).
        threads = std::min({count, processor_count(), std::max<std::size_t>(1, n / kObjectsPerThread)});
        gains.resize(count);
        partial.resize(count);
    }
    std::size_t begin(std::size_t c) const { return c * chunk; }
    std::size_t end(std::size_t c) const { return std::min(d.len(), (c + 1) * chunk); }

    L sum_partials() const {
        L s{};
        for (const L& p : partial) s = ladd(s, p);
        return s;
    }

    std::pair<L, std::vector<TwoNearestMedoids<N>>> assign(std::span<const std::uint64_t> medoids) {
        VORQ_ASSERT(d.is_square(), "Dissimilarity matrix is not square");
        check_n_and_k(d.len(), medoids.size());
        k = medoids.size();
        corrections.resize(checked_mul(count, k));
        std::vector<TwoNearestMedoids<N>> records(d.len());
        parallel_for_threads(count, threads, [&](std::size_t c) {
            L s{};
            for (std::size_t o = begin(c); o < end(c); ++o)
                s = ladd(s, widen(two_nearest_of_object(d, medoids, o, records[o])));
            partial[c] = s;
        });
        return {sum_partials(), std::move(records)};
    }

    std::pair<std::size_t, L> best_swap(const std::vector<L>& removal_loss,
                                        const std::vector<TwoNearestMedoids<N>>& records, std::size_t j) {
        parallel_for_threads(count, threads, [&](std::size_t c) {
            L* corr = corrections.data() + c * k;
            std::fill(corr, corr + k, L{});
            L gain{};
            for (std::size_t o = begin(c); o < end(c); ++o) add_candidate_terms(d.get(o, j), records[o], gain, corr);
            gains[c] = gain;
        });
        totals.assign(removal_loss.begin(), removal_loss.end());
        L gain{};
        for (std::size_t c = 0; c < count; ++c) {
            const L* corr = corrections.data() + c * k;
            for (std::size_t l = 0; l < k; ++l) totals[l] = ladd(totals[l], corr[l]);
            gain = ladd(gain, gains[c]);
        }
        const std::size_t b = argmin_position(totals);
        return {b, ladd(totals[b], gain)};
    }

    L swap(std::span<std::uint64_t> medoids, std::vector<TwoNearestMedoids<N>>& records, std::size_t b,
           std::size_t j) {
        medoids[b] = j;
        parallel_for_threads(count, threads, [&](std::size_t c) {
            L s{};
            for (std::size_t o = begin(c); o < end(c); ++o)
                s = ladd(s, update_object_after_swap<N, CondensedDissimilarity<N>, true>(d, medoids, records[o],
                                                                                        o, b, j));
            partial[c] = s;
        });
        return sum_partials();
    }
};

}  // namespace

template <class N>
SwapResult<Loss<N>> par_fasterpam(const CondensedDissimilarity<N>& d, std::vector<std::uint64_t>& medoids,
                                  std::uint64_t max_iter, std::uint64_t seed, std::size_t n_cpu) {
    ChaCha12Rng rng = rng_from_seed(seed);
    if (medoids.size() == 1) return single_medoid<N>(d, std::span<std::uint64_t>(medoids));
    ParallelSteps<N> par(d, n_cpu == 0 ? pool_size() : n_cpu);
    return seeded_order_loop<N>(d, par, medoids, max_iter, rng);
}

#define VORQ_FASTERPAM_INSTANTIATE(N)                                                                          \
    template SwapResult<Loss<N>> fasterpam<N>(const CondensedDissimilarity<N>&, std::vector<std::uint64_t>&, \
                                              std::uint64_t);                                                 \
    template SwapResult<Loss<N>> rand_fasterpam<N>(const CondensedDissimilarity<N>&,                         \
                                                   std::vector<std::uint64_t>&, std::uint64_t, std::uint64_t); \
    template SwapResult<Loss<N>> par_fasterpam<N>(const CondensedDissimilarity<N>&,                          \
                                                  std::vector<std::uint64_t>&, std::uint64_t, std::uint64_t,  \
                                                  std::size_t);
VORQ_FASTERPAM_INSTANTIATE(float)
VORQ_FASTERPAM_INSTANTIATE(double)
VORQ_FASTERPAM_INSTANTIATE(std::int32_t)
VORQ_FASTERPAM_INSTANTIATE(std::int64_t)
#undef VORQ_FASTERPAM_INSTANTIATE

}  // namespace vorq::kmedoids
