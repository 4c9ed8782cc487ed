// The nearest-neighbour-chain loop of every NN-chain form (matrix, set,
// geometric, incremental): follow nearest neighbours from some cluster until
// two clusters are each other's nearest, merge them, resume from the chain's
// rest. The forms differ in where a dissimilarity comes from, how a merge
// updates them, and what a chain link that a merge made stale means; the
// loop is written once over a form that supplies those:
//
//     std::pair<Entry, Entry> first_pair();  // the two lowest live clusters
//     Entry resolve(Entry e);                // the live cluster a chain entry stands for
//     bool live(Entry e);
//     bool stale(Entry a, Entry b);          // a link (a below b) to drop; the
//                                            // form's inversion rule
//     T value(Entry a, Entry b);             // dissimilarity of query a and candidate b
//     Entry nearest(Entry a, Entry b, T& v); // a's nearest, b preferred at v
//     Entry merge(Entry a, Entry c, T v);    // the merged cluster's entry
//     MergeHistory<T> history;
//
// Merges come in chain order, so the history is sorted bottom-up at the end.
#pragma once

#include <algorithm>
#include <cstddef>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "cluster/hierarchical/merge_history.hpp"
#include "core/error.hpp"
#include "core/interrupt.hpp"
#include "core/memory.hpp"

namespace vorq {

// The live slots 0 .. n-1 of the slot-based forms as a doubly linked list in
// ascending order with sentinel n (next(n) the lowest, prev(n) the highest
// live slot), so that scans skip retired slots without visiting them.
// Its buffers are made with stop tests between blocks: the incremental form
// keeps a slot per point of an index, millions of them.
class LiveSlots {
public:
    explicit LiveSlots(std::size_t n)
        : next_(vector_polled<std::size_t>(n + 1, &throw_if_interrupted,
                                           [n](std::size_t s) { return s == n ? 0 : s + 1; })),
          prev_(vector_polled<std::size_t>(n + 1, &throw_if_interrupted,
                                           [n](std::size_t s) { return s == 0 ? n : s - 1; })),
          live_(filled_vector_polled<unsigned char>(n, 1, &throw_if_interrupted)),
          n_(n) {}
    std::size_t n() const { return n_; }
    std::size_t first() const { return next_[n_]; }
    std::size_t next(std::size_t s) const { return next_[s]; }
    // One past the highest live slot.
    std::size_t end() const { return prev_[n_] + 1; }
    bool live(std::size_t s) const { return live_[s] != 0; }
    void retire(std::size_t s) {
        next_[prev_[s]] = next_[s];
        prev_[next_[s]] = prev_[s];
        live_[s] = 0;
    }
    std::pair<std::size_t, std::size_t> first_two() const {
        const std::size_t a = first();
        if (a >= n_) panic("at least one active cluster");
        const std::size_t b = next_[a];
        if (b >= n_) panic("at least two active clusters");
        return {a, b};
    }

private:
    std::vector<std::size_t> next_, prev_;
    std::vector<unsigned char> live_;
    std::size_t n_;
};

// The slot nearest to live slot a in a condensed table `d` of values between
// slots (row r holds the pairs (r, c), c < r): the first strictly smaller
// value than v (starting at `best`) wins, so ties keep the preferred
// candidate and NaN never wins. Retired slots are skipped.
template <class T>
std::size_t condensed_nearest(const T* d, const LiveSlots& slots, std::size_t a, std::size_t best, T& v) {
    // A chain may take thousands of steps before its next merge (a linkage
    // that is not reducible walks it long), each a scan of the live slots.
    count_work(slots.n());
    const T* row_a = d + a * (a - 1) / 2;
    for (std::size_t i = slots.first(); i < a; i = slots.next(i)) {
        const T x = row_a[i];
        if (x < v) {
            v = x;
            best = i;
        }
    }
    for (std::size_t i = slots.next(a); i < slots.n(); i = slots.next(i)) {
        const T x = d[i * (i - 1) / 2 + a];
        if (x < v) {
            v = x;
            best = i;
        }
    }
    return best;
}

// The sorted history of n - 1 merges, or "interrupted", or "no merge
// candidate found" when a chain ends at a NaN value. n >= 1.
template <class Form>
auto run_nn_chain(std::size_t n, Form& form) -> Result<std::remove_cvref_t<decltype(form.history)>> {
    using Entry = typename decltype(form.first_pair())::first_type;
    using T = decltype(form.value(Entry{}, Entry{}));
    std::vector<Entry> chain;
    chain.reserve(std::min<std::size_t>(n, 64));
    for (std::size_t merges = 0; merges + 1 < n;) {
        if (auto stop = check_interrupt()) return error_text(std::move(*stop));
        Entry a, b;
        if (chain.size() <= 1) {
            std::tie(a, b) = form.first_pair();
            chain.assign(1, a);
        } else {
            a = form.resolve(chain[chain.size() - 2]);
            b = form.resolve(chain.back());
            if (form.stale(a, b)) {
                chain.resize(chain.size() - 2);
                // A merge must join two live clusters: a retired entry left
                // on top would be taken as a preferred candidate whose values
                // are no longer kept.
                while (!chain.empty() && !form.live(chain.back())) chain.pop_back();
                continue;
            }
            chain.pop_back();
        }
        T v = form.value(a, b);
        Entry c;
        for (;;) {
            c = form.nearest(a, b, v);
            chain.push_back(c);
            const std::size_t k = chain.size() - 1;
            if (k >= 2 && form.resolve(chain[k - 2]) == c) break;
            b = a;
            a = c;
        }
        // The top entries c, a, c become the merged cluster's one. A NaN value
        // (from infinities: inf - inf) is never merged through, as in the
        // matrix algorithms.
        if (v != v) return error_text(kNoMergeCandidate);
        const Entry merged = form.merge(a, c, v);
        chain.resize(chain.size() - 3);
        chain.push_back(merged);
        ++merges;
    }
    form.history.sort(n);
    return std::move(form.history);
}

}  // namespace vorq
