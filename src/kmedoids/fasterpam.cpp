#include "kmedoids/fasterpam.hpp"

#include <chrono>
#include <cmath>
#include <memory>
#include <mutex>
#include <optional>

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

// The steps whose work grows with n are cut into `jobs` pieces of
// ceil(n / jobs) objects; the pieces' sums and corrections are combined in
// piece order, so a result depends only on the job count, never on which
// thread computed what.
inline constexpr std::size_t kObjectsPerThread = 1024;

struct JobCut {
    std::size_t n = 0;
    std::size_t chunk = 1;  // objects per job
    std::size_t count = 0;  // jobs that hold objects (later ones would add zeros)

    JobCut(std::size_t objects, std::size_t jobs) : n(objects) {
        jobs = std::max<std::size_t>(jobs, 1);
        chunk = std::max<std::size_t>(1, n / jobs + (n % jobs != 0 ? 1 : 0));
        count = n / chunk + (n % chunk != 0 ? 1 : 0);
    }
    std::size_t begin(std::size_t c) const { return c * chunk; }
    std::size_t end(std::size_t c) const { return std::min(n, (c + 1) * chunk); }
};

// What a candidate evaluation reads, fixed between two swaps: the records,
// the removal losses and the medoid list. A swap publishes a new one, so a
// helper still reading the previous one never races with the update.
template <class N>
struct SwapState {
    std::vector<TwoNearestMedoids<N>> records;
    std::vector<Loss<N>> removal_loss;
    std::vector<std::uint64_t> medoids;
    std::uint64_t first_ticket = 0;    // the ticket of `first_position`
    std::uint64_t first_position = 0;  // in the endless visiting sequence
};

// One thread's evaluation of candidate j, job by job: each job's gain and
// corrections start at zero and are added to the totals in job order.
template <class N>
class CandidateEvaluator {
public:
    using L = Loss<N>;

    CandidateEvaluator(const CondensedDissimilarity<N>& d, const JobCut& cut, std::size_t k)
        : d_(d), cut_(cut), corrections_(k), stamp_(k, 0) {
        // When a job holds fewer objects than there are medoids, only the
        // corrections a job touched are added: an untouched one is +0, and
        // no total is ever -0, so the sum is the same.
        sparse_ = cut.count > 1 && cut.chunk < k;
        touched_.reserve(sparse_ ? std::min(cut.chunk, k) : 0);
    }

    std::pair<std::size_t, L> operator()(const SwapState<N>& s, std::size_t j) {
        totals_.assign(s.removal_loss.begin(), s.removal_loss.end());
        L gain{};
        for (std::size_t c = 0; c < cut_.count; ++c) {
            L g{};
            if (sparse_)
                sparse_job(s, j, c, g);
            else
                dense_job(s, j, c, g);
            gain = ladd(gain, g);
        }
        const std::size_t b = argmin_position(totals_);
        return {b, ladd(totals_[b], gain)};
    }

private:
    void dense_job(const SwapState<N>& s, std::size_t j, std::size_t c, L& g) {
        std::fill(corrections_.begin(), corrections_.end(), L{});
        for (std::size_t o = cut_.begin(c); o < cut_.end(c); ++o)
            add_candidate_terms(d_.get(o, j), s.records[o], g, corrections_.data());
        for (std::size_t l = 0; l < totals_.size(); ++l) totals_[l] = ladd(totals_[l], corrections_[l]);
    }

    void sparse_job(const SwapState<N>& s, std::size_t j, std::size_t c, L& g) {
        if (++mark_ == 0) {  // the stamps wrapped: start them afresh
            std::fill(stamp_.begin(), stamp_.end(), 0);
            mark_ = 1;
        }
        touched_.clear();
        for (std::size_t o = cut_.begin(c); o < cut_.end(c); ++o) {
            const N e = d_.get(o, j);
            const TwoNearestMedoids<N>& r = s.records[o];
            if (!(e < r.first.distance) && !(e < r.second.distance)) continue;
            const std::uint32_t l = r.first.medoid;
            if (stamp_[l] != mark_) {
                stamp_[l] = mark_;
                corrections_[l] = L{};
                touched_.push_back(l);
            }
            add_candidate_terms(e, r, g, corrections_.data());
        }
        for (std::uint32_t l : touched_) totals_[l] = ladd(totals_[l], corrections_[l]);
    }

    const CondensedDissimilarity<N>& d_;
    const JobCut& cut_;
    std::vector<L> corrections_;
    std::vector<L> totals_;
    std::vector<std::uint32_t> stamp_;
    std::vector<std::uint32_t> touched_;
    std::uint32_t mark_ = 0;
    bool sparse_ = false;
};

// The candidate evaluations of the eager loop, computed ahead by a team.
//
// The loop visits an endless sequence of positions (pass after pass over the
// visiting order) and needs each candidate's (b, change) in turn. Between two
// swaps every evaluation depends only on the published SwapState, so helpers
// evaluate the positions after the loop's one, up to `window` ahead, and leave
// the results in a ring of slots. Positions are handed out as tickets that
// never repeat; a swap publishes a new state whose tickets start past every
// ticket handed out before, so results computed for the old state are simply
// never asked for. The loop never waits on one helper: while its result is
// pending it evaluates later positions itself, and a result still missing
// after a few evaluation times (its helper was descheduled on a busy
// machine) it computes itself. Every thread computes the same bits.
template <class N>
class AheadEvaluations {
public:
    using L = Loss<N>;

    AheadEvaluations(const CondensedDissimilarity<N>& d, const JobCut& cut, std::size_t k,
                     const std::vector<std::uint32_t>& order, std::size_t threads)
        : d_(d), cut_(cut), k_(k), order_(order), threads_(threads), ring_(threads > 1 ? 64 * threads : 1), slots_(ring_),
          own_(d, cut, k) {}

    ~AheadEvaluations() { team_.close(); }

    // Starts the helpers once the first state is published.
    void start(std::size_t helpers) {
        if (helpers > 0) team_.start(helpers, *this);
    }

    // A fresh state to fill: a retired one nobody reads any more, or new.
    std::shared_ptr<SwapState<N>> blank() {
        for (std::shared_ptr<SwapState<N>>& r : retired_) {
            if (r.use_count() == 1) {
                std::atomic_thread_fence(std::memory_order_acquire);  // the last reader is done
                std::shared_ptr<SwapState<N>> out = std::move(r);
                r = std::move(retired_.back());
                retired_.pop_back();
                return out;
            }
        }
        return std::make_shared<SwapState<N>>();
    }

    // Makes `next` the state of every evaluation from sequence position
    // `position` on.
    void publish(std::shared_ptr<SwapState<N>> next, std::uint64_t position) {
        const std::uint64_t first = limit_.load(std::memory_order_relaxed);  // past every ticket handed out
        next->first_ticket = first;
        next->first_position = position;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (current_) retired_.push_back(std::move(current_));
            current_ = std::move(next);
        }
        state_ = current_.get();
        first_ticket_.store(first, std::memory_order_release);
        limit_.store(first + window(0), std::memory_order_release);
        claim_.store(first, std::memory_order_release);
        team_.post();
    }

    const SwapState<N>& state() const { return *state_; }

    // (b, change) of the candidate at sequence position `position` (at or
    // after the state's first position, in increasing order).
    std::pair<std::size_t, L> result(std::uint64_t position) {
        const std::uint64_t t = state_->first_ticket + (position - state_->first_position);
        Slot& slot = slots_[t % ring_];
        std::chrono::steady_clock::time_point waiting_since{};
        bool waiting = false;
        for (unsigned spin = 1;; ++spin) {
            const std::uint64_t s = slot.state.load(std::memory_order_acquire);
            if (s == tag(t, kReady)) return {slot.b, slot.change};
            if ((s & 3) == kWriting) {  // someone is storing a result: a moment
                CallTeam::cpu_relax();
                continue;
            }
            std::uint64_t c = claim_.load(std::memory_order_acquire);
            if (c <= t) {  // nobody took it (the tickets before it are skipped medoids)
                if (claim_.compare_exchange_weak(c, t + 1, std::memory_order_acq_rel))
                    return evaluate_here(candidate(*state_, t));
                continue;
            }
            if (const std::optional<std::uint64_t> q = claim_ticket()) {  // help meanwhile
                if (const std::size_t j = candidate(*state_, *q); j != kNotCandidate) store(*q, evaluate_here(j));
                continue;
            }
            const auto now = std::chrono::steady_clock::now();
            if (!waiting) {
                waiting = true;
                waiting_since = now;
            } else if (now - waiting_since > patience()) {
                std::uint64_t expected = s;
                if (slot.state.compare_exchange_strong(expected, tag(t, kAbandoned), std::memory_order_acq_rel))
                    return evaluate_here(candidate(*state_, t));
                continue;
            }
            CallTeam::cpu_relax();
        }
    }

    // The loop is past `position`: helpers may go one further ahead.
    void passed(std::uint64_t position) {
        const std::uint64_t since = position - state_->first_position;
        limit_.store(state_->first_ticket + since + 1 + window(since + 1), std::memory_order_release);
        team_.post();
    }

    // Helper member m: evaluates handed-out tickets until the team closes.
    void operator()(std::size_t) {
        CandidateEvaluator<N> evaluate(d_, cut_, k_);
        std::shared_ptr<const SwapState<N>> mine;
        for (;;) {
            // A stopped call's loop raises at its next candidate; the helpers
            // stop here rather than evaluate ahead until the team closes.
            if (cancel_requested()) return;
            const std::optional<std::uint64_t> t = claim_ticket();
            if (!t) {
                mine.reset();  // lets the loop reuse the state
                if (!team_.idle([&] { return claimable(); })) return;
                continue;
            }
            const std::uint64_t first = first_ticket_.load(std::memory_order_acquire);
            if (*t < first) continue;  // handed out before the last swap
            if (!mine || mine->first_ticket != first) {
                std::lock_guard<std::mutex> lock(mutex_);
                mine = current_;
            }
            if (*t < mine->first_ticket) continue;
            const std::size_t j = candidate(*mine, *t);
            if (j == kNotCandidate) continue;
            try {
                store(*t, evaluate(*mine, j));
            } catch (...) {
                // Left to the loop, which evaluates it again and raises.
            }
        }
    }

private:
    static constexpr std::uint64_t kEmpty = 0, kWriting = 1, kReady = 2, kAbandoned = 3;
    static constexpr std::size_t kNotCandidate = ~std::size_t{0};
    static std::uint64_t tag(std::uint64_t ticket, std::uint64_t kind) { return ticket << 2 | kind; }

    struct alignas(64) Slot {
        std::atomic<std::uint64_t> state{kEmpty};
        std::size_t b = 0;
        L change{};
    };

    // How far ahead of the loop helpers may evaluate, `since` positions
    // after the last swap: a few per member right after it, more the longer
    // none came (each swap discards what was computed ahead, so at most about
    // a quarter of the work since the previous one), up to the ring's size.
    // Far ahead, a descheduled loop thread does not leave the helpers idle.
    std::uint64_t window(std::uint64_t since) const {
        return std::min<std::uint64_t>(ring_, std::max<std::uint64_t>(2 * threads_, since / 4));
    }

    bool claimable() const {
        return claim_.load(std::memory_order_acquire) < limit_.load(std::memory_order_acquire);
    }

    std::optional<std::uint64_t> claim_ticket() {
        std::uint64_t c = claim_.load(std::memory_order_acquire);
        for (;;) {
            if (c >= limit_.load(std::memory_order_acquire)) return std::nullopt;
            if (claim_.compare_exchange_weak(c, c + 1, std::memory_order_acq_rel)) return c;
        }
    }

    // Leaves ticket t's result in its slot, unless the slot already serves a
    // later ticket or the loop took t over.
    void store(std::uint64_t t, std::pair<std::size_t, L> r) {
        Slot& slot = slots_[t % ring_];
        std::uint64_t s = slot.state.load(std::memory_order_acquire);
        for (;;) {
            if ((s >> 2) >= t) return;
            if ((s & 3) == kWriting) {  // an older result being stored: a moment
                CallTeam::cpu_relax();
                s = slot.state.load(std::memory_order_acquire);
                continue;
            }
            if (slot.state.compare_exchange_weak(s, tag(t, kWriting), std::memory_order_acq_rel)) break;
        }
        slot.b = r.first;
        slot.change = r.second;
        slot.state.store(tag(t, kReady), std::memory_order_release);
    }

    // The object ticket t of state s stands for, or kNotCandidate when it
    // is a medoid.
    std::size_t candidate(const SwapState<N>& s, std::uint64_t t) const {
        const std::size_t j = order_[(s.first_position + (t - s.first_ticket)) % order_.size()];
        return s.medoids[s.records[j].first.medoid] == j ? kNotCandidate : j;
    }

    // The loop's own evaluation of candidate j, timed to judge how long a
    // helper's may take.
    std::pair<std::size_t, L> evaluate_here(std::size_t j) {
        const SwapState<N>& s = *state_;
        if (team_.size() == 1) return own_(s, j);
        const auto began = std::chrono::steady_clock::now();
        const auto r = own_(s, j);
        const auto took = std::chrono::steady_clock::now() - began;
        // A preempted evaluation counts as at most twice the typical one.
        typical_ = typical_.count() == 0 ? took : (typical_ * 7 + std::min(took, typical_ * 2)) / 8;
        return r;
    }

    std::chrono::steady_clock::duration patience() const {
        return std::max<std::chrono::steady_clock::duration>(typical_ * 3, std::chrono::microseconds(50));
    }

    const CondensedDissimilarity<N>& d_;
    const JobCut& cut_;
    const std::size_t k_;
    const std::vector<std::uint32_t>& order_;
    const std::size_t threads_;
    const std::size_t ring_;  // slots: the widest window
    std::vector<Slot> slots_;
    CandidateEvaluator<N> own_;
    std::chrono::steady_clock::duration typical_{};

    alignas(64) std::atomic<std::uint64_t> claim_{1};
    alignas(64) std::atomic<std::uint64_t> limit_{1};
    std::atomic<std::uint64_t> first_ticket_{1};
    std::mutex mutex_;
    std::shared_ptr<SwapState<N>> current_;  // guarded by mutex_; written by the loop only
    const SwapState<N>* state_ = nullptr;    // the loop's view of current_
    std::vector<std::shared_ptr<SwapState<N>>> retired_;
    CallTeam team_;
};

}  // namespace

template <class N>
SwapResult<Loss<N>> par_fasterpam(const CondensedDissimilarity<N>& d, std::vector<std::uint64_t>& medoids,
                                  std::uint64_t max_iter, std::uint64_t seed, std::size_t n_cpu) {
    using L = Loss<N>;
    ChaCha12Rng rng = rng_from_seed(seed);
    if (medoids.size() == 1) return single_medoid<N>(d, std::span<std::uint64_t>(medoids));
    VORQ_ASSERT(d.is_square(), "Dissimilarity matrix is not square");
    const std::size_t n = d.len(), k = medoids.size();
    check_n_and_k(n, k);
    const JobCut cut(n, n_cpu == 0 ? pool_size() : n_cpu);
    // A thread whose share is fewer than ~1000 objects per candidate costs
    // more than it brings; the jobs, and so the results, stay the same.
    const std::size_t threads =
        std::min({cut.count, processor_count(), std::max<std::size_t>(1, n / kObjectsPerThread)});

    // The assignment, summed job by job.
    std::shared_ptr<SwapState<N>> state = std::make_shared<SwapState<N>>();
    state->records.resize(n);
    state->medoids = medoids;
    L loss{};
    for (std::size_t c = 0; c < cut.count; ++c) {
        L s{};
        const std::size_t first = cut.begin(c);
        for_polled_blocks(cut.end(c) - first, rows_per_poll(k), &throw_if_interrupted, [&](std::size_t begin, std::size_t end) {
            for (std::size_t o = first + begin; o < first + end; ++o)
                s = ladd(s, widen(two_nearest_of_object(d, std::span<const std::uint64_t>(state->medoids), o,
                                                        state->records[o])));
        });
        loss = ladd(loss, s);
    }
    const std::vector<std::uint32_t> order = random_order(rng, n);
    state->removal_loss.resize(k);
    compute_removal_loss(state->records, state->removal_loss);

    AheadEvaluations<N> ahead(d, cut, k, order, threads);
    ahead.publish(std::move(state), 0);
    ahead.start(threads - 1);

    std::size_t lastswap = n;
    SwapResult<L> out;
    L lastloss = loss;
    std::uint64_t position = 0;  // in the endless visiting sequence: pass * n + p
    while (out.n_iter != max_iter) {
        out.n_iter += 1;
        const std::uint64_t before = out.n_swap;
        for (std::size_t p = 0; p < n; ++p, ++position) {
            const std::size_t j = order[p];
            if (j == lastswap) break;
            const SwapState<N>& s = ahead.state();
            if (s.medoids[s.records[j].first.medoid] == j) {
                ahead.passed(position);
                continue;
            }
            throw_if_interrupted();
            const auto [b, change] = ahead.result(position);
            ahead.passed(position);
            if (change >= L{}) continue;
            VORQ_ASSERT(b < k, "invalid medoid number");
            std::shared_ptr<SwapState<N>> next = ahead.blank();
            next->records = s.records;
            next->medoids = s.medoids;
            next->medoids[b] = j;
            loss = L{};
            for (std::size_t c = 0; c < cut.count; ++c) {
                L part{};
                for (std::size_t o = cut.begin(c); o < cut.end(c); ++o)
                    part = ladd(part, update_object_after_swap<N, CondensedDissimilarity<N>, true>(
                                          d, next->medoids, next->records[o], o, b, j));
                loss = ladd(loss, part);
            }
            next->removal_loss.resize(k);
            compute_removal_loss(next->records, next->removal_loss);
            out.n_swap += 1;
            lastswap = j;
            ahead.publish(std::move(next), position + 1);
        }
        if (out.n_swap == before) break;
        if (loss >= lastloss) break;
        lastloss = loss;
    }
    const SwapState<N>& final_state = ahead.state();
    medoids = final_state.medoids;
    out.loss = loss;
    out.labels = labels_of(final_state.records);
    return out;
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
