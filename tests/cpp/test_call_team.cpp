/*
 * Drives a CallTeam with a shared counter of tasks. The caller raises `available` and posts; the
 * members, with the caller as member 0, claim indices from `next` until it catches up. A helper
 * that finds nothing left hands has_work to idle and ends once idle returns false. The counts per
 * task and per member then show that no task was lost or run twice and that the helpers took a
 * share.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <thread>
#include <vector>

#include "core/parallel.hpp"

namespace {

// Tasks the caller makes available in bursts, with pauses long enough for the
// helpers to fall asleep: each post() wakes them, every task runs once, and
// closing a team whose helpers sleep returns.
struct Bursts {
    vorq::CallTeam* team = nullptr;
    std::atomic<std::size_t> available{0};
    std::atomic<std::size_t> next{0};
    std::vector<std::atomic<int>> runs;
    std::vector<std::atomic<int>> by_member;

    Bursts(std::size_t tasks, std::size_t members) : runs(tasks), by_member(members) {}

    bool has_work() const { return next.load() < available.load(); }
    bool take(std::size_t member) {
        std::size_t t = next.load();
        while (t < available.load()) {
            // A failed exchange reloads t with the current next, so the loop condition tests the
            // new index before another try.
            if (next.compare_exchange_weak(t, t + 1)) {
                runs[t].fetch_add(1);
                by_member[member].fetch_add(1);
                // Without this pause the caller could drain a burst alone before a helper wakes,
                // leaving by_helpers at 0.
                std::this_thread::sleep_for(std::chrono::microseconds(200));
                return true;
            }
        }
        return false;
    }
    void operator()(std::size_t member) {
        for (;;) {
            if (take(member)) continue;
            if (!team->idle([&] { return has_work(); })) return;
        }
    }
};

TEST(CallTeam, PostWakesSleepingHelpersAndCloseEndsThem) {
    constexpr std::size_t kBurst = 40, kBursts = 5, kHelpers = 3;
    Bursts work(kBurst * kBursts, kHelpers + 1);
    vorq::CallTeam team;
    work.team = &team;
    team.start(kHelpers, work);
    ASSERT_EQ(team.size(), kHelpers + 1);
    for (std::size_t b = 1; b <= kBursts; ++b) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));  // the helpers go to sleep
        // Stored before the post, so a helper woken by it already finds has_work true.
        work.available.store(b * kBurst);
        team.post();
        while (work.take(0)) {
        }
        while (work.next.load() < b * kBurst) std::this_thread::yield();
    }
    team.close();
    for (const auto& r : work.runs) EXPECT_EQ(r.load(), 1);
    int by_helpers = 0;
    for (std::size_t m = 1; m <= kHelpers; ++m) by_helpers += work.by_member[m].load();
    EXPECT_GT(by_helpers, 0);
}

TEST(CallTeam, WithoutHelpersTheCallerIsTheTeam) {
    vorq::CallTeam team;
    Bursts work(1, 1);
    team.start(0, work);
    EXPECT_EQ(team.size(), 1u);
    team.close();
}

}  // namespace
