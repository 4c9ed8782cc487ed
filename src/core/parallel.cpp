#include "core/parallel.hpp"

#include <omp.h>

#include <system_error>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace vorq {

std::size_t pool_size() {
    static const std::size_t size = [] {
        const int t = omp_get_max_threads();
        return static_cast<std::size_t>(t < 1 ? 1 : t);
    }();
    return size;
}

std::size_t processor_count() {
    const int p = omp_get_num_procs();
    return static_cast<std::size_t>(p < 1 ? 1 : p);
}

bool in_parallel_region() { return omp_in_parallel() != 0; }

ChunkPlan chunk_plan(std::size_t n, std::size_t threads) {
    if (threads == 0) threads = 1;
    std::size_t chunk = n / threads + (n % threads != 0 ? 1 : 0);
    if (chunk == 0) chunk = 1;
    return ChunkPlan{chunk, n / chunk + (n % chunk != 0 ? 1 : 0)};
}

void CallTeam::cpu_relax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
    _mm_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

void CallTeam::start_impl(std::size_t helpers, void (*call)(void*, std::size_t), void* ctx) {
    CancelToken* const token = current_cancel_token();
    threads_.reserve(helpers);
    for (std::size_t m = 1; m <= helpers; ++m) {
        try {
            threads_.emplace_back([this, call, ctx, token, m] {
                CancelScope scope(token);
                capture_.run([&] { call(ctx, m); });
            });
        } catch (const std::system_error&) {
            break;  // no more threads: the ones started share the work
        }
    }
}

void CallTeam::close() noexcept {
    if (threads_.empty()) return;
    closing_.store(true, std::memory_order_seq_cst);
    generation_.fetch_add(1, std::memory_order_seq_cst);
    generation_.notify_all();
    for (std::thread& t : threads_) t.join();
    threads_.clear();
}

namespace detail {
void parallel_for_impl(std::size_t n, std::size_t threads, std::size_t grain,
                       void (*call)(void*, std::size_t), void* ctx) {
    ExceptionCapture capture;
    const long long count = static_cast<long long>(n);
    const long long block = static_cast<long long>(grain);
    // Pool threads work for the caller's call: they see its stop request.
    CancelToken* const token = current_cancel_token();
#pragma omp parallel num_threads(static_cast<int>(threads))
    {
        CancelScope scope(token);
#pragma omp for schedule(dynamic, block) nowait
        for (long long i = 0; i < count; ++i) {
            if (capture.failed()) continue;
            capture.run([&] { call(ctx, static_cast<std::size_t>(i)); });
        }
        // A thread done with its share spins at the region's closing barrier
        // until the last share ends: no work of the call, and no place to
        // test for a stop. It stops counting as the call's here (the calling
        // thread of a runner resumes at its next test).
        if (token != nullptr && token->trace() != nullptr) [[unlikely]]
            detail::leave_poll_trace(token->trace());
    }
    capture.rethrow();
}
}  // namespace detail

}  // namespace vorq
