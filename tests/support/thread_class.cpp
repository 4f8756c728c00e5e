/*
 * Reads the calling thread's scheduling policy and nice value. Runs work on a new thread put into
 * the background class, and checks whether that thread leaves SCHED_IDLE while it holds a Locked
 * mutex.
 */
#include "support/thread_class.hpp"

#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <thread>

#include "poison_mutex.hpp"
#include "thread_class.hpp"

std::ostream& operator<<(std::ostream& out, const SchedClass& c)
{
    return out << "{policy " << c.policy << ", nice " << c.nice << "}";
}

SchedClass own_class()
{
    // On Linux, getpriority with PRIO_PROCESS and a thread id reads the nice value of that one
    // thread.
    return {sched_getscheduler(0), getpriority(PRIO_PROCESS, static_cast<id_t>(gettid()))};
}

void on_background_thread(const std::function<void()>& work)
{
    // Capturing work by reference is sound only because join waits for the thread before the
    // caller's reference ends.
    std::thread([&work] {
        thread_class::enter_background();
        work();
    }).join();
}

bool background_can_step_up()
{
    bool stepped_up = false;
    on_background_thread([&stepped_up] {
        Locked<int> locked(0);
        const auto guard = locked.lock();
        stepped_up = sched_getscheduler(0) != SCHED_IDLE;
    });
    return stepped_up;
}
