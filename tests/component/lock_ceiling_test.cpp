#include <gtest/gtest.h>

#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <semaphore>
#include <stop_token>
#include <thread>

#include "poison_mutex.hpp"
#include "support/thread_class.hpp"
#include "thread_class.hpp"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// Pins the calling thread, and the threads and processes it starts from now on, to the processor
// it is on, as on a one-processor panel; the old set comes back when dropped.
class OnOneProcessor {
public:
    OnOneProcessor()
    {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(sched_getcpu(), &one);
        pinned_ = sched_getaffinity(0, sizeof before_, &before_) == 0 && sched_setaffinity(0, sizeof one, &one) == 0;
    }
    ~OnOneProcessor()
    {
        if (pinned_) sched_setaffinity(0, sizeof before_, &before_);
    }
    OnOneProcessor(const OnOneProcessor&) = delete;
    bool pinned() const { return pinned_; }

private:
    cpu_set_t before_;
    bool pinned_;
};

// A child process of normal priority that wants the processor all the time.
class BusyProcess {
public:
    BusyProcess() : pid_(fork())
    {
        if (pid_ == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL); // a test killed midway leaves no spinner behind
            volatile unsigned long spins = 0;
            while (true) spins = spins + 1;
        }
    }
    ~BusyProcess()
    {
        if (pid_ <= 0) return;
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    BusyProcess(const BusyProcess&) = delete;
    bool started() const { return pid_ > 0; }

private:
    pid_t pid_;
};

void work_for(Clock::duration span)
{
    for (const auto end = Clock::now() + span; Clock::now() < end;) {
    }
}

} // namespace

// The panel must never wait on a web thread that the busy process keeps off the processor. A holder
// preempted in the idle class runs again only when the processor is otherwise idle: up to seconds.
// Stepped up to the panel's class it shares the processor fairly, so the panel waits as it would on
// one of its own threads: the rest of the busy process's slice, a scheduler tick or two (4 ms each
// at 250 Hz). The bound is that of the design, not a speed figure.
TEST(LockCeiling, PanelNeverWaitsLongOnAWebThreadBesideABusyProcess)
{
    if (!background_can_step_up()) GTEST_SKIP() << "no privilege to step up (CAP_SYS_NICE, RLIMIT_NICE)";
    const OnOneProcessor one_processor;
    ASSERT_TRUE(one_processor.pinned());
    Locked<int> locked(0);
    // The web thread wakes the panel from inside its section, so each take finds it holding the lock.
    std::atomic<bool> panel_asks{false};
    std::counting_semaphore<> web_holds{0};
    std::jthread web([&](std::stop_token stop) {
        thread_class::enter_background();
        while (!stop.stop_requested()) {
            auto guard = locked.lock();
            work_for(25us);
            if (panel_asks.exchange(false)) web_holds.release();
            work_for(25us);
        }
    });
    const BusyProcess busy;
    ASSERT_TRUE(busy.started());

    Clock::duration longest{};
    for (int take = 0; take < 200; ++take) {
        panel_asks = true;
        ASSERT_TRUE(web_holds.try_acquire_for(30s)) << "the web thread stopped taking the lock";
        const auto asked = Clock::now();
        { auto guard = locked.lock(); }
        longest = std::max(longest, Clock::now() - asked);
    }
    std::printf("longest wait of 200 for a lock the web thread held: %.3f ms\n",
                std::chrono::duration<double, std::milli>(longest).count());
    EXPECT_LT(longest, 20ms);
}
