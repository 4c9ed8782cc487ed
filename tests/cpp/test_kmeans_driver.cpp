#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "cluster/kmeans/driver/driver.hpp"

using namespace vorq;

namespace {

// A policy that plays back what its steps report and logs the loop's calls:
// s = start, p = prepare, r = reassignment, u = centre update.
template <LoopOrder Order, Poll Stepped = Poll::none>
struct Scripted {
    static constexpr LoopPlan plan{.order = Order,
                                   .update = CentreUpdate::own,
                                   .step = StepKind::own,
                                   .polls = {.stepped = Stepped},
                                   .reports_cost = true};

    KMeansWorkerInput<double>& input;
    std::vector<std::uint64_t> moved;  // per reassignment
    std::vector<double> shifts;        // per update, when the shift is tested
    std::string log{};
    std::size_t steps = 0, updates = 0;

    void start(KMeansState<double>& s) {
        log += 's';
        s.cost = -1.0;
    }
    void prepare(const KMeansState<double>&) { log += 'p'; }
    std::uint64_t step(KMeansState<double>& s) {
        log += 'r';
        s.cost = static_cast<double>(steps);
        if (Stepped != Poll::none) interrupt_requested.store(1);
        return moved.at(steps++);
    }
    double update_centres(KMeansState<double>&, bool with_shift) {
        log += 'u';
        return with_shift ? shifts.at(updates++) : 0.0;
    }
};

struct Case {
    const char* name;
    bool assign_first;
    std::uint64_t max_iter;
    double tol;
    std::vector<std::uint64_t> moved;
    std::vector<double> shifts;  // one centre, whose spread is 0: only a shift of 0 stops
    const char* log;
    std::uint64_t n_iter;
    double value_a;
};

template <class P>
KMeansResult<double> run(const Case& c, std::string& log) {
    std::vector<double> x{1.0};
    KMeansWorkerInput<double> input{{}, MatrixView<double>::row_major(x.data(), 1, 1), c.max_iter, 1, c.tol};
    P policy{input, c.moved, c.shifts};
    Result<KMeansResult<double>> r = run_kmeans_loop(input, policy);
    log = policy.log;
    return std::move(r).value();
}

}  // namespace

TEST(KMeansDriver, StopOrderOfBothLoopOrders) {
    const Case cases[] = {
        // Update first: the opening pass is iteration 1.
        {"max_iter 1 runs no iteration", false, 1, 0.0, {}, {}, "s", 1, -1.0},
        {"a pass that moves nothing", false, 9, 0.0, {3, 0}, {}, "suprupr", 3, 1.0},
        {"max_iter ends after its step", false, 3, 0.0, {3, 3, 3}, {}, "suprupr", 3, 1.0},
        {"a zero shift ends before the step", false, 9, 0.5, {3, 3}, {1.0, 0.0}, "supru", 3, 0.0},
        // Assign first: n_iter counts reassignments.
        {"max_iter 0 runs no pass", true, 0, 0.0, {}, {}, "s", 0, -1.0},
        {"a pass that moves nothing ends before the update", true, 9, 0.0, {3, 0}, {}, "sprupr", 2, 1.0},
        {"max_iter ends after the update", true, 2, 0.0, {3, 3}, {}, "sprupru", 2, 1.0},
        {"a zero shift ends after the update", true, 9, 0.5, {3, 3}, {0.0}, "spru", 1, 0.0},
    };
    for (const Case& c : cases) {
        std::string log;
        const KMeansResult<double> r = c.assign_first ? run<Scripted<LoopOrder::assign_first>>(c, log)
                                                      : run<Scripted<LoopOrder::update_first>>(c, log);
        EXPECT_EQ(log, c.log) << c.name;
        EXPECT_EQ(r.n_iter, c.n_iter) << c.name;
        EXPECT_EQ(r.value_a, c.value_a) << c.name;
    }
}

TEST(KMeansDriver, StopRequestEndsTheRunOnlyWhereThePolicyPolls) {
    const Case c{"", false, 9, 0.0, {3, 3, 0}, {}, "", 0, 0.0};
    std::vector<double> x{1.0};
    KMeansWorkerInput<double> input{{}, MatrixView<double>::row_major(x.data(), 1, 1), c.max_iter, 1, c.tol};

    Scripted<LoopOrder::update_first, Poll::flag> polled{input, c.moved, c.shifts};
    Result<KMeansResult<double>> r = run_kmeans_loop(input, polled);
    clear_interrupt_request();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), kInterrupted);
    EXPECT_EQ(polled.log, "supr");

    // The flag set by a step is not this loop's business without a poll.
    Scripted<LoopOrder::update_first> unpolled{input, c.moved, c.shifts};
    interrupt_requested.store(1);
    r = run_kmeans_loop(input, unpolled);
    clear_interrupt_request();
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.value().n_iter, 4u);
}

// The counting and stopping options of the bodies whose step is not a
// nearest-centre pass (fuzzy, harmonic, trimmed k-means).
template <LoopOrder Order, bool OpeningCounts, bool AtLeastOne, bool ShiftTest>
struct Varied : Scripted<Order> {
    static constexpr LoopPlan plan{.order = Order,
                                   .update = CentreUpdate::own,
                                   .step = StepKind::own,
                                   .reports_cost = true,
                                   .opening_pass_counts = OpeningCounts,
                                   .at_least_one_pass = AtLeastOne,
                                   .shift_test = ShiftTest};
};

template <class P>
KMeansResult<double> run_varied(const Case& c, std::string& log) {
    std::vector<double> x{1.0};
    KMeansWorkerInput<double> input{{}, MatrixView<double>::row_major(x.data(), 1, 1), c.max_iter, 1, c.tol};
    P policy{{input, c.moved, c.shifts}};
    Result<KMeansResult<double>> r = run_kmeans_loop(input, policy);
    log = policy.log;
    return std::move(r).value();
}

TEST(KMeansDriver, CountingAndStoppingOptions) {
    using UpdatesOnly = Varied<LoopOrder::update_first, false, false, true>;
    using UpdatesOnlyNoShift = Varied<LoopOrder::update_first, false, false, false>;
    using OnePass = Varied<LoopOrder::assign_first, true, true, true>;
    using NoShift = Varied<LoopOrder::assign_first, true, false, false>;
    struct Row {
        Case c;
        KMeansResult<double> (*run)(const Case&, std::string&);
    };
    const Row rows[] = {
        {{"updates only: max_iter 0", false, 0, 0.0, {}, {}, "s", 0, -1.0}, &run_varied<UpdatesOnly>},
        {{"updates only: max_iter 1", false, 1, 0.0, {3}, {}, "supr", 1, 0.0}, &run_varied<UpdatesOnly>},
        {{"updates only: settles", false, 9, 0.0, {3, 0}, {}, "suprupr", 2, 1.0}, &run_varied<UpdatesOnly>},
        {{"updates only: no shift test", false, 9, 0.5, {3, 0}, {}, "suprupr", 2, 1.0},
         &run_varied<UpdatesOnlyNoShift>},
        {{"one pass at max_iter 0", true, 0, 0.0, {3}, {}, "spru", 1, 0.0}, &run_varied<OnePass>},
        {{"one pass that moves nothing", true, 0, 0.0, {0}, {}, "spr", 1, 0.0}, &run_varied<OnePass>},
        {{"one pass, then a shift stop", true, 9, 0.5, {3}, {0.0}, "spru", 1, 0.0}, &run_varied<OnePass>},
        {{"assign first without shift test", true, 2, 0.5, {3, 3}, {}, "sprupru", 2, 1.0},
         &run_varied<NoShift>},
    };
    for (const Row& row : rows) {
        std::string log;
        const KMeansResult<double> r = row.run(row.c, log);
        EXPECT_EQ(log, row.c.log) << row.c.name;
        EXPECT_EQ(r.n_iter, row.c.n_iter) << row.c.name;
        EXPECT_EQ(r.value_a, row.c.value_a) << row.c.name;
    }
}

// A point that changes centre adds its own row to the sums, whatever its
// rule read: point 1 moves without reading its coordinates right after
// point 0 read its own and stayed, point 2 reads and moves. Both the chunk
// form (a chunk that starts past row 0) and the in-place form, over rows in
// place and over a column-major view (rows copied on the way).
TEST(KMeansDriver, AMovedPointAddsItsOwnRow) {
    // Four rows (x, y), row-major and column-major.
    const std::vector<double> rows{100, 200, 1, 2, 10, 20, 1000, 2000};
    const std::vector<double> columns{100, 1, 10, 1000, 200, 2, 20, 2000};
    const MatrixView<double> views[] = {MatrixView<double>::row_major(rows.data(), 4, 2),
                                        MatrixView<double>{columns.data(), 4, 2, 1, 4}};
    auto rule = [](std::size_t p, std::size_t a, PointWork& work) -> std::size_t {
        if (p == 1) return 1;  // moves, its row unread
        work.measured();
        return p == 0 ? a : 1;
    };
    for (const MatrixView<double>& data : views) {
        const std::string form = data.is_row_contiguous() ? "rows in place" : "column-major";
        // The chunk of rows 1 .. 3: its points 1 and 2 (rows 2 and 3) move.
        std::vector<std::uint64_t> labels{0, 0, 0};
        const ChunkDeltas<double> out = record_moves<double>(data, 1, 2, std::span<std::uint64_t>(labels), rule);
        EXPECT_EQ(labels, (std::vector<std::uint64_t>{0, 1, 1})) << form;
        EXPECT_EQ(out.changed, 2u) << form;
        EXPECT_EQ(out.counts, (std::vector<std::int64_t>{-2, 2})) << form;
        EXPECT_EQ(out.sums, (std::vector<double>{-1010, -2020, 1010, 2020})) << form;
        // Every row on this thread: points 1 .. 3 move.
        KMeansState<double> s(4, 2, 2);
        s.counts = {4, 0};
        s.sums.values = {1111, 2222, 0, 0};
        EXPECT_EQ(apply_moves(s, data, rule), 3u) << form;
        EXPECT_EQ(s.labels, (std::vector<std::uint64_t>{0, 1, 1, 1})) << form;
        EXPECT_EQ(s.counts, (std::vector<std::uint64_t>{1, 3})) << form;
        EXPECT_EQ(s.sums.values, (std::vector<double>{100, 200, 1011, 2022})) << form;
    }
}
