// Closing OpenBLAS at exit. Closing is for good, so it runs in a child
// process (a death test) that exits on its own.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "core/blas_exit.hpp"

namespace {

using namespace std::chrono_literals;

// A thread inside a section until released.
class ThreadInside {
public:
    ThreadInside()
        : thread_([this] {
              const vorq::BlasSection section;
              stage_.store(1);
              while (stage_.load() != 2) std::this_thread::yield();
          }) {
        while (stage_.load() != 1) std::this_thread::yield();
    }
    // Returns once the thread has left its section.
    void release() {
        stage_.store(2);
        thread_.join();
    }

private:
    std::atomic<int> stage_{0};
    std::thread thread_;
};

// Exit codes of the child: 0 all held, else the first rule that failed.
int close_and_exit() {
    ThreadInside inside;

    std::atomic<bool> closed{false};
    std::thread closer([&] {
        vorq::close_blas();
        closed.store(true);
    });
    std::this_thread::sleep_for(50ms);
    if (closed.load()) return 1;  // returned while a thread was inside
    inside.release();
    closer.join();
    if (!closed.load()) return 2;

    static std::atomic<bool> entered{false};
    std::thread late([] {
        const vorq::BlasSection section;
        entered.store(true);
    });
    late.detach();
    std::this_thread::sleep_for(50ms);
    if (entered.load()) return 3;  // entered a closed library
    vorq::close_blas();            // a second close returns at once
    return 0;                      // and the parked thread does not hold up the exit
}

// A child forked while another thread is inside a section has no such
// thread: its exit must not wait for it.
int fork_inside_and_exit() {
    ThreadInside inside;
    vorq::close_blas_at_exit();
    const pid_t pid = fork();
    if (pid == 0) {
        alarm(120);  // a child that waits for the missing thread ends here
        std::exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    inside.release();
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 4;
}

TEST(BlasExitDeathTest, CloseWaitsForSectionsAndParksLaterEntries) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::exit(close_and_exit()), testing::ExitedWithCode(0), "");
}

TEST(BlasExitDeathTest, ForkedChildExitsWhileTheParentIsInside) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::exit(fork_inside_and_exit()), testing::ExitedWithCode(0), "");
}

}  // namespace
