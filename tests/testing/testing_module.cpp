// _vorq_testing: a test-only extension that reaches the runtime's internals
// (argument binding, array and CSR input, chunk maps, the interruptible
// runner). Built by `make test`, never installed.
#include <pthread.h>

#include <atomic>
#include <deque>
#include <span>
#include <vector>
#include <limits>
#include <string>

#include <chrono>
#include <thread>

#include <time.h>

#include "binding/arrays.hpp"
#include "binding/registry.hpp"
#include "binding/runner.hpp"
#include "binding/signals.hpp"
#include "binding/sparse.hpp"
#include "cluster/kmeans/init/init.hpp"
#include "core/chunks.hpp"
#include "core/interrupt.hpp"
#include "core/parallel.hpp"

namespace vorq::py {

// The rows of outlier_testing.cpp.
std::span<const FunctionRow> outlier_testing_functions();

namespace {

// Expects a new reference, which is what the Python C API constructors called here return. A
// borrowed pointer passed in would later be released without ever having been counted.
Ref new_ref(PyObject* o) { return Ref::steal(check(o)); }
Ref py_u64(std::uint64_t v) { return new_ref(PyLong_FromUnsignedLongLong(v)); }
// The length is passed explicitly, so the view needs no terminating NUL. The bytes have to be
// valid UTF-8, or PyUnicode_FromStringAndSize returns null with a decode error set.
Ref py_str(std::string_view s) {
    return new_ref(PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size())));
}
Ref py_tuple(std::initializer_list<Ref> items) {
    Ref t = new_ref(PyTuple_New(static_cast<Py_ssize_t>(items.size())));
    Py_ssize_t i = 0;
    // PyTuple_SET_ITEM steals a reference, and the elements of an initializer_list are const and
    // cannot be moved from. So each Ref is copied and the copy gives up its reference, while the
    // list still drops its own.
    for (const Ref& r : items) PyTuple_SET_ITEM(t.get(), i++, Ref(r).release());
    return t;
}

// bind(data, params, seed=None, distance=None) -> dict of the bound names.
Ref bind(Arguments& a) {
    static const char* names[] = {"data", "params", "seed", "distance"};
    Ref d = new_ref(PyDict_New());
    // names has to stay in the parameter order of the signature string in kFunctions, because slot
    // i is filed under names[i]. A null slot gets no key, so the dict shows which arguments were
    // bound. PyDict_SetItemString takes its own reference and leaves a[i] alone.
    for (std::size_t i = 0; i < a.size(); ++i)
        if (a[i] != nullptr) check_status(PyDict_SetItemString(d.get(), names[i], a[i]));
    return d;
}

// The same for a signature with keyword-only parameters.
Ref bind_keywords(Arguments& a) {
    // Same order as the registered signature; the bare * there has no entry here.
    static const char* names[] = {"data", "k", "estimator", "distance", "index", "extra"};
    Ref d = new_ref(PyDict_New());
    for (std::size_t i = 0; i < a.size(); ++i)
        if (a[i] != nullptr) check_status(PyDict_SetItemString(d.get(), names[i], a[i]));
    return d;
}

Ref convert_u64(Arguments& a) { return py_u64(u64_argument(a[0], "value")); }
Ref convert_optional_u64(Arguments& a) {
    auto v = optional_u64_argument(a[0], "value");
    // The test is on the optional and not on the number, so an argument of 0 comes back as 0 and
    // not as None.
    if (!v) return none();
    return py_u64(*v);
}
Ref convert_f64(Arguments& a) { return new_ref(PyFloat_FromDouble(f64_argument(a[0], "value"))); }
Ref convert_bool(Arguments& a) { return new_ref(PyBool_FromLong(bool_argument(a[0], "value"))); }
Ref convert_str(Arguments& a) { return py_str(str_argument(a[0], "value")); }
Ref lower_option(Arguments& a) {
    // The returned text is dropped: the call matters only if it rejects the argument, before
    // lowercase_option is given the object itself.
    str_argument(a[0], "value");
    return py_str(lowercase_option(a[0]));
}

// Reads a 2-D array the way entries do and reports what the algorithms see:
// (row-major values, whether to_contiguous_rows borrowed, its strides).
template <class T>
Ref array_rows(Arguments& a) {
    ArrayHandle<T> h = array_argument<T>(a[0], "data", 2);
    // When the rows are borrowed they point into the array behind h, so h must outlive every use
    // of rows below.
    ContiguousMatrix<T> rows = to_contiguous_rows(h.view());
    std::vector<T> values(checked_mul(rows.n_rows(), rows.n_cols()));
    for (std::size_t i = 0; i < rows.n_rows(); ++i) {
        auto r = rows.row(i);
        // Row i starts at i * n_cols: with 3 columns, row 2 is copied to values[6] through
        // values[8].
        std::copy(r.begin(), r.end(), values.begin() + i * rows.n_cols());
    }
    // Copies the same input by a second route and compares element by element with ==. NaN is
    // unequal to itself, so the input has to be free of NaN for the assertion to hold.
    DenseMatrixView<T> dm(h.view());
    Matrix<T> owned = dm.to_owned_contiguous();
    VORQ_ASSERT(owned.values == values, "to_owned_contiguous differs from to_contiguous_rows");
    // The assertion above needs values intact, so they are moved out only here. The flag is the
    // negation of is_owned: True means that no copy was made.
    return py_tuple({array_from_vector(std::move(values), rows.n_rows(), rows.n_cols()),
                     new_ref(PyBool_FromLong(!rows.is_owned())),
                     py_tuple({new_ref(PyLong_FromSsize_t(rows.view().row_stride)),
                               new_ref(PyLong_FromSsize_t(rows.view().col_stride))})});
}

// The unprefixed form of array conversion.
template <class T>
Ref read_vector(Arguments& a) {
    ArrayHandle<T> h = read_array<T>(a[0], 1);
    return array_from_vector(h.to_vector());
}

template <class F>
Ref csr_dense(Arguments& a) {
    // h stays in scope through the conversion, because the dense matrix is filled from its view.
    CsrHandle<F> h = csr_from_python<F>(a[0]);
    return array_from_matrix(csr_to_dense(h.view));
}

// The thread count is an argument, so a test can ask for the plan of any pool size without having
// such a pool.
Ref chunk_plan_of(Arguments& a) {
    ChunkPlan p = chunk_plan(u64_argument(a[0], "n"), u64_argument(a[1], "threads"));
    return py_tuple({py_u64(p.chunk), py_u64(p.count)});
}

// Runs parallel_chunk_map over n points: [(chunk number, first point, length)].
Ref chunk_map(Arguments& a) {
    const std::size_t n = u64_argument(a[0], "n");
    // Each point holds its own index, so the first element of a part tells where the part begins:
    // one covering points 10 to 19 is recorded with first 10 and length 10.
    std::vector<std::size_t> points(n);
    for (std::size_t i = 0; i < n; ++i) points[i] = i;
    struct Record {
        std::size_t chunk, first, length;
    };
    // The delays for chunks 0 to 4 are 0, 2, 4, 1 and 3 ms and then repeat, so chunk 3 can finish
    // before chunk 1. Each record carries its chunk number, which lets the caller compare it with
    // the record's place in the list.
    auto records = parallel_chunk_map(std::span<std::size_t>(points), [&](std::size_t c, std::span<std::size_t> part) {
        // Uneven work so chunks finish out of order.
        std::this_thread::sleep_for(std::chrono::milliseconds((c * 7) % 5));
        // front() on an empty span is undefined, so an empty part reports 0 as its first point.
        return Record{c, part.empty() ? 0 : part.front(), part.size()};
    });
    Ref list = new_ref(PyList_New(0));
    // PyList_Append adds its own reference, so the temporary tuple may drop its one at the end of
    // the statement.
    for (const Record& r : records)
        check_status(PyList_Append(list.get(), py_tuple({py_u64(r.chunk), py_u64(r.first), py_u64(r.length)}).get()));
    return list;
}

// Sum of a float vector through chunk records, combined in chunk order.
Ref chunk_sum_f32(Arguments& a) {
    ArrayHandle<float> h = array_argument<float>(a[0], "values", 1);
    std::vector<float> v = h.to_vector();
    // The labels carry no meaning here; they are the span that gets cut into chunks, with one
    // entry for each value of v.
    std::vector<std::size_t> labels(v.size(), 0);
    auto records = parallel_chunk_map(std::span<std::size_t>(labels), [&](std::size_t c, std::span<std::size_t> part) {
        ChunkAccumulator<float> acc(1, 1);
        // The part's offset is recovered from its address inside labels. If the part starts at
        // labels[8], then first is 8 and q = 2 reads v[10]. This works only while parts are views
        // into labels and not copies.
        const std::size_t first = static_cast<std::size_t>(part.data() - labels.data());
        // The value is passed both as the one coordinate and as the cost, so sum and cost should
        // agree.
        for (std::size_t q = 0; q < part.size(); ++q) acc.add(0, std::span<const float>(&v[first + q], 1), v[first + q]);
        return acc;
    });
    std::uint64_t count = 0;
    float sum = 0, cost = 0;
    // Float addition depends on order: (1e8f + 1) - 1e8f gives 0, while (1e8f - 1e8f) + 1 gives 1.
    // Combining by chunk number, not by finishing order, keeps thread timing out of the sum. The
    // cost loop below walks the records in the same order.
    combine_in_chunk_order<float>(records, std::span<std::uint64_t>(&count, 1), std::span<float>(&sum, 1));
    for (const auto& r : records) cost += r.cost;
    return py_tuple({py_u64(count), new_ref(PyFloat_FromDouble(sum)), new_ref(PyFloat_FromDouble(cost))});
}

// The call itself is the test: two empty spans with width 0. Its result is ignored, and None means
// that it came back normally.
Ref zip_width_zero(Arguments&) {
    std::vector<int> a, b;
    parallel_chunk_map_zip(std::span<int>(a), std::span<int>(b), 0,
                           [](std::size_t, std::span<int>, std::span<int>) { return 0; });
    return none();
}

// run_interruptible with a computation that spins until the stop request
// (or `seconds` pass): returns the number of spins.
Ref run_spin(Arguments& a) {
    const double seconds = f64_argument(a[0], "seconds");
    // Without the argument the stop is tested. With check false the task ignores a stop and runs
    // for its full time.
    const bool test_flag = a.present(1) ? bool_argument(a[1], "check") : true;
    // The arguments were converted before this point, so the task uses plain C++ values and
    // touches no Python object.
    auto task = [&]() -> Result<std::uint64_t> {
        const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        std::uint64_t spins = 0;
        while (std::chrono::steady_clock::now() < end) {
            if (test_flag) {
                // A stop leaves as an error Result and not as an exception, and the count so far
                // is lost with it.
                if (auto e = check_interrupt()) return error_text(*e);
            }
            ++spins;
            // The pause bounds the count: one second allows about 5000 spins at most, since each
            // takes at least 200 microseconds.
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        return spins;
    };
    return py_u64(run_interruptible(task));
}

// A worker that calls check_python_signals (taking the lock) after a stop.
Ref run_poll_after_stop(Arguments& a) {
    const double seconds = f64_argument(a[0], "seconds");
    auto task = [&]() -> Result<std::uint64_t> {
        const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        std::uint64_t polls = 0;
        while (std::chrono::steady_clock::now() < end) {
            // Nothing is returned to test here, so the loop ends either when the time is up or by
            // an exception thrown out of this call.
            check_python_signals();
            ++polls;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return polls;
    };
    return py_u64(run_interruptible(task));
}

Ref run_return(Arguments& a) {
    const std::uint64_t v = u64_argument(a[0], "value");
    return py_u64(run_interruptible([&]() -> Result<std::uint64_t> { return v; }));
}

Ref run_error(Arguments& a) {
    // Copied into a string before the runner starts, so the task does not read through a view of
    // the argument's text.
    const std::string text(str_argument(a[0], "text"));
    run_interruptible([&]() -> Result<void> { return error_text(text); });
    return none();
}

Ref run_panic(Arguments&) {
    // The lambda has no return statement because panic does not come back; the Result type is
    // there for the runner.
    run_interruptible([&]() -> Result<int> { vorq::panic("deliberate failure in a test"); });
    return none();
}

Ref run_bad_alloc(Arguments&) {
    run_interruptible([&]() -> Result<int> {
        // SIZE_MAX / 2 times 4 is 2^65 - 4 with a 64-bit size_t, so checked_mul meets the overflow
        // before the vector requests any memory. A plain product would wrap to 2^64 - 4.
        std::vector<double> v(checked_mul(SIZE_MAX / 2, 4));
        return 0;
    });
    return none();
}

// A panic inside a parallel loop on the pool, run by the worker.
Ref run_pool_panic(Arguments&) {
    run_interruptible([&]() -> Result<int> {
        // Only index 517 fails, and any thread of the loop may be running it. The failure has to
        // be carried back to the worker, or the task would go on to return 0.
        parallel_for(1000, [](std::size_t i) {
            if (i == 517) vorq::panic("pool task failed");
        });
        return 0;
    });
    return none();
}

Ref worker_stack(Arguments&) {
    // The query runs inside the task so that pthread_self() names the worker and not the calling
    // thread. The size is in bytes. pthread_getattr_np fills attr with resources that
    // pthread_attr_destroy must free.
    auto size = run_interruptible([]() -> Result<std::uint64_t> {
        pthread_attr_t attr;
        pthread_getattr_np(pthread_self(), &attr);
        std::size_t s = 0;
        pthread_attr_getstacksize(&attr, &s);
        pthread_attr_destroy(&attr);
        return static_cast<std::uint64_t>(s);
    });
    return py_u64(size);
}

// Spins for `seconds` of this thread's processor time, calling `poll` after
// every millisecond of it (never when `poll` is null).
void spin_processor_time(double seconds, void (*poll)()) {
    // This clock advances only while the thread that reads it is running, so time asleep or
    // waiting for a processor is not counted and the spin can last longer in wall time.
    auto now = [] {
        timespec ts{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
        return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
    };
    const double end = now() + seconds;
    double next = now() + 1e-3;
    for (double t = now(); t < end; t = now()) {
        if (poll != nullptr && t >= next) {
            poll();
            // The next poll is set from the time just seen and not from the previous due time, so
            // a late poll is not followed by a burst. A poll due at 5.0 ms but made at 5.4 ms puts
            // the next at 6.4 ms.
            next = t + 1e-3;
        }
    }
}

// Busy work for the poll trace's tests, in one place of a call: "worker"
// (the runner's worker thread), "pool" (a pool thread of the worker's
// parallel loop), "held" (the calling thread with the lock held, checking
// as result assembly does). With `poll` false there is no stop test at all.
Ref busy_spin(Arguments& a) {
    const double seconds = f64_argument(a[0], "seconds");
    const std::string place(str_argument(a[1], "place"));
    const bool polled = bool_argument(a[2], "poll");
    // Handled before the runner is involved, since this case has to stay on the calling thread.
    if (place == "held") {
        spin_processor_time(seconds, polled ? &check_signals_holding_lock : nullptr);
        return none();
    }
    // Rejected before any thread starts, which also lets the else branch in the task stand for
    // "pool" alone.
    if (place != "worker" && place != "pool") throw value_error("place must be worker, pool or held");
    run_interruptible([&]() -> Result<int> {
        if (place == "worker") {
            spin_processor_time(seconds, polled ? &throw_if_interrupted : nullptr);
        } else {
            // The spin runs on a pool thread alone: the caller's part is to
            // wait, testing its stop, until the pool thread has started.
            const std::thread::id caller = std::this_thread::get_id();
            std::atomic<bool> started{false};
            parallel_for_threads(2, 2, [&](std::size_t) {
                // Two items for two threads. The caller cannot take both: while it holds one it
                // waits for started, which only the other thread sets.
                if (std::this_thread::get_id() == caller) {
                    while (!started.load()) stop_if_cancelled(0);
                    return;
                }
                // Set before the spin, so the caller's item returns at once and the spin goes on
                // without it.
                started.store(true);
                // The unary plus turns the captureless lambda into a plain function pointer, the
                // type that poll needs and that can share the conditional with nullptr.
                spin_processor_time(seconds, polled ? +[] { stop_if_cancelled(0); } : nullptr);
            });
        }
        return 0;
    });
    return none();
}

// The inline form: the calling thread computes with the lock released and
// polls through check_interrupt; returns the error text it stopped with.
Ref inline_spin(Arguments& a) {
    const double seconds = f64_argument(a[0], "seconds");
    std::optional<std::string> error;
    {
        // The lock is released only inside this block. The argument is converted before it and the
        // Python result is built after it, because both need the lock; error is declared outside
        // to survive the block.
        AllowThreads released;
        // Comes before the first poll, as stop state left by an earlier call could otherwise end
        // the loop on its first pass.
        reset_interrupt_state();
        const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (std::chrono::steady_clock::now() < end) {
            // Assigns and tests in one step: an empty optional keeps the loop going, so error is
            // still empty when the time runs out.
            if ((error = check_interrupt())) break;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    }
    if (!error) return none();
    return py_str(*error);
}

// The held form: the calling thread computes keeping the lock and polls
// through throw_if_interrupted; returns the number of loop steps made.
Ref held_spin(Arguments& a) {
    const double seconds = f64_argument(a[0], "seconds");
    const std::uint64_t polls = run_holding_lock([&] {
        std::uint64_t n = 0;
        const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (std::chrono::steady_clock::now() < end) {
            // A stop leaves by exception, so the count is returned only after the full time. With
            // no sleep in the loop, it shows how many polls fit into that time.
            throw_if_interrupted();
            ++n;
        }
        return n;
    });
    return py_u64(polls);
}

// Reads the shared atomic directly, without going through the polling functions; set_interrupt
// writes the same one.
Ref interrupt_flag(Arguments&) { return py_u64(interrupt_requested.load()); }

// Indexed map whose elements test the stop request: the error text or n.
Ref index_map(Arguments& a) {
    const std::size_t n = u64_argument(a[0], "n");
    const auto fail_at = optional_u64_argument(a[1], "fail_at");
    auto r = try_parallel_map<std::uint64_t>(n, [&](std::size_t i) -> Result<std::uint64_t> {
        // Every index from fail_at up fails, each with its own text. With n = 10 and fail_at = 7,
        // elements 7, 8 and 9 all fail, and the message shows which failure the map reported.
        // Without fail_at, or with one of n or more, none does.
        if (fail_at && i >= *fail_at) return error_text("failed at " + std::to_string(i));
        return i * i;
    });
    if (!r) throw runtime_error(r.error());
    std::uint64_t sum = 0;
    for (std::size_t i = 0; i < n; ++i) {
        // Each slot is checked against its own index, since a sum alone would not notice swapped
        // elements. For n = 4 the result is 0 + 1 + 4 + 9 = 14.
        if (r.value()[i] != i * i) throw runtime_error("index map lost its order");
        sum += r.value()[i];
    }
    return py_u64(sum);
}

Ref set_interrupt(Arguments& a) {
    // The flag is shared by the whole process and is not cleared again here, so a test that sets
    // it should also reset it.
    interrupt_requested.store(bool_argument(a[0], "value") ? 1 : 0);
    return none();
}

// Panics on the calling thread with no runner in between, unlike run_panic.
Ref panic_inline(Arguments& a) { vorq::panic(std::string(str_argument(a[0], "message"))); }

Ref huge_allocation(Arguments&) {
    // SIZE_MAX / 4 rows of 8 columns make 2^65 - 8 elements with a 64-bit size_t, more than the
    // type can count, so no amount of memory could satisfy the request.
    Matrix<double> m(SIZE_MAX / 4, 8);
    return none();
}

Ref library_error_debug(Arguments& a) {
    // kind is the enumerator's number, so renumbering LibraryError::Kind changes what the tests'
    // numbers mean.
    LibraryError e{static_cast<LibraryError::Kind>(u64_argument(a[0], "kind")),
                   std::string(str_argument(a[1], "message"))};
    // present is asked first, so a missing argument counts as false and is never converted.
    return py_str(e.debug(a.present(2) && bool_argument(a[2], "alternate")));
}

// ---- k-means seeding ---------------------------------------------------------

template <class T>
KMeansInit<T> init_of(std::string_view kind, std::uint64_t seed) {
    KMeansInit<T> init;
    if (kind == "random") init.kind = InitKind::Random;
    else if (kind == "first") init.kind = InitKind::First;
    else if (kind == "kmeans++") init.kind = InitKind::KMeansPlusPlus;
    else if (kind == "kgeometric++") init.kind = InitKind::KGeometricPlusPlus;
    else throw value_error("unknown kind");
    // A fresh generator is made on each call, so equal seeds start from the same state whatever
    // ran before.
    init.rng = pcg32_from_seed(seed);
    return init;
}

// seed(data, kind, k, seed, mode=None): mode None -> centres; "nearest" ->
// (centres, min distances, labels); "two" -> (centres, pairs, nearest, second).
template <class T>
Ref seed_centers(Arguments& a) {
    ArrayHandle<T> data = array_argument<T>(a[0], "data", 2);
    // The slots follow the signature (data, kind, k, seed, mode), so the seed is a[3] and k is
    // a[2].
    KMeansInit<T> init = init_of<T>(str_argument(a[1], "kind"), u64_argument(a[3], "seed"));
    const std::size_t k = u64_argument(a[2], "k");
    // None becomes the empty string, which selects the plain form. Past that only "nearest" is
    // compared, and any other text takes the two-nearest path.
    const std::string mode(optional_str_argument(a[4], "mode").value_or(""));
    const std::size_t n = data.view().n_rows, d = data.view().n_cols;
    Matrix<T> centres(k, d);
    if (mode.empty()) {
        init_centers(init, data.view(), centres, k);
        return array_from_matrix(std::move(centres));
    }
    if (mode == "nearest") {
        // Infinity is the neutral start of a running minimum: any finite distance is smaller and
        // replaces it.
        std::vector<T> mind(n, std::numeric_limits<T>::infinity());
        std::vector<std::uint64_t> labels(n, 0);
        init_centers_with_distances(init, data.view(), centres, k, std::span<T>(mind), std::span<std::uint64_t>(labels));
        return py_tuple({array_from_matrix(std::move(centres)), array_from_vector(std::move(mind)),
                         array_from_vector(std::move(labels))});
    }
    // Two distances per point, side by side: point 3 uses pairs[6] and pairs[7]. That layout is
    // what lets the vector be returned as an n by 2 array.
    std::vector<T> pairs(2 * n, std::numeric_limits<T>::infinity());
    std::vector<std::uint64_t> nearest(n, 0), second(n, 0);
    init_centers_with_two_nearest(init, data.view(), centres, k,
                                  TwoNearestState<T>{pairs, nearest, second});
    return py_tuple({array_from_matrix(std::move(centres)), array_from_vector(std::move(pairs), n, 2),
                     array_from_vector(std::move(nearest)), array_from_vector(std::move(second))});
}

template <class T>
Ref seed_centers_csr(Arguments& a) {
    CsrHandle<T> csr = csr_from_python<T>(a[0]);
    KMeansInit<T> init = init_of<T>(str_argument(a[1], "kind"), u64_argument(a[3], "seed"));
    const std::size_t k = u64_argument(a[2], "k");
    // The width comes from the view's column count, so columns with no stored entry still get a
    // coordinate in each centre.
    Matrix<T> centres(k, csr.view.n_cols);
    init_centers(init, csr.view, centres, k);
    return array_from_matrix(std::move(centres));
}

// Each text does double duty: exec_module takes the Python name from it, and its parameter order
// fixes which a[i] a function reads. Change a signature together with its function's indexes.
const FunctionRow kFunctions[] = {
    VORQ_FUNCTION("seed_f32(data, kind, k, seed, mode=None)", &seed_centers<float>),
    VORQ_FUNCTION("seed_f64(data, kind, k, seed, mode=None)", &seed_centers<double>),
    VORQ_FUNCTION("seed_csr_f64(data, kind, k, seed)", &seed_centers_csr<double>),
    VORQ_FUNCTION("bind(data, params, seed=None, distance=None)", &bind),
    VORQ_FUNCTION("bind_keywords(data, k, estimator=None, *, distance, index, extra=None)",
                  &bind_keywords),
    VORQ_FUNCTION("convert_u64(value)", &convert_u64),
    VORQ_FUNCTION("convert_optional_u64(value=None)", &convert_optional_u64),
    VORQ_FUNCTION("convert_f64(value)", &convert_f64),
    VORQ_FUNCTION("convert_bool(value)", &convert_bool),
    VORQ_FUNCTION("convert_str(value)", &convert_str),
    VORQ_FUNCTION("lower_option(value)", &lower_option),
    VORQ_FUNCTION("array_rows_f32(data)", &array_rows<float>),
    VORQ_FUNCTION("array_rows_f64(data)", &array_rows<double>),
    VORQ_FUNCTION("read_vector_i64(values)", &read_vector<std::int64_t>),
    VORQ_FUNCTION("csr_dense_f32(data)", &csr_dense<float>),
    VORQ_FUNCTION("csr_dense_f64(data)", &csr_dense<double>),
    VORQ_FUNCTION("chunk_plan(n, threads)", &chunk_plan_of),
    VORQ_FUNCTION("chunk_map(n)", &chunk_map),
    VORQ_FUNCTION("chunk_sum_f32(values)", &chunk_sum_f32),
    VORQ_FUNCTION("zip_width_zero()", &zip_width_zero),
    VORQ_FUNCTION("run_spin(seconds, check=None)", &run_spin),
    VORQ_FUNCTION("run_poll_after_stop(seconds)", &run_poll_after_stop),
    VORQ_FUNCTION("run_return(value)", &run_return),
    VORQ_FUNCTION("run_error(text)", &run_error),
    VORQ_FUNCTION("run_panic()", &run_panic),
    VORQ_FUNCTION("run_bad_alloc()", &run_bad_alloc),
    VORQ_FUNCTION("run_pool_panic()", &run_pool_panic),
    VORQ_FUNCTION("worker_stack()", &worker_stack),
    VORQ_FUNCTION("inline_spin(seconds)", &inline_spin),
    VORQ_FUNCTION("held_spin(seconds)", &held_spin),
    VORQ_FUNCTION("busy_spin(seconds, place, poll)", &busy_spin),
    VORQ_FUNCTION("interrupt_flag()", &interrupt_flag),
    VORQ_FUNCTION("set_interrupt(value)", &set_interrupt),
    VORQ_FUNCTION("index_map(n, fail_at=None)", &index_map),
    VORQ_FUNCTION("panic_inline(message)", &panic_inline),
    VORQ_FUNCTION("huge_allocation()", &huge_allocation),
    VORQ_FUNCTION("library_error_debug(kind, message, alternate=None)", &library_error_debug),
};

int exec_module(PyObject* module) {
    install_python_signal_poller();
    // A function object keeps a pointer to its PyMethodDef, which points at the name's characters.
    // Both must therefore stay put after this function returns: static storage keeps them alive,
    // and push_back on a deque does not move existing elements, as a vector's could.
    static std::deque<PyMethodDef> defs;
    static std::deque<std::string> names;
    std::vector<FunctionRow> rows(std::begin(kFunctions), std::end(kFunctions));
    // These rows come last, so one that repeats a name from kFunctions would replace it in the
    // module.
    for (const FunctionRow& row : outlier_testing_functions()) rows.push_back(row);
    for (const FunctionRow& row : rows) {
        std::string_view doc(row.doc);
        // The name is the text before the parenthesis: "chunk_plan(n, threads)" has it at position
        // 10 and yields "chunk_plan".
        names.emplace_back(doc.substr(0, doc.find('(')));
        defs.push_back(PyMethodDef{names.back().c_str(), row.entry, row.flags, row.doc});
        PyObject* f = PyCMethod_New(&defs.back(), nullptr, nullptr, nullptr);
        // PyModule_AddObject steals the reference only on success, so a failure has to release f
        // here. Py_XDECREF also accepts the null of a failed PyCMethod_New. Returning -1 makes the
        // import fail with the exception already set.
        if (f == nullptr || PyModule_AddObject(module, names.back().c_str(), f) < 0) {
            Py_XDECREF(f);
            return -1;
        }
    }
    return 0;
}

// The zero entry ends the slot list.
PyModuleDef_Slot kSlots[] = {{Py_mod_exec, reinterpret_cast<void*>(&exec_module)}, {0, nullptr}};
PyModuleDef kDef = {PyModuleDef_HEAD_INIT, "_vorq_testing", "", 0, nullptr, kSlots, nullptr, nullptr, nullptr};

}  // namespace
}  // namespace vorq::py

// Returns the definition and not a finished module: the import system creates the module from it
// and then runs exec_module through the slot. The name after PyInit_ has to match the module's,
// and the attribute keeps the symbol exported even when the build hides symbols by default.
extern "C" __attribute__((visibility("default"))) PyObject* PyInit__vorq_testing() {
    return PyModuleDef_Init(&vorq::py::kDef);
}
