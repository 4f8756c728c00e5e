/*
 * Checks that a Locked<int> lifts a SCHED_IDLE background thread to the class of the thread that
 * started it only while the guard is held, then returns it to SCHED_IDLE. This holds after a
 * normal release, after a holder throws, and when the poisoned lock is met. Without CAP_SYS_NICE
 * and with a low RLIMIT_NICE, the lock must still count and poison while the thread stays in its
 * own class. can_step_up is expected to report what the lock would do without changing the
 * caller's class. poison and drop_sys_nice are the helpers shared by the tests.
 */
#include <gtest/gtest.h>

#include <linux/capability.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <functional>
#include <stdexcept>
#include <thread>

#include "poison_mutex.hpp"
#include "support/lock_fault.hpp"
#include "support/thread_class.hpp"
#include "thread_class.hpp"

namespace {

// Throws while the guard is alive, so the guard is destroyed during unwinding. The tests then
// expect fault_text to report "mutex failed". The catch swallows the exception, so only the lock's
// own state records the fault.
void poison(Locked<int>& locked)
{
    try {
        auto guard = locked.lock();
        throw std::runtime_error("holder fault");
    } catch (const std::runtime_error&) {
    }
}

// Capabilities are per thread: only the calling one loses it.
void drop_sys_nice()
{
    // A version 3 header with pid 0 addresses the calling thread, and the data array holds one
    // entry per 32-bit word of capability bits.
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
    // The current sets are read first, so that capset writes them back with only the effective
    // CAP_SYS_NICE bit cleared and the permitted and inheritable sets untouched.
    ASSERT_EQ(syscall(SYS_capget, &header, data), 0);
    data[CAP_TO_INDEX(CAP_SYS_NICE)].effective &= ~CAP_TO_MASK(CAP_SYS_NICE);
    ASSERT_EQ(syscall(SYS_capset, &header, data), 0);
}

} // namespace

// The panel's class is whatever the thread that starts the background one runs at.
TEST(Ceiling, BackgroundHolderRunsInThePanelsClassForTheSectionOnly)
{
    if (!background_can_step_up()) GTEST_SKIP() << "no privilege to step up (CAP_SYS_NICE, RLIMIT_NICE)";
    // Two ways to put the starting thread in a class above the background one: nice 2 set on this
    // thread's own id, or SCHED_FIFO priority 1 for the calling thread (pid 0).
    const std::function<int()> panel_classes[] = {
        [] { return setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), 2); },
        [] {
            const sched_param param{.sched_priority = 1};
            return sched_setscheduler(0, SCHED_FIFO, &param);
        },
    };
    // Each class is entered on a fresh thread that is joined before the next case, so neither the
    // test's main thread nor a later case inherits it.
    for (const auto& enter_panel_class : panel_classes) std::thread([&] {
        ASSERT_EQ(enter_panel_class(), 0);
        const SchedClass panel = own_class();
        // The expected background class keeps the panel's nice value and changes only the policy
        // to SCHED_IDLE.
        const SchedClass background{SCHED_IDLE, panel.nice};
        Locked<int> locked(0);
        {
            // Locking from a thread that is already in the panel's class must leave that class
            // unchanged.
            auto guard = locked.lock();
            EXPECT_EQ(own_class(), panel) << "a panel thread keeps its class";
        }
        on_background_thread([&] {
            EXPECT_EQ(own_class(), background);
            {
                auto guard = locked.lock();
                EXPECT_EQ(own_class(), panel) << "holding the lock";
                *guard += 1;
            }
            EXPECT_EQ(own_class(), background) << "after releasing it";
            poison(locked);
            EXPECT_EQ(own_class(), background) << "after faulting in it";
            // fault_text is called after poison, so it sees the poisoned state; the class check
            // that follows covers that path too.
            EXPECT_EQ(fault_text(locked), "mutex failed");
            EXPECT_EQ(own_class(), background) << "after meeting the poisoned lock";
        });
    }).join();
}

TEST(Ceiling, WithoutThePrivilegeTheLockStillWorksAndPoisons)
{
    rlimit nice_limit{};
    ASSERT_EQ(getrlimit(RLIMIT_NICE, &nice_limit), 0);
    // With rlim_cur at 20 or more, the ceiling 20 - rlim_cur reaches nice 0, so the limit alone
    // would let the thread step up and dropping the capability would prove nothing.
    if (nice_limit.rlim_cur >= 20) GTEST_SKIP() << "RLIMIT_NICE lets any thread step up";
    const SchedClass background{SCHED_IDLE, own_class().nice};
    Locked<int> locked(0);
    on_background_thread([&] {
        // Only the background thread loses the capability; the main thread that runs the final
        // check keeps it.
        drop_sys_nice();
        {
            auto guard = locked.lock();
            EXPECT_EQ(own_class(), background) << "it could not step up";
            *guard += 1;
        }
        // The increment made under the guard that did not step up is visible to the next lock,
        // taking the value from 0 to 1.
        EXPECT_EQ(*locked.lock(), 1);
        EXPECT_EQ(own_class(), background);
        poison(locked);
        EXPECT_EQ(fault_text(locked), "mutex failed");
    });
    // The main thread never held the lock, yet it sees the poison left by the background thread.
    EXPECT_EQ(fault_text(locked), "mutex failed") << "poisoned for every thread";
}

TEST(Ceiling, CanStepUpSaysWhatTheLockWouldDoAndLeavesTheClass)
{
    // Called from the test's own thread, which already runs in the panel's class, so there is
    // nothing to step up to.
    EXPECT_FALSE(thread_class::can_step_up()) << "a thread of the panel's class";
    rlimit nice_limit{};
    ASSERT_EQ(getrlimit(RLIMIT_NICE, &nice_limit), 0);
    const struct {
        const char* name;
        bool drop_privilege;
        bool expected;
    } cases[] = {
        {"with the thread's privilege", false, background_can_step_up()},
        {"without CAP_SYS_NICE", true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The case without the privilege only means something when RLIMIT_NICE cannot grant the
        // step up by itself.
        if (c.drop_privilege && nice_limit.rlim_cur >= 20) continue;
        on_background_thread([&] {
            if (c.drop_privilege) drop_sys_nice();
            // Records the class before the probe so the test can show can_step_up leaves it
            // untouched.
            const SchedClass before = own_class();
            EXPECT_EQ(thread_class::can_step_up(), c.expected);
            EXPECT_EQ(own_class(), before);
        });
    }
}
