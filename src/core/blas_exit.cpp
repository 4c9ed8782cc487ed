#include "core/blas_exit.hpp"

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

namespace vorq {
namespace {

// Threads inside a section, and whether the library is closed. Entry counts
// itself before it reads `closed`, close_blas sets `closed` before it reads
// the count (both sequentially consistent): either the entering thread sees
// the library closed, or close_blas sees it inside and waits for it.
std::atomic<int> inside{0};
std::atomic<bool> closed{false};

void leave() noexcept {
    if (inside.fetch_sub(1) == 1 && closed.load()) inside.notify_all();
}

[[noreturn]] void park() {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

// A forked child has only the thread that forked, which is never inside a
// section: the sections of the parent's other threads must not hold up the
// child's exit.
void forget_other_threads() { inside.store(0); }

}  // namespace

BlasSection::BlasSection() {
    inside.fetch_add(1);
    if (closed.load()) {
        leave();
        park();
    }
}

BlasSection::~BlasSection() { leave(); }

void close_blas() noexcept {
    closed.store(true);
    for (int n = inside.load(); n != 0; n = inside.load()) inside.wait(n);
}

void close_blas_at_exit() {
    static const bool registered = [] {
        std::atexit(&close_blas);
        pthread_atfork(nullptr, nullptr, &forget_other_threads);
        return true;
    }();
    (void)registered;
}

}  // namespace vorq
