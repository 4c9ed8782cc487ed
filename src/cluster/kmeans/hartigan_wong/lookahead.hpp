// Distances measured ahead of a point-by-point transfer pass. The pass must
// see, for point i, its distance to every centre as that centre stands when
// i is visited; a centre moves only when a point enters or leaves it. So the
// distances of a batch of coming points are measured on the pool against the
// centres at the start of the batch, and when the pass reaches a point, the
// distances to the few centres that moved since then are measured again.
// Every value is the one the pass would have measured itself (the same
// kernel, the same centre bits), so the pass decides exactly as before, in
// point order; only the measuring is shared out.
#pragma once

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "cluster/kmeans/macqueen/online.hpp"
#include "core/data.hpp"
#include "core/parallel.hpp"
#include "math/centre_distances.hpp"

namespace vorq::hartigan_wong {

template <class T>
class Lookahead {
public:
    // `adaptive` false keeps every batch on the pool whatever it costs
    // (tests of the remeasuring).
    Lookahead(const MatrixView<T>& data, std::size_t k, bool adaptive = true)
        : data_(data), rows_(data), k_(k),
          // A point's row of fewer coordinate operations than this is not
          // worth a wake of the pool, even in batches.
          threads_(in_parallel_region() || checked_mul(k, std::max<std::size_t>(data.n_cols, 1)) < 1024
                       ? 1
                       : pool_size()),
          adaptive_(adaptive), moved_(k, 0) {
        // A batch table of at most about 2^20 values (8 MiB of doubles).
        max_batch_ = threads_ <= 1 ? 1
                                   : std::max<std::size_t>(kMinBatch, std::min<std::size_t>(4096, (std::size_t{1} << 20) /
                                                                                                  std::max<std::size_t>(k, 1)));
        batch_ = std::min(kMinBatch, max_batch_);
        table_.resize(checked_mul(max_batch_, k));
    }

    // Measures points first .. first + size - 1 (size returned, at most
    // `left`) against the current centres.
    std::size_t start(std::size_t first, std::size_t left, const Matrix<T>& centres) {
        for (const std::size_t j : changed_) moved_[j] = 0;
        changed_.clear();
        moves_ = 0;
        const std::size_t d = centres.n_cols;
        const bool alone = threads_ <= 1 || (adaptive_ && (inline_left_ > 0 || row_seconds_ == 0.0));
        size_ = alone ? 1 : std::min(batch_, left);
        if (size_ == 1) {
            // Every 64th row alone is timed: the yardstick of the pool's batches.
            const bool timed = threads_ > 1 && adaptive_ && (row_seconds_ == 0.0 || first % 64 == 0);
            const auto t0 = timed ? Clock::now() : Clock::time_point{};
            sq_distances_to_centres(rows_(first), centres.values.data(), k_, d, table_.data());
            if (timed) row_seconds_ = std::chrono::duration<double>(Clock::now() - t0).count();
            if (inline_left_ > 0) inline_left_ -= 1;
            return size_;
        }
        const auto t0 = Clock::now();
        constexpr std::size_t kGrain = 4;
        parallel_for(
            (size_ + kGrain - 1) / kGrain,
            [&](std::size_t g) {
                online::PointRows<T> rows(data_);
                const std::size_t end = std::min(size_, (g + 1) * kGrain);
                for (std::size_t p = g * kGrain; p < end; ++p)
                    sq_distances_to_centres(rows(first + p), centres.values.data(), k_, d,
                                            table_.data() + p * k_);
            },
            1);
        // A pool that measures a batch no faster than this thread alone would
        // (a machine busy with other work wakes its threads late) is left
        // alone for a while, twice as long after every such batch.
        const double pooled = std::chrono::duration<double>(Clock::now() - t0).count();
        if (adaptive_ && pooled > 0.8 * row_seconds_ * static_cast<double>(size_)) {
            inline_left_ = backoff_;
            backoff_ = std::min<std::size_t>(backoff_ * 2, std::size_t{1} << 20);
        } else {
            backoff_ = kFirstBackoff;
        }
        return size_;
    }

    // The distances of point first + p (coordinates x) to every centre as
    // the centres stand now.
    T* row(std::size_t p, const T* x, const Matrix<T>& centres) {
        T* out = table_.data() + p * k_;
        for (const std::size_t j : changed_) out[j] = online::distance_to(centres, j, x);
        return out;
    }

    // Centre j moved during the batch.
    void moved(std::size_t j) {
        if (moved_[j]) return;
        moved_[j] = 1;
        changed_.push_back(j);
    }

    // A point of the batch was transferred.
    void count_move() { moves_ += 1; }

    // Sizes the next batch from how often this one moved a point: remeasuring
    // grows with the batch times the moves, the cost of waking the pool falls
    // with the batch, and their sum is least near sqrt(wake cost / move rate)
    // points (the wake cost taken as a few thousand distances).
    void finish() {
        if (size_ <= 1) return;
        const double rate = (static_cast<double>(moves_) + 0.5) / static_cast<double>(size_);
        const double best = std::sqrt(4000.0 / rate);
        batch_ = static_cast<std::size_t>(
            std::clamp(best, static_cast<double>(kMinBatch), static_cast<double>(max_batch_)));
    }

private:
    using Clock = std::chrono::steady_clock;
    static constexpr std::size_t kMinBatch = 64;
    static constexpr std::size_t kFirstBackoff = 4096;
    const MatrixView<T>& data_;
    online::PointRows<T> rows_;  // the rows measured on this thread
    double row_seconds_ = 0.0;   // the last timed row measured alone
    std::size_t inline_left_ = 0, backoff_ = kFirstBackoff;
    std::size_t k_;
    std::size_t threads_;
    bool adaptive_;
    std::size_t max_batch_ = 1, batch_ = 1;
    std::size_t size_ = 0;
    std::uint64_t moves_ = 0;
    std::vector<T> table_;                // size_ x k: the batch's distances
    std::vector<unsigned char> moved_;    // k: centre moved during this batch
    std::vector<std::size_t> changed_;    // the centres moved, in first-move order
};

}  // namespace vorq::hartigan_wong
