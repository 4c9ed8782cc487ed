// Calls into OpenBLAS (its BLAS and LAPACK) from threads that may outlive
// the interpreter. A daemon Python thread's call keeps running while the
// process exits, and the library's exit-time destructor frees the buffers
// a product in flight works in (OpenMP build: SIGSEGV) or joins the threads
// it runs on (pthread build: no exit). So every call into the library runs
// inside a BlasSection, and close_blas(), run at exit() before any library
// destructor, stops new entries and waits for the running ones to leave. A
// thread that would enter after that never comes back: it belongs to a
// process that is ending.
#pragma once

namespace vorq {

// One call into OpenBLAS. Scopes never nest: a thread parked in an inner
// one would still count as inside the outer one, and close_blas would wait
// for it forever.
class BlasSection {
public:
    BlasSection();
    ~BlasSection();
    BlasSection(const BlasSection&) = delete;
    BlasSection& operator=(const BlasSection&) = delete;
};

// Stops new entries and returns once no thread is inside a section; later
// calls return at once.
void close_blas() noexcept;

// Makes exit() call close_blas, ahead of the library destructors that the
// dynamic loader runs last; idempotent.
void close_blas_at_exit();

}  // namespace vorq
