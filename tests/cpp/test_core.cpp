// Internals of the runtime that no Python function reaches directly.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cpuid.h>
#include <immintrin.h>
#include <cstring>
#include <limits>
#include <memory>
#include <numeric>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "core/chunks.hpp"
#include "core/csr.hpp"
#include "core/data.hpp"
#include "core/error.hpp"
#include "core/finite.hpp"
#include "core/fingerprint.hpp"
#include "core/interrupt.hpp"
#include "core/memory.hpp"
#include "core/parallel.hpp"
#include "core/polled_sort.hpp"
#include "core/random.hpp"
#include "math/kernels.hpp"

using namespace vorq;

TEST(LibraryError, DebugText) {
    LibraryError e{LibraryError::Kind::InvalidInput, "Gamma::fit: data must not be empty"};
    EXPECT_EQ(e.debug(), "InvalidInput { message: \"Gamma::fit: data must not be empty\" }");
    EXPECT_EQ(e.debug(true), "InvalidInput {\n    message: \"Gamma::fit: data must not be empty\",\n}");
    // The message is say "hi" followed by one backslash; debug escapes the quotes and the
    // backslash, so that one backslash comes out as two.
    LibraryError q{LibraryError::Kind::MathematicalError, "say \"hi\"\\"};
    EXPECT_EQ(q.debug(), "MathematicalError { message: \"say \\\"hi\\\"\\\\\" }");
}

TEST(CheckedSizes, OverflowIsAnAllocationFailure) {
    EXPECT_EQ(checked_mul(3, 4, 5), 60u);
    EXPECT_THROW(checked_mul(SIZE_MAX / 2, 3), std::bad_alloc);
    // With a 64-bit size_t the element count (2^62 - 1) * 8 = 2^65 - 8 does not fit, so the
    // constructor has to throw instead of going on with a wrapped count.
    EXPECT_THROW(Matrix<double>(SIZE_MAX / 4, 8), std::bad_alloc);
}

// ---- dense data ------------------------------------------------------------

TEST(DenseData, LayoutsBorrowOrCopy) {
    const double v[6] = {1, 2, 3, 4, 5, 6};
    // The view's fields are data, rows, columns, row stride and column stride, with strides
    // counted in elements: value (i, j) lies at data[i * row_stride + j * col_stride]. In the
    // Fortran case row 0 is v[0] and v[3], so 1 and 4. A stride along a dimension of length one is
    // never stepped over, which is why odd values there still allow a borrow.
    struct Case {
        MatrixView<double> view;
        bool borrowed;
        std::vector<double> rows;
    } cases[] = {
        {{v, 3, 2, 2, 1}, true, {1, 2, 3, 4, 5, 6}},         // C order
        {{v, 3, 2, 1, 3}, false, {1, 4, 2, 5, 3, 6}},        // Fortran order
        {{v, 1, 5, 99, 1}, true, {1, 2, 3, 4, 5}},           // one row, any row stride
        {{v, 5, 1, 1, 7}, true, {1, 2, 3, 4, 5}},            // one column with row stride 1
        {{v, 1, 1, -4, 9}, true, {1}},                       // 1 x 1, any strides
        {{v, 3, 1, 2, 1}, false, {1, 3, 5}},                 // every second element
        {{v + 4, 3, 2, -2, 1}, false, {5, 6, 3, 4, 1, 2}},   // reversed rows
        {{v, 0, 4, 4, 1}, true, {}},                         // no rows
        {{v, 3, 0, 0, 1}, true, {}},                         // no columns
    };
    for (const Case& c : cases) {
        ContiguousMatrix<double> m = to_contiguous_rows(c.view);
        EXPECT_EQ(!m.is_owned(), c.borrowed);
        std::vector<double> got;
        for (std::size_t i = 0; i < m.n_rows(); ++i)
            for (double x : m.row(i)) got.push_back(x);
        EXPECT_EQ(got, c.rows);
        // A copy is packed whatever the strides of its source, so its rows lie exactly n_cols
        // apart; a borrowed view may keep its own strides and is not checked for them.
        if (!c.borrowed) {
            EXPECT_EQ(m.view().row_stride, static_cast<std::ptrdiff_t>(c.view.n_cols));
            EXPECT_EQ(m.view().col_stride, 1);
        }
        DenseMatrixView<double> dm(c.view);
        EXPECT_EQ(dm.to_owned_contiguous().values, c.rows);
        EXPECT_EQ(dm.is_empty(), c.view.n_rows == 0);
        // Holds for the borrowed cases too: as_contiguous gives nothing even where
        // to_contiguous_rows needs no copy.
        EXPECT_FALSE(dm.as_contiguous().has_value());
    }
}

// Copies of many blocks between polls, every path: one run (C order), whole
// rows (wide rows apart), value by value (Fortran order), listed rows. Each
// equals the element-wise copy, and a stopped call stops each.
TEST(DenseData, PolledCopiesMatchEveryLayoutAndStop) {
    // The view of every second wide row takes n / 2 rows 40 values apart, 750,000 * 40 =
    // 30,000,000, which is exactly the n * wide values allocated; the other views use only the
    // first n * d.
    const std::size_t n = 1'500'000, d = 3, wide = 20;
    std::vector<double> v(n * wide);
    std::iota(v.begin(), v.end(), 0.0);
    const MatrixView<double> views[] = {
        {v.data(), n, d, static_cast<std::ptrdiff_t>(d), 1},                     // C order
        {v.data(), n, d, 1, static_cast<std::ptrdiff_t>(n)},                     // Fortran order
        {v.data(), n / 2, wide, static_cast<std::ptrdiff_t>(2 * wide), 1},       // every second wide row
        {v.data() + (n - 1) * d, n, d, -static_cast<std::ptrdiff_t>(d), 1},      // reversed rows
    };
    std::vector<std::size_t> listed;
    // Rows are listed backwards and with repeats: n / 2 = 750,000 is a multiple of 3, so 3 * i
    // modulo it gives only multiples of 3, each three times, starting 749,997, 749,994. They stay
    // below n / 2, the smallest row count among the views.
    for (std::size_t i = n / 2; i-- > 0;) listed.push_back(3 * i % (n / 2));
    for (const MatrixView<double>& view : views) {
        std::vector<double> expected;
        for (std::size_t i = 0; i < view.n_rows; ++i)
            for (std::size_t j = 0; j < view.n_cols; ++j) expected.push_back(view.at(i, j));
        EXPECT_EQ(detail::owned_copy(view).values, expected);
        std::vector<double> expected_rows;
        for (const std::size_t i : listed)
            for (std::size_t j = 0; j < view.n_cols; ++j) expected_rows.push_back(view.at(i, j));
        EXPECT_EQ(detail::owned_copy_of_rows(view, std::span<const std::size_t>(listed)).values, expected_rows);
    }
    EXPECT_EQ(vector_polled<std::size_t>(n, nullptr, [](std::size_t i) { return 3 * i; })[n - 1], 3 * (n - 1));
    // Several blocks of a fill: every value set, none past the count.
    const std::size_t many = 3 * ((std::size_t{8} << 20) / sizeof(double)) + 5;
    // many is 3 * 1,048,576 + 5 = 3,145,733 doubles, so the count is no whole multiple of 8 MiB.
    // The comparison covers the length as well as the values.
    EXPECT_EQ(filled_vector_polled<double>(many, -2.5, nullptr), std::vector<double>(many, -2.5));
    // Only the size is compared, since the values of an uninitialised vector are not determined.
    EXPECT_EQ(large_uninit_vector_polled<double>(many, nullptr).size(), many);
    CancelToken token;
    CancelScope scope(&token);
    // Requested before the calls below start, so a single stop test in any of them is enough to
    // throw. The comparisons above have to come before this scope, or they would be stopped too.
    token.request();
    for (const MatrixView<double>& view : views) EXPECT_THROW(detail::owned_copy(view), Interrupted);
    EXPECT_THROW(zeroed_matrix_polled<double>(n, d), Interrupted);
    // From here on the poll is passed as an argument, while the two calls above find the token of
    // the current scope without one.
    EXPECT_THROW(vector_polled<double>(n, &throw_if_interrupted, [](std::size_t) { return 1.0; }), Interrupted);
    EXPECT_THROW(filled_vector_polled<double>(n, 1.0, &throw_if_interrupted), Interrupted);
    EXPECT_THROW(large_uninit_vector_polled<double>(many, &throw_if_interrupted), Interrupted);
}

TEST(DenseData, RowBoundsAndCopyRow) {
    const float v[6] = {1, 2, 3, 4, 5, 6};
    // Row stride 1 and column stride 2 put value (1, j) at v[1 + 2 * j], so row 1 is 2, 4, 6,
    // although the same six values read row by row would give 4, 5, 6.
    DenseMatrixView<float> f(MatrixView<float>{v, 2, 3, 1, 2});  // Fortran-ordered 2 x 3
    std::vector<float> row(3);
    f.copy_row(1, row);
    EXPECT_EQ(row, (std::vector<float>{2, 4, 6}));
    try {
        f.copy_row(2, row);
        FAIL();
    } catch (const Panic& p) {
        EXPECT_EQ(p.message(), "assertion failed: index < dim");
    }
    // The destination has to be exactly one row long: two places for three columns panic, although
    // row 0 itself exists.
    std::vector<float> wrong(2);
    EXPECT_THROW(f.copy_row(0, wrong), Panic);
    Matrix<float> owned(std::vector<float>(v, v + 6), 2, 3);
    DenseMatrix<float> dm(owned);
    EXPECT_EQ(dm.row(1)[0], 4.0f);
    EXPECT_THROW(dm.row(2), Panic);
}

// ---- CSR -------------------------------------------------------------------

TEST(Csr, ValidationOrderAndTexts) {
    // The flag says whether the pointer leads to 64-bit integers. The array keeps a bare pointer
    // into the vector, so the vectors have to outlive the cases built from them.
    auto i32 = [](const std::vector<std::int32_t>& v) {
        return CsrIndexArray{false, v.data(), v.size()};
    };
    auto i64 = [](const std::vector<std::int64_t>& v) {
        return CsrIndexArray{true, v.data(), v.size()};
    };
    std::vector<std::int32_t> idx3{0, 1, 2}, idx_neg{-1, 0, 0};
    std::vector<std::int64_t> p01{0, 1}, p03{0, 3}, p03_2{0, 3, 2}, p04{0, 4}, p12{1, 2}, pneg{-1, 0};
    std::vector<std::int32_t> p0_2_3{0, 2, 3};
    // Each failing case is built for one message. {-1, 0} also fails to start at 0, but the
    // negative offset is what gets reported. {0, 3, 2} falls again after rising, and {0, 4} points
    // past the three stored entries. Column index 2 is valid with four columns and out of bounds
    // with two.
    struct Case {
        CsrIndexArray indices, indptr;
        std::size_t data_len, rows, cols;
        const char* error;
    } cases[] = {
        {i32(idx3), i64(p01), 3, 1, 4, nullptr},  // trailing values never read
        {i32(idx3), i64(p01), 2, 1, 4, "csr data and indices must have identical length"},
        {i32(idx3), i64(p01), 3, 2, 4, "csr indptr length must be nrows + 1"},
        {i32(idx3), i64(p12), 3, 1, 4, "csr indptr must start at 0"},
        {i32(idx3), i64(pneg), 3, 1, 4, "csr indptr must be non-negative"},
        {i32(idx3), i64(p03_2), 3, 2, 4, "csr indptr must be monotonic and within nnz range"},
        {i32(idx3), i64(p04), 3, 1, 4, "csr indptr must be monotonic and within nnz range"},
        {i32(idx3), i32(p0_2_3), 3, 2, 4, nullptr},  // 32-bit offsets too
        {i32(idx3), i64(p03), 3, 1, 2, "csr indices out of bounds for shape"},
        {i32(idx_neg), i64(p03), 3, 1, 4, "csr indices must be non-negative"},
    };
    for (const Case& c : cases) {
        auto got = csr_validate(c.indices, c.indptr, c.data_len, c.rows, c.cols);
        if (c.error == nullptr) {
            EXPECT_FALSE(got.has_value()) << *got;
        } else {
            ASSERT_TRUE(got.has_value()) << c.error;
            EXPECT_EQ(*got, c.error);
        }
    }
}

namespace {
int g_csr_polls = 0;
void count_csr_poll() { ++g_csr_polls; }
void stop_csr_check() { throw std::runtime_error("stop"); }
}  // namespace

// The checks of a long matrix poll between blocks of rows and of entries,
// and a poll that throws ends them.
TEST(Csr, ValidationPollsAndCanBeStopped) {
    const std::size_t rows = 300'000;
    // Both entries of a row name column 1, so the matrix also shows that a repeated column passes
    // validation; ToDenseKeepsLastRepeatedValue settles which value then counts.
    std::vector<std::int32_t> indices(2 * rows, 1);
    std::vector<std::int64_t> indptr(rows + 1);
    for (std::size_t r = 0; r <= rows; ++r) indptr[r] = static_cast<std::int64_t>(2 * r);
    const CsrIndexArray idx{false, indices.data(), indices.size()}, ptr{true, indptr.data(), indptr.size()};
    g_csr_polls = 0;
    EXPECT_FALSE(csr_validate(idx, ptr, indices.size(), rows, 2, &count_csr_poll).has_value());
    // A lower bound rather than an exact count, so the block sizes used over the 300,001 offsets
    // and 600,000 indices may change without breaking the test, as long as the polls do not become
    // too sparse.
    EXPECT_GE(g_csr_polls, 6);
    EXPECT_THROW(csr_validate(idx, ptr, indices.size(), rows, 2, &stop_csr_check), std::runtime_error);
}

TEST(Csr, ToDenseKeepsLastRepeatedValue) {
    // Offsets 0, 2, 3 give row 0 the first two entries, both in column 2 with values 1 and then 5,
    // and row 1 the third, 7 in column 0. The later value replaces the earlier one instead of
    // being added to it, so row 0 reads 0, 0, 5.
    std::vector<std::int64_t> indices{2, 2, 0};
    std::vector<std::int32_t> indptr{0, 2, 3};
    std::vector<double> data{1.0, 5.0, 7.0};
    CsrMatrixView<double> v{{true, indices.data(), 3}, {false, indptr.data(), 3}, data.data(), 2, 3};
    Matrix<double> d = csr_to_dense(v);
    EXPECT_EQ(d.values, (std::vector<double>{0, 0, 5, 7, 0, 0}));
}

// ---- parallel loops --------------------------------------------------------

// The passes of a long map before and after its loop test for a stop; a
// short one makes none.
TEST(Parallel, MapPollsItsSlotPasses) {
    CancelToken token;
    CancelScope scope(&token);
    token.request();
    // The stop is already requested, so a single test of it would throw; a plain result proves
    // that the short map made none.
    EXPECT_EQ(parallel_map(1000, [](std::size_t i) { return 2 * i; })[999], 1998u);
    EXPECT_THROW(parallel_map(100'000, [](std::size_t i) { return 2 * i; }), Interrupted);
}

TEST(Parallel, ChunkPlans) {
    // The chunk length is n / t rounded up, and the count is n over that length, rounded up again.
    // For 10 items and 4 threads that is 3 and 4, the last chunk holding one item; for 9 items it
    // is 3 and 3, so one thread gets no chunk. With no items the length is still 1, never 0, which
    // keeps it usable as a divisor.
    struct Case {
        std::size_t n, t, chunk, count;
    } cases[] = {{10, 4, 3, 4}, {9, 4, 3, 3}, {8, 4, 2, 4}, {3, 8, 1, 3}, {7, 1, 7, 1}, {0, 4, 1, 0}};
    for (const Case& c : cases) {
        ChunkPlan p = chunk_plan(c.n, c.t);
        EXPECT_EQ(p.chunk, c.chunk) << c.n << "/" << c.t;
        EXPECT_EQ(p.count, c.count) << c.n << "/" << c.t;
    }
}

TEST(Parallel, ChunkMapRecordsInChunkOrder) {
    for (std::size_t n : {0u, 1u, 5u, 1000u, 1001u}) {
        std::vector<std::size_t> items(n);
        std::iota(items.begin(), items.end(), 0);
        const ChunkPlan plan = chunk_plan(n, pool_size());
        auto records = parallel_chunk_map(std::span<std::size_t>(items), [&](std::size_t c, std::span<std::size_t> part) {
            for (auto& x : part) x += 1;  // the worker may write its own elements
            return std::make_pair(c, part.empty() ? 0 : part.front());
        });
        ASSERT_EQ(records.size(), plan.count);
        for (std::size_t c = 0; c < records.size(); ++c) {
            EXPECT_EQ(records[c].first, c);
            // Chunk c starts at item c * plan.chunk, whose value was its own index until the
            // worker added 1 to it, before the record was made.
            EXPECT_EQ(records[c].second, c * plan.chunk + 1);
        }
        // An item handed to two chunks would end at i + 2 and one left out at i, so this shows
        // that the chunks cover the items exactly once.
        for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(items[i], i + 1);
    }
}

TEST(Parallel, ZipFormsAndZeroWidth) {
    // bounds holds three values for each label. The width of 3 passed below makes both cuts fall
    // at the same labels, so a chunk of a labels comes with 3 * a bounds.
    std::vector<int> labels(10), bounds(30);
    auto records = parallel_chunk_map_zip(std::span<int>(labels), std::span<int>(bounds), 3,
                                          [](std::size_t c, std::span<int> a, std::span<int> b) {
                                              return std::make_pair(a.size(), b.size());
                                          });
    std::size_t total_a = 0, total_b = 0;
    for (auto& r : records) {
        EXPECT_EQ(r.second, 3 * r.first);
        total_a += r.first;
        total_b += r.second;
    }
    EXPECT_EQ(total_a, 10u);
    EXPECT_EQ(total_b, 30u);
    // The shorter cut decides the number of chunks.
    std::vector<int> short_b(1);
    // Ten labels meet a single value of width 1: the second span yields one chunk, so the function
    // runs once, however many chunks the labels alone would give.
    auto fewer = parallel_chunk_map_zip(std::span<int>(labels), std::span<int>(short_b), 1,
                                        [](std::size_t, std::span<int>, std::span<int>) { return 0; });
    EXPECT_EQ(fewer.size(), 1u);
    std::vector<int> none;
    try {
        // A zero width panics even with nothing to cut, so the check cannot depend on the spans
        // holding data.
        parallel_chunk_map_zip(std::span<int>(none), std::span<int>(none), 0,
                               [](std::size_t, std::span<int>, std::span<int>) { return 0; });
        FAIL();
    } catch (const Panic& p) {
        EXPECT_EQ(p.message(), "chunk_size must not be zero");
    }
}

TEST(Parallel, TaskExceptionReachesCaller) {
    std::atomic<int> ran{0};
    EXPECT_THROW(parallel_for(10000, [&](std::size_t i) {
                     // Counted before the throw, so the check below holds even if task 4321 is the
                     // only one to run. How many others run depends on how the threads share the
                     // work, so no exact number is expected.
                     ran++;
                     if (i == 4321) throw std::runtime_error("boom");
                 }),
                 std::runtime_error);
    EXPECT_GT(ran.load(), 0);
}

TEST(Parallel, SphericalCountsWrapAndCombine) {
    SphericalChunkAccumulator<double> a(2, 1), b(2, 1);
    const double x = 2.0;
    // The arguments are the cluster left and the cluster joined: this moves the point 2.0 from
    // cluster 0 to cluster 1, and b then moves two such points the other way.
    a.record_move(0, 1, std::span<const double>(&x, 1));
    b.record_move(1, 0, std::span<const double>(&x, 1));
    b.record_move(1, 0, std::span<const double>(&x, 1));
    std::vector<std::uint64_t> counts{5, 5};
    std::vector<double> sums{10, 10};
    combine_in_chunk_order<double>(std::vector{a, b}, std::span<std::uint64_t>(counts), std::span<double>(sums));
    // Counts are unsigned, so a net loss recorded in a chunk wraps around zero, and adding it to
    // the totals wraps it back: 5 - 1 + 2 = 6 and 5 + 1 - 2 = 4. The sums follow as 10 - 2 + 4 =
    // 12 and 10 + 2 - 4 = 8.
    EXPECT_EQ(counts, (std::vector<std::uint64_t>{6, 4}));
    EXPECT_EQ(sums, (std::vector<double>{12, 8}));
    // Counts moves, not their net effect: the move in a and one of those in b cancel in the
    // totals, yet all three are counted.
    EXPECT_EQ(a.changed + b.changed, 3u);
}

// ---- interrupt checks ------------------------------------------------------

namespace {
std::atomic<std::uint64_t> fake_now{0};
std::uint64_t fake_clock() { return fake_now.load(); }
std::atomic<int> polls{0};
std::atomic<bool> raise_next{false};
std::optional<std::string> fake_poller() {
    polls++;
    // The exchange clears the flag as it reads it, so setting raise_next once gives one
    // KeyboardInterrupt and later polls report nothing.
    if (raise_next.exchange(false)) return std::string("KeyboardInterrupt: ");
    return std::nullopt;
}
}  // namespace

// The time of the last poll belongs to the thread, so each part runs in a new thread that carries
// nothing over from earlier tests. The fake clock counts milliseconds and moves only when the test
// sets it.
TEST(Interrupt, FiftyMillisecondRule) {
    install_signal_poller(&fake_poller);
    set_wall_clock_for_testing(&fake_clock);
    std::thread([] {
        // A fresh thread that never reset: no clock, no poll.
        polls = 0;
        EXPECT_FALSE(check_interrupt().has_value());
        EXPECT_EQ(polls.load(), 0);
    }).join();
    std::thread([] {
        // A reset acts as if the last poll had been at time 0. At 1,000,000 the first check is
        // therefore long overdue and polls, while at time 0, further down, it is not.
        fake_now = 1'000'000;
        reset_interrupt_state();
        polls = 0;
        EXPECT_FALSE(check_interrupt().has_value());  // first check polls at once
        EXPECT_EQ(polls.load(), 1);
        fake_now += 49;
        check_interrupt();
        EXPECT_EQ(polls.load(), 1);
        // Now exactly 50 ms after the last poll, which is enough; at 49 it was not. This poll
        // moves the reference time to 1,000,050.
        fake_now += 1;
        check_interrupt();
        EXPECT_EQ(polls.load(), 2);
        // The clock now reads 990,050, earlier than the last poll. A plain unsigned difference
        // would wrap to a huge elapsed time and poll at once.
        fake_now -= 10'000;  // clock stepped back: no poll until it passes again
        check_interrupt();
        EXPECT_EQ(polls.load(), 2);
        // Brings the clock to 1,000,100, again exactly 50 ms after the last poll that took place.
        fake_now += 10'000 + 50;
        raise_next = true;
        auto e = check_interrupt();
        ASSERT_TRUE(e.has_value());
        EXPECT_EQ(*e, "KeyboardInterrupt: ");
        EXPECT_EQ(interrupt_requested.load(), 1);
        // While the flag is set every check reports it without polling.
        polls = 0;
        fake_now += 1000;
        EXPECT_EQ(check_interrupt().value_or(""), "interrupted");
        EXPECT_EQ(polls.load(), 0);
        // This thread never reset its own state, and without the flag its check would return
        // nothing, as in the first part; the flag is shared by the whole process.
        std::thread([] { EXPECT_EQ(check_interrupt().value_or(""), "interrupted"); }).join();
        reset_interrupt_state();
        fake_now = 0;  // before the epoch reads as 0: no time has passed
        polls = 0;
        check_interrupt();
        EXPECT_EQ(polls.load(), 0);
    }).join();
    // The clock, the poller and the flag outlive this test, so they are put back; otherwise later
    // tests would run on a clock that stands still.
    set_wall_clock_for_testing(nullptr);
    install_signal_poller(nullptr);
    reset_interrupt_state();
}

// Inside a call the loops read that call's token: a stop seen by another
// call (the process-wide flag) leaves it running, its own stop ends it, also
// on the pool threads.
TEST(Interrupt, ACallStopsOnItsOwnTokenAlone) {
    CancelToken token;
    {
        CancelScope scope(&token);
        interrupt_requested = 1;
        EXPECT_FALSE(interrupt_flag_set());
        EXPECT_FALSE(check_interrupt().has_value());
        auto ok = try_parallel_map<int>(10'000, [](std::size_t i) -> Result<int> { return int(i); });
        ASSERT_TRUE(ok.ok());
        // Cleared before the token is requested, so that the stop seen below can come only from
        // the token.
        interrupt_requested = 0;
        token.request();
        EXPECT_TRUE(interrupt_flag_set());
        EXPECT_EQ(check_interrupt().value_or(""), "interrupted");
        auto stopped = try_parallel_map<int>(10'000, [](std::size_t) -> Result<int> { return 1; });
        ASSERT_FALSE(stopped.ok());
        EXPECT_EQ(stopped.error(), "interrupted");
    }
    // The token is still requested, but its scope has ended, so the process-wide flag decides
    // again, and that one is 0.
    EXPECT_FALSE(interrupt_flag_set());
}

TEST(Interrupt, IndexMapStopsWithInterrupted) {
    interrupt_requested = 1;
    auto r = try_parallel_map<int>(100, [](std::size_t) -> Result<int> { return 1; });
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "interrupted");
    // No scope is active here, so the flag itself stopped the map above. It does not clear itself,
    // and left at 1 it would stop the next map too.
    interrupt_requested = 0;
    auto ok = try_parallel_map<int>(100, [](std::size_t i) -> Result<int> { return int(i); });
    ASSERT_TRUE(ok.ok());
    EXPECT_EQ(ok.value()[99], 99);
}

// ---- fingerprints ----------------------------------------------------------

namespace {

// Values with every case the hash treats apart (zeros of both signs, NaNs
// of any sign and payload, infinities, subnormals) among ordinary ones.
template <class T, class Bits>
std::vector<T> special_values(std::size_t count, std::uint64_t seed) {
    Pcg32 g = pcg32_from_seed(seed);
    // In order: +0, -0, the smallest subnormal, a negative NaN with all payload bits set,
    // +infinity, a quiet NaN with extra payload bits, and -infinity with its lowest bit set, which
    // makes it a negative NaN rather than an infinity. They are written as bits because arithmetic
    // need not preserve a NaN's payload.
    const Bits specials[] = {Bits(0), Bits(1) << (8 * sizeof(T) - 1), Bits(1), ~Bits(0),
                             std::bit_cast<Bits>(std::numeric_limits<T>::infinity()),
                             std::bit_cast<Bits>(std::numeric_limits<T>::quiet_NaN()) | Bits(5),
                             std::bit_cast<Bits>(-std::numeric_limits<T>::infinity()) | Bits(1)};
    std::vector<T> x(count);
    for (T& v : x) {
        const std::uint32_t r = g.next_u32();
        // About a quarter of the values are special. Which one is taken from bits 8 and up,
        // because the two lowest bits of r are always 0 in this branch and would skew the choice.
        v = r % 4 == 0 ? std::bit_cast<T>(specials[(r >> 8) % 7]) : static_cast<T>(g.unit_f64() - 0.5);
    }
    return x;
}

// wide asks for the AVX2 body, so callers pass true only where cpu_has_avx2() holds.
template <class T>
std::uint64_t fingerprint(const MatrixView<T>& v, bool wide) {
    return value_fingerprint_with(v, wide).value();
}

template <class T, class Bits>
void fingerprint_bodies_agree() {
    // Shapes whose value counts end inside a stripe, and one of several
    // blocks.
    const std::pair<std::size_t, std::size_t> shapes[] = {{1, 1}, {3, 5}, {37, 7}, {700, 97}};
    for (const auto& [n, d] : shapes) {
        const std::vector<T> x = special_values<T, Bits>(n * d, n + d);
        const MatrixView<T> rows = MatrixView<T>::row_major(x.data(), n, d);
        // The same values stored column by column.
        std::vector<T> t(n * d);
        for (std::size_t i = 0; i < n; ++i)
            for (std::size_t j = 0; j < d; ++j) t[j * n + i] = x[i * d + j];
        const MatrixView<T> columns{t.data(), n, d, 1, static_cast<std::ptrdiff_t>(n)};
        // The portable body over the row-major layout is the reference; the other layout and the
        // wide body have to reproduce its value exactly.
        const std::uint64_t want = fingerprint(rows, false);
        EXPECT_EQ(fingerprint(columns, false), want) << n << " x " << d;
        if (cpu_has_avx2()) {
            EXPECT_EQ(fingerprint(rows, true), want) << n << " x " << d;
            EXPECT_EQ(fingerprint(columns, true), want) << n << " x " << d;
        }
        if (n < 2) continue;
        // Two rows swapped are other data, though every value stays.
        std::vector<T> swapped = x;
        std::swap_ranges(swapped.begin(), swapped.begin() + d, swapped.begin() + d);
        // Two rows may happen to be equal, and then the swap changes nothing and no other
        // fingerprint can be expected. Bytes are compared because a NaN never equals itself as a
        // value.
        if (std::memcmp(swapped.data(), x.data(), x.size() * sizeof(T)) == 0) continue;
        for (const bool wide : {false, cpu_has_avx2()})
            EXPECT_NE(fingerprint(MatrixView<T>::row_major(swapped.data(), n, d), wide), want);
    }
}

}  // namespace

TEST(Fingerprint, BodiesAndLayoutsAgreeAndRowOrderCounts) {
    fingerprint_bodies_agree<float, std::uint32_t>();
    fingerprint_bodies_agree<double, std::uint64_t>();
}

// Whether the upper halves of the vector registers may hold data (XINUSE
// bit 2), or nullopt where the processor cannot say.
std::optional<bool> upper_state_in_use() {
#if defined(__x86_64__)
    unsigned a = 0, b = 0, c = 0, d = 0;
    // CPUID leaf 0xD, subleaf 1, reports in bit 2 of EAX whether xgetbv accepts index 1. Without
    // that support the instruction below would fault, so the test comes first.
    if (!cpu_has_avx() || !__get_cpuid_count(0xD, 1, &a, &b, &c, &d) || (a & 4) == 0) return std::nullopt;
    std::uint32_t lo = 0, hi = 0;
    __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(1));
    return (lo & 4) != 0;
#else
    return std::nullopt;
#endif
}

#if defined(__x86_64__)
// The attribute lets this one function use an AVX instruction whatever the file is compiled for,
// so callers have to check cpu_has_avx() before they call it.
__attribute__((target("avx"))) void clean_upper_state() { _mm256_zeroupper(); }
#else
void clean_upper_state() {}
#endif

TEST(Fingerprint, WideBodiesLeaveTheUpperStateClean) {
    // A dirty upper state makes every later SSE instruction of the thread
    // pay a transition, far from the body that left it.
    if (cpu_has_avx()) clean_upper_state();
    const std::optional<bool> before = upper_state_in_use();
    // If the state reads as in use straight after it was cleared, the bit cannot show what a body
    // leaves behind, and the test would fail for no fault of the kernels.
    if (!before || *before || !cpu_has_avx2()) GTEST_SKIP() << "the processor does not report its upper state";
    // With three columns these give 3, 15, 192 and 201 values. Only 192 fills whole 256-bit
    // registers of four doubles or eight floats; the others leave a remainder to handle.
    for (const std::size_t n : {std::size_t{1}, std::size_t{5}, std::size_t{64}, std::size_t{67}}) {
        const std::vector<double> x = special_values<double, std::uint64_t>(n * 3, n);
        (void)fingerprint(MatrixView<double>::row_major(x.data(), n, 3), true);
        // Read before the next fingerprint runs, since that one's own clean-up would hide what
        // this call left behind.
        EXPECT_FALSE(*upper_state_in_use()) << "double fingerprint, " << n << " rows";
        const std::vector<float> y = special_values<float, std::uint32_t>(n * 3, n);
        (void)fingerprint(MatrixView<float>::row_major(y.data(), n, 3), true);
        EXPECT_FALSE(*upper_state_in_use()) << "float fingerprint, " << n << " rows";
        for (const std::size_t d : {std::size_t{1}, std::size_t{3}, std::size_t{4}, std::size_t{9}}) {
            // With one row x holds only three values, so the widths 4 and 9 are cut to 3 there.
            const std::span<const double> a(x.data(), std::min(d, x.size()));
            (void)squared_distance(a, a);
            (void)cosine_similarity(a, a);
            EXPECT_FALSE(*upper_state_in_use()) << "kernels over " << d << " columns";
        }
        (void)largest_magnitude(MatrixView<double>::row_major(x.data(), n, 3));
        EXPECT_FALSE(*upper_state_in_use()) << "largest magnitude of " << n << " rows";
    }
}

// ---- the largest magnitude ---------------------------------------------------

namespace {

template <class T>
void largest_magnitude_of_every_position() {
    constexpr T nan = std::numeric_limits<T>::quiet_NaN();
    // Runs around whole registers and their remainders; the largest value,
    // of either sign, at every position, with a NaN (passed over) and a
    // -0.0 elsewhere.
    for (std::size_t n = 1; n <= 70; ++n) {
        for (std::size_t at = 0; at < n; ++at) {
            for (const T sign : {T(1), T(-1)}) {
                std::vector<T> x(n);
                // The filler stays within -6 to 6, so the 100 placed next is the only candidate
                // for the largest magnitude.
                for (std::size_t i = 0; i < n; ++i) x[i] = (i % 3 == 0 ? T(-1) : T(1)) * T(i % 7);
                x[at] = sign * T(100);
                if (n > 1) x[(at + n / 2) % n] = nan;
                // For n above 3 the three marked positions differ. With n = 8 and at = 6 the 100
                // lies at 6, the NaN at (6 + 4) % 8 = 2 and the -0.0 at 7.
                if (n > 2) x[(at + 1) % n] = T(-0.0);
                const T want = T(100);
                const Result<T> got = largest_magnitude(MatrixView<T>::row_major(x.data(), 1, n));
                ASSERT_TRUE(got.ok());
                EXPECT_EQ(got.value(), want) << n << " values, largest at " << at;
                // 7 appears nowhere in x, so a place the copy does not write shows up in the byte
                // comparison. That comparison is on bytes because a NaN differs from itself and
                // -0.0 equals 0.0 as values.
                std::vector<T> copy(n, T(7));
                EXPECT_EQ(copy_with_largest_magnitude(x.data(), n, copy.data()), want) << n << " values, at " << at;
                EXPECT_EQ(std::memcmp(copy.data(), x.data(), n * sizeof(T)), 0) << n << " values, at " << at;
            }
        }
    }
    // Only NaN and zeros: 0.
    const std::vector<T> none{nan, T(-0.0), nan, T(0), nan, nan, nan, nan, nan};
    std::vector<T> copy(none.size());
    EXPECT_EQ(copy_with_largest_magnitude(none.data(), none.size(), copy.data()), T(0));
    EXPECT_EQ(largest_magnitude(MatrixView<T>::row_major(none.data(), 1, none.size())).value(), T(0));
}

}  // namespace

TEST(FiniteScan, LargestMagnitudeAtEveryPositionAndTheCopy) {
    largest_magnitude_of_every_position<float>();
    largest_magnitude_of_every_position<double>();
}

namespace {

template <class T>
void reach_of_the_finiteness_scan() {
    // This is 2^63 for float and 2^511 for double. Together with its neighbour just below it shows
    // that a magnitude equal to the limit counts as reached and the next smaller one does not.
    const T far = std::ldexp(T(1), std::numeric_limits<T>::max_exponent / 2 - 1);
    const T below = std::nextafter(far, T(0));
    const T inf = std::numeric_limits<T>::infinity(), nan = std::numeric_limits<T>::quiet_NaN();
    struct Case {
        std::vector<T> values;  // 3 x 2, row-major
        bool reached;
        std::optional<std::size_t> first;  // flat index of the first non-finite value
    };
    const std::vector<Case> cases{
        {{T(1), T(-2), T(3), below, -below, T(0)}, false, std::nullopt},
        {{T(1), T(-2), T(3), far, T(0), T(0)}, true, std::nullopt},
        {{T(1), -far, T(3), T(0), T(0), T(0)}, true, std::nullopt},
        {{T(1), T(2), nan, -far, inf, T(0)}, false, 2},
        {{far, T(2), T(3), -inf, nan, T(0)}, true, 3},
    };
    for (std::size_t c = 0; c < cases.size(); ++c) {
        const std::vector<T>& x = cases[c].values;
        // Row-major, and the same matrix read through column strides.
        std::vector<T> columns(6);
        for (std::size_t i = 0; i < 3; ++i)
            for (std::size_t j = 0; j < 2; ++j) columns[j * 3 + i] = x[i * 2 + j];
        // Memory order and row order differ here. In the last case the columns are stored as far,
        // 3, NaN and 2, -infinity, 0, so the NaN comes first in memory, but -infinity at row 1,
        // column 1 comes first by rows and is the expected answer, flat index 3.
        MatrixView<T> strided{columns.data(), 3, 2};
        strided.row_stride = 1;
        strided.col_stride = 3;
        for (const MatrixView<T>& v : {MatrixView<T>::row_major(x.data(), 3, 2), strided}) {
            MagnitudeReach<T> reach{far};
            const auto got = first_non_finite(v, &reach);
            ASSERT_TRUE(got.ok());
            const auto& at = got.value();
            ASSERT_EQ(at.has_value(), cases[c].first.has_value()) << "case " << c;
            if (at) {
                EXPECT_EQ(at->row * 2 + at->col, *cases[c].first) << "case " << c;
            } else {
                // Compared only when all values are finite; for the two cases with a non-finite
                // value the expected reached is not consulted.
                EXPECT_EQ(reach.reached, cases[c].reached) << "case " << c;
            }
            // Asking for the reach must not change the answer, so the scan without it has to
            // agree.
            EXPECT_EQ(first_non_finite(v).value().has_value(), at.has_value()) << "case " << c;
        }
    }
}

}  // namespace

TEST(FiniteScan, ReachOfAPowerOfTwoOnTheWay) {
    reach_of_the_finiteness_scan<float>();
    reach_of_the_finiteness_scan<double>();
}

// ---- the sort that polls -----------------------------------------------------

TEST(PolledSort, GivesTheStableOrder) {
    // Keys with many ties, at lengths around whole runs and merge widths, so
    // that the order of equal keys shows.
    Pcg32 g = pcg32_from_seed(9);
    auto by_key = [](const std::pair<int, int>& a, const std::pair<int, int>& b) { return a.first < b.first; };
    for (const std::size_t n : {std::size_t{1}, std::size_t{4095}, std::size_t{4097}, std::size_t{8192},
                                std::size_t{3 * 4096 + 5}, std::size_t{70'000}}) {
        std::vector<std::pair<int, int>> items(n);
        // The second member is the original position, which by_key ignores but the comparison of
        // whole pairs does not. With only 97 keys most lengths have many ties, and two equal keys
        // in the wrong order make the vectors differ.
        for (std::size_t i = 0; i < n; ++i) items[i] = {static_cast<int>(g.next_u32() % 97), static_cast<int>(i)};
        std::vector<std::pair<int, int>> want = items;
        std::stable_sort(want.begin(), want.end(), by_key);
        polled_stable_sort(items.begin(), items.end(), by_key);
        EXPECT_EQ(items, want) << n;
    }
}

// The polled selection leaves the range exactly as the library's selection
// does (ties show any other order), and a large one stops when asked.
TEST(PolledSort, SelectionMatchesTheLibrarysAndStops) {
    Pcg32 g = pcg32_from_seed(4);
    auto by_key = [](const std::pair<int, int>& a, const std::pair<int, int>& b) { return a.first < b.first; };
    for (const std::size_t n : {std::size_t{10}, std::size_t{70'000}, std::size_t{1'100'001}}) {
        std::vector<std::pair<int, int>> items(n);
        for (std::size_t i = 0; i < n; ++i) items[i] = {static_cast<int>(g.next_u32() % 997), static_cast<int>(i)};
        for (const std::size_t nth : {std::size_t{0}, n / 3, n - 1}) {
            std::vector<std::pair<int, int>> want = items, got = items;
            // The standard leaves the order on both sides of the nth element open, so this
            // equality holds only while polled_nth_element makes the same moves as the library in
            // use. Changing its steps can break the test although the selection is still correct.
            std::nth_element(want.begin(), want.begin() + static_cast<std::ptrdiff_t>(nth), want.end(), by_key);
            polled_nth_element(got.begin(), got.begin() + static_cast<std::ptrdiff_t>(nth), got.end(), by_key);
            EXPECT_EQ(got, want) << n << " " << nth;
        }
    }
    CancelToken token;
    CancelScope scope(&token);
    token.request();
    std::vector<int> small(1000), large(1'100'000);
    for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<int>(g.next_u32());
    // The stop is already requested, yet this selection of 1,000 values has to finish: short
    // ranges make no stop test.
    polled_nth_element(small.begin(), small.begin() + 500, small.end(), std::less<>());
    EXPECT_THROW(polled_nth_element(large.begin(), large.begin() + 1000, large.end(), std::less<>()), Interrupted);
}

// ---- the release of per-point buffers ------------------------------------------

// An allocator that asks for a stop when it frees: the release's next stop
// test then ends it, so what was freed before that test shows.
CancelToken* stop_on_free = nullptr;

template <class T>
struct StopOnFree {
    using value_type = T;
    StopOnFree() = default;
    // Containers rebind their allocator to other types, which needs this conversion. Declaring it
    // suppresses the implicit default constructor, hence the explicit one above.
    template <class U>
    StopOnFree(const StopOnFree<U>&) noexcept {}
    T* allocate(std::size_t n) { return std::allocator<T>().allocate(n); }
    void deallocate(T* p, std::size_t n) noexcept {
        if (stop_on_free != nullptr) stop_on_free->request();
        std::allocator<T>().deallocate(p, n);
    }
    // With no members to compare, any two are equal, so a container may free or take over memory
    // that another instance allocated.
    friend bool operator==(const StopOnFree&, const StopOnFree&) = default;
};

// Each block's buffers are freed within it, not only with the table after
// the last stop test: that release is the stretch the blocks are there to
// split.
TEST(ReleaseElementsPolled, FreesEachBlocksBuffersBetweenStopTests) {
    using List = std::vector<int, StopOnFree<int>>;
    std::vector<List> lists(4, List(100, 7));
    std::vector<std::vector<double>> other(2, std::vector<double>(50, 1.0));
    {
        CancelToken token;
        CancelScope scope(&token);
        // Set only after the lists are built, so that the temporaries freed while building them
        // request nothing. It has to be null again before the token goes out of scope, or later
        // frees would write to a dead object.
        stop_on_free = &token;
        // With blocks of one element, the first block frees lists[0] and other[0]; freeing
        // lists[0] requests the stop, and the test before the second block throws. The elements at
        // index 1 therefore keep their buffers.
        EXPECT_THROW(release_elements_polled(1, lists, other), Interrupted);
        stop_on_free = nullptr;
    }
    // Capacity is checked, not size, because clearing a vector empties it but keeps its memory.
    EXPECT_EQ(lists[0].capacity(), 0u);
    EXPECT_EQ(other[0].capacity(), 0u);
    EXPECT_EQ(lists[1].capacity(), 100u);
    EXPECT_EQ(other[1].capacity(), 50u);
    // Without a stop everything goes, the tables too.
    release_elements_polled(1, lists, other);
    // The two tables have different lengths, 4 and 2, and one call releases both to the end,
    // including the elements already emptied by the stopped call.
    EXPECT_TRUE(lists.empty() && lists.capacity() == 0 && other.empty() && other.capacity() == 0);
}
