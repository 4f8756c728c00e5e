/*
 * Tests the runtime's channels, select, intervals, tasks, one-shots, worker threads and Ctrl+C
 * watching. Most tests pass a coroutine returning Status to run or run_task and check results with
 * gtest expectations inside it. Others build an rt::Runtime themselves to choose the worker count,
 * the thread starter or the background context, or to destroy it while tasks wait. Timing checks
 * use bounds a little under the nominal period, such as 35 ms for a 40 ms interval. Waits that
 * should never expire get 10 s or an hour, so only a real failure reaches them.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <functional>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "runtime/channel.hpp"
#include "runtime/completion.hpp"
#include "runtime/interrupt.hpp"
#include "runtime/interval.hpp"
#include "runtime/one_shot.hpp"
#include "runtime/runtime.hpp"
#include "runtime/select.hpp"
#include "runtime/task.hpp"
#include "support/runtime.hpp"

namespace asio = boost::asio;
using namespace std::chrono_literals;
using rt::TaskResult;

namespace {

// The branches of a two-way wait.
enum class Two { First, Second };

// Both sources are taken by reference, so state a source keeps, such as Recv::value, can be read
// after the wait; the result is the tag of the branch that completed.
template <class A, class B>
asio::awaitable<Two> select_two(A& first, B& second)
{
    return rt::select(rt::branch<Two::First>(first), rt::branch<Two::Second>(second));
}

// Sends `value` from a thread of its own after `delay`.
std::thread send_after(rt::Sender<int> tx, std::chrono::milliseconds delay, int value)
{
    // The sender is moved into the thread, so the channel loses this sender when the thread ends;
    // the caller must join the returned thread.
    return std::thread([tx = std::move(tx), delay, value] {
        std::this_thread::sleep_for(delay);
        tx.send(value);
    });
}

} // namespace

TEST(Channel, FifoAndClosedOnlyWhenEverySenderIsGoneAndDrained)
{
    run([]() -> asio::awaitable<Status> {
        // Structured bindings give one sender and one receiver; the copied sender below counts as
        // a second sender of the same channel.
        auto [tx, rx] = rt::channel<int>();
        {
            rt::Sender<int> copy = tx;
            EXPECT_TRUE(tx.send(1));
            EXPECT_TRUE(copy.send(2));
        }
        EXPECT_TRUE(tx.send(3));
        // With the copy already gone at the brace, this drops the last sender, so recv yields the
        // three queued values before it reports the close with nullopt.
        tx.release();
        for (int expected : {1, 2, 3}) EXPECT_EQ(co_await rx.recv(), expected);
        EXPECT_EQ(co_await rx.recv(), std::nullopt);
        co_return Status{};
    }());
}

TEST(Channel, SendFailsOnceTheReceiverIsGone)
{
    auto [tx, rx] = rt::channel<int>();
    { auto gone = std::move(rx); }
    EXPECT_FALSE(tx.send(1));
}

TEST(Channel, ReceiverWakesForSendsFromOtherThreads)
{
    run([]() -> asio::awaitable<Status> {
        auto [tx, rx] = rt::channel<int>();
        constexpr int threads = 4, per_thread = 2000;
        std::vector<std::thread> senders;
        for (int t = 0; t < threads; ++t)
            senders.emplace_back([tx = tx, t] {
                for (int i = 0; i < per_thread; ++i) tx.send(t * per_thread + i);
            });
        tx.release();
        std::vector<int> last(threads, -1);
        int count = 0;
        while (auto value = co_await rx.recv()) {
            const int t = *value / per_thread;
            // Values from one sender must arrive strictly increasing; values from different
            // senders may interleave in any order.
            EXPECT_LT(last[t], *value) << "per-sender order broken";
            last[t] = *value;
            ++count;
        }
        // The receive loop ends only after every thread has dropped its sender, so these joins do
        // not block for long.
        for (auto& s : senders) s.join();
        EXPECT_EQ(count, threads * per_thread);
        co_return Status{};
    }());
}

// A worker that wakes a task and then waits runs that task itself, as a rule: no other worker
// is woken for a hop between two tasks. (Another worker may still take one now and then.)
TEST(Channel, AWokenTaskRunsOnTheThreadThatWokeIt)
{
    constexpr int round_trips = 200;
    rt::Runtime runtime(4);
    auto [ping_tx, ping_rx] = rt::channel<std::thread::id>();
    auto [pong_tx, pong_rx] = rt::channel<std::thread::id>();
    std::atomic<int> same_thread = 0;
    // The echo task counts pings whose sender ran on its own thread, then replies with its own id.
    // Its loop ends when ping_tx, owned by the block_on coroutine, is destroyed.
    rt::spawn(runtime.strand(), [](rt::Receiver<std::thread::id> rx, rt::Sender<std::thread::id> tx,
                                   std::atomic<int>& same_thread) -> asio::awaitable<Status> {
        while (std::optional<std::thread::id> sender = co_await rx.recv()) {
            if (*sender == std::this_thread::get_id()) ++same_thread;
            tx.send(std::this_thread::get_id());
        }
        co_return Status{};
    }(std::move(ping_rx), std::move(pong_tx), same_thread));
    expect_ok(runtime.block_on([](rt::Sender<std::thread::id> tx, rt::Receiver<std::thread::id> rx,
                                  std::atomic<int>& same_thread) -> asio::awaitable<Status> {
        for (int i = 0; i < round_trips; ++i) {
            tx.send(std::this_thread::get_id());
            const std::optional<std::thread::id> echo = co_await rx.recv();
            if (echo == std::this_thread::get_id()) ++same_thread;
        }
        co_return Status{};
    }(std::move(ping_tx), std::move(pong_rx), same_thread)));
    // 200 round trips make 400 hops; at least 2 * 200 * 9 / 10 = 360 of them must land on the
    // thread that did the waking.
    EXPECT_GE(same_thread, 2 * round_trips * 9 / 10) << "hops on the waking thread, of " << 2 * round_trips;
}

TEST(Channel, BoundedSenderWaitsWhileFull)
{
    run([]() -> asio::awaitable<Status> {
        // Capacity 1: the producer's first send_wait fits, its second must wait until the receiver
        // takes a value, and its third waits again.
        auto [tx, rx] = rt::bounded_channel<int>(1);
        std::atomic<int> sent = 0;
        auto producer = rt::spawn(co_await asio::this_coro::executor,
                                  [](rt::Sender<int> tx, std::atomic<int>& sent) -> asio::awaitable<Status> {
                                      for (int i = 0; i < 3; ++i) {
                                          co_await tx.send_wait(i);
                                          ++sent;
                                      }
                                      co_return Status{};
                                  }(std::move(tx), sent));
        co_await rt::sleep_for(50ms);
        EXPECT_EQ(sent, 1) << "the second send must wait for room";
        for (int expected : {0, 1, 2}) EXPECT_EQ(co_await rx.recv(), expected);
        EXPECT_EQ(co_await rx.recv(), std::nullopt);
        // The producer finished its three sends and dropped its sender, which is why the recv
        // before this saw nullopt.
        expect_ok(co_await producer.join());
        co_return Status{};
    }());
}

TEST(Channel, BoundedSendFailsWhenTheReceiverGoesWhileWaiting)
{
    run([]() -> asio::awaitable<Status> {
        auto [tx, rx] = rt::bounded_channel<int>(1);
        // The receiver sits in a unique_ptr so it can be destroyed while the blocked sender is
        // waiting, not only at the end of the coroutine.
        auto receiver = std::make_unique<rt::Receiver<int>>(std::move(rx));
        // This fills the single slot, so the spawned task's send_wait(2) cannot complete until the
        // receiver is gone.
        EXPECT_TRUE(co_await tx.send_wait(1));
        auto blocked = rt::spawn(co_await asio::this_coro::executor,
                                 [](rt::Sender<int> tx) -> asio::awaitable<Status> {
                                     if (co_await tx.send_wait(2)) co_return Error("sent into a dropped channel");
                                     co_return Status{};
                                 }(tx));
        co_await rt::sleep_for(20ms);
        // Dropping the receiver while send_wait(2) is suspended must make it return false; the
        // spawned task turns a true into an error.
        receiver.reset();
        expect_ok(co_await blocked.join());
        co_return Status{};
    }());
}

TEST(Select, BranchesNotTakenLoseNothing)
{
    run([]() -> asio::awaitable<Status> {
        auto [atx, arx] = rt::channel<int>();
        auto [btx, brx] = rt::channel<int>();
        // Both channels are filled before any wait, so both branches are ready on every round and
        // the branch not taken must keep its value queued.
        for (int i = 0; i < 100; ++i) {
            atx.send(i);
            btx.send(1000 + i);
        }
        // rt::Recv adapts a receiver as a select source; after its branch wins, the received value
        // is in its value member.
        rt::Recv a(arx), b(brx);
        std::vector<int> got_a, got_b;
        std::set<Two> winners;
        while (got_a.size() + got_b.size() < 200) {
            const Two taken = co_await select_two(a, b);
            winners.insert(taken);
            (taken == Two::First ? got_a : got_b).push_back(taken == Two::First ? *a.value : *b.value);
        }
        for (int i = 0; i < 100; ++i) {
            EXPECT_EQ(got_a[i], i);
            EXPECT_EQ(got_b[i], 1000 + i);
        }
        // With both branches ready 200 times, a fixed preference would leave one side never
        // winning and the set would hold only one tag.
        EXPECT_EQ(winners.size(), 2u) << "the first branch must be drawn at random";
        co_return Status{};
    }());
}

TEST(Select, ClosedChannelDropsOutOfTheWaitOnly)
{
    run([]() -> asio::awaitable<Status> {
        auto ex = co_await asio::this_coro::executor;
        auto [tx, rx] = rt::channel<int>();
        // Releasing the only sender closes the channel before the wait, so its branch must leave
        // the select rather than complete it with nothing.
        tx.release();
        rt::Recv closed(rx);
        rt::Interval tick(ex, 30ms);
        // After a reset the first tick is a full 30 ms away; without it the first tick would be
        // due at once and the check below could not show spinning.
        tick.reset();
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(co_await select_two(closed, tick), Two::Second);
        EXPECT_GE(std::chrono::steady_clock::now() - start, 25ms) << "a closed branch must not spin the wait";
        co_return Status{};
    }());
}

TEST(Select, WakesWhenAMessageArrivesLater)
{
    run([]() -> asio::awaitable<Status> {
        auto ex = co_await asio::this_coro::executor;
        auto [tx, rx] = rt::channel<int>();
        std::thread later = send_after(std::move(tx), 20ms, 7);
        rt::Recv value(rx);
        // A 10 s period means only the message sent after 20 ms can end this wait.
        rt::Interval slow(ex, 10s);
        slow.reset();
        EXPECT_EQ(co_await select_two(slow, value), Two::Second);
        EXPECT_EQ(value.value, 7);
        later.join();
        co_return Status{};
    }());
}

TEST(Interval, FirstTickAtOnceResetAndBurstOfMissedTicks)
{
    run([]() -> asio::awaitable<Status> {
        auto ex = co_await asio::this_coro::executor;
        rt::Interval interval(ex, 40ms);
        // A new interval's first tick is due at construction; a second poll right after finds
        // nothing.
        EXPECT_TRUE(interval.poll()) << "first tick is due at once";
        EXPECT_FALSE(interval.poll());
        interval.reset();
        const auto start = std::chrono::steady_clock::now();
        co_await interval.tick();
        EXPECT_GE(std::chrono::steady_clock::now() - start, 35ms);
        // The thread sleeps instead of awaiting, so ticks fall due unseen: with a 40 ms period,
        // ticks at about 40, 80 and 120 ms pass in 130 ms.
        std::this_thread::sleep_for(130ms); // miss three ticks
        int burst = 0;
        while (interval.poll()) ++burst;
        EXPECT_GE(burst, 3) << "missed ticks come one per wait";
        co_return Status{};
    }());
}

// A wait that ended on another branch leaves the interval's timer running for the old tick;
// a reset after it must still hold the next tick back a full period.
TEST(Interval, ResetAfterAWaitEndedOnAnotherBranchHoldsTheTickBack)
{
    run([]() -> asio::awaitable<Status> {
        auto ex = co_await asio::this_coro::executor;
        auto [tx, rx] = rt::channel<int>();
        std::thread soon = send_after(std::move(tx), 10ms, 1);
        rt::Recv value(rx);
        rt::Interval interval(ex, 60ms);
        // Worked timing: this reset puts the tick at about 60 ms; the message wins at about 10 ms.
        // The next reset moves the tick to about 70 ms, while the old timer would still fire at 60
        // ms, about 50 ms after that reset, which the 55 ms bound catches.
        interval.reset();
        EXPECT_EQ(co_await select_two(interval, value), Two::Second);
        soon.join();
        interval.reset();
        const auto reset = std::chrono::steady_clock::now();
        co_await interval.tick();
        EXPECT_GE(std::chrono::steady_clock::now() - reset, 55ms) << "the old tick's timer woke the wait";
        co_return Status{};
    }());
}

TEST(Task, YieldsSuccessErrorOrFault)
{
    run([]() -> asio::awaitable<Status> { co_return Status{}; }());
    // run_task returns the TaskResult instead of checking it; a returned Error gives Kind::Failed
    // and its report text.
    TaskResult failed = run_task([]() -> asio::awaitable<Status> { co_return Error("channel closed"); }());
    ASSERT_EQ(failed.kind, TaskResult::Kind::Failed);
    EXPECT_EQ(failed.error->report(), "channel closed");
    // A thrown exception gives Kind::Fault, and its message is expected on stderr, captured here
    // for the check below.
    testing::internal::CaptureStderr();
    TaskResult fault = run_task([]() -> asio::awaitable<Status> {
        throw std::runtime_error("mutex failed");
        // Without a co_return the lambda body would hold no coroutine keyword and would not be a
        // coroutine; the line is never reached.
        co_return Status{};
    }());
    EXPECT_EQ(fault.kind, TaskResult::Kind::Fault);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("mutex failed"), std::string::npos);
}

TEST(Task, CancelEndsATaskAtItsSuspensionPoint)
{
    run([]() -> asio::awaitable<Status> {
        auto ex = co_await asio::this_coro::executor;
        auto sleeper = rt::spawn(ex, []() -> asio::awaitable<Status> {
            co_await rt::sleep_for(10s);
            co_return Error("not cancelled");
        }());
        // tx lives to the end of this coroutine, so the waiter's recv cannot end by the channel
        // closing; only cancel can end it.
        auto [tx, rx] = rt::channel<int>();
        auto waiter = rt::spawn(ex, [](rt::Receiver<int> rx) -> asio::awaitable<Status> {
            co_await rx.recv();
            co_return Error("not cancelled");
        }(std::move(rx)));
        // The pause lets both spawned tasks reach their suspension points before they are
        // cancelled.
        co_await rt::sleep_for(10ms);
        sleeper.cancel();
        waiter.cancel();
        // A cancelled task reports Kind::Cancelled, not the Error its body would return if the
        // wait had completed.
        EXPECT_EQ((co_await sleeper.join()).kind, TaskResult::Kind::Cancelled);
        EXPECT_EQ((co_await waiter.join()).kind, TaskResult::Kind::Cancelled);
        co_return Status{};
    }());
}

TEST(Task, ShutdownDestroysPendingTasksAndRunsTheirDestructors)
{
    // Flag counts destroyed coroutine frames: its destructor runs only when the frame holding it
    // is torn down.
    struct Flag {
        std::atomic<int>& count;
        ~Flag() { ++count; }
    };
    std::atomic<int> destroyed = 0;
    {
        rt::Runtime runtime(2);
        auto [tx, rx] = rt::channel<int>();
        rt::spawn(runtime.strand(), [](std::atomic<int>& count) -> asio::awaitable<Status> {
            Flag flag{count};
            co_await rt::sleep_for(1h);
            co_return Status{};
        }(destroyed));
        rt::spawn(runtime.strand(), [](std::atomic<int>& count, rt::Receiver<int> rx) -> asio::awaitable<Status> {
            Flag flag{count};
            // The second task suspends in a two-way select with an armed interval and receiver, so
            // shutdown is also checked for a pending select.
            rt::Interval tick(co_await asio::this_coro::executor, 1h);
            tick.reset();
            rt::Recv value(rx);
            co_await select_two(value, tick);
            co_return Status{};
        }(destroyed, std::move(rx)));
        std::this_thread::sleep_for(20ms);
        EXPECT_EQ(destroyed, 0);
    }
    // Leaving the block destroys the Runtime; both frames must have been destroyed by then, though
    // neither task's wait ever completed.
    EXPECT_EQ(destroyed, 2);
}

namespace {

// Polls `condition` until it holds; false after 10 s.
bool eventually(const std::function<bool()>& condition)
{
    // Polls every millisecond until the deadline; the condition is checked once more after each
    // sleep, so a late success still counts.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// A one-shot as a select source, with a hook after its first poll and one after each arm.
struct Probe {
    rt::OneShot<int>& slot;
    std::function<void()> after_first_poll = {};
    std::function<void(const rt::NotifierPtr&)> after_arm = {};

    bool poll()
    {
        const bool ready = slot.poll();
        // std::exchange empties the hook before calling it, so later polls in the same wait do not
        // run it again.
        if (after_first_poll) std::exchange(after_first_poll, {})();
        return ready;
    }
    void arm(const rt::NotifierPtr& notifier)
    {
        slot.arm(notifier);
        if (after_arm) after_arm(notifier);
    }
    void disarm() { slot.disarm(); }
};

} // namespace

TEST(OneShot, TheFirstSetWinsAndLaterOnesAreRefused)
{
    rt::OneShot<int> slot;
    EXPECT_FALSE(slot.is_set());
    EXPECT_TRUE(slot.set(1));
    // A second set returns false and leaves the first value in place.
    EXPECT_FALSE(slot.set(2));
    EXPECT_TRUE(slot.is_set());
    EXPECT_EQ(slot.value(), 1);
}

TEST(OneShot, WakesItsWaiterWhereverTheSetFallsInTheWait)
{
    // Each case sets the value at a different point of a wait: before it starts, after the first
    // poll found nothing but before arming, or from another thread once armed.
    struct Case {
        const char* name;
        bool set_before;
        bool set_between_poll_and_arm;
        bool set_from_a_thread_after_arm;
    };
    const Case cases[] = {
        {"before the wait", true, false, false},
        {"after the poll found nothing, before the arm", false, true, false},
        {"from another thread after the arm", false, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        expect_ok(run_task([](const Case& c) -> asio::awaitable<Status> {
            rt::OneShot<int> slot;
            std::thread setter;
            Probe probe{slot};
            if (c.set_before) slot.set(7);
            // The first poll has already returned false, so the wait goes on to arm; the arm must
            // still notice the value that is now there.
            if (c.set_between_poll_and_arm) probe.after_first_poll = [&] { slot.set(7); };
            if (c.set_from_a_thread_after_arm)
                probe.after_arm = [&](const rt::NotifierPtr&) {
                    // The joinable check starts the setter only once, even if arm is called more
                    // than once.
                    if (!setter.joinable()) setter = std::thread([&] { slot.set(7); });
                };
            // completes_within returns whether the source became ready within the limit, here 10
            // s.
            const bool woken = co_await rt::completes_within(probe, 10s);
            if (setter.joinable()) setter.join();
            EXPECT_TRUE(woken) << "the wake-up was lost";
            EXPECT_EQ(slot.value(), 7);
            co_return Status{};
        }(c)));
    }
}

TEST(OneShot, NoWakeUpIsLostWhenSetRacesWithArmAndDisarm)
{
    expect_ok(run_task([]() -> asio::awaitable<Status> {
        for (int round = 0; round < 1000; ++round) {
            rt::OneShot<int> slot;
            std::thread setter([&slot, round] {
                // round % 8 gives a delay of 0 to 7 yields, shifting the set across different
                // points of the arm and disarm below.
                for (int delay = round % 8; delay > 0; --delay) std::this_thread::yield();
                slot.set(round);
            });
            // A wait that gives up at once disarms while the set may be under way.
            co_await rt::completes_within(slot, 0s);
            const bool woken = co_await rt::completes_within(slot, 10s);
            setter.join();
            // Either a lost wake-up or a lost value fails the round, and the error names it.
            if (!woken || slot.value() != round) co_return Error("round " + std::to_string(round) + " lost its value");
        }
        co_return Status{};
    }()));
}

TEST(OneShot, AWaiterDestroyedAtShutdownLeavesNothingBehind)
{
    // The slot is shared so it can outlive the runtime; its use count shows whether the task's
    // frame still holds a copy.
    auto slot = std::make_shared<rt::OneShot<int>>();
    std::weak_ptr<rt::Notifier> waiter;
    std::atomic<bool> armed = false;
    {
        rt::Runtime runtime(2);
        rt::spawn(runtime.strand(),
                  [](std::shared_ptr<rt::OneShot<int>> slot, std::weak_ptr<rt::Notifier>& waiter,
                     std::atomic<bool>& armed) -> asio::awaitable<Status> {
                      // The arm hook stores a weak reference to the notifier the wait arms with
                      // and signals that the task is now suspended.
                      Probe probe{*slot, {}, [&](const rt::NotifierPtr& notifier) {
                                      waiter = notifier;
                                      armed = true;
                                  }};
                      co_await rt::until_ready(probe);
                      co_return Error("woken without a value");
                  }(slot, waiter, armed));
        // An ASSERT failure returns from the test, which destroys the runtime on the way out of
        // the block.
        ASSERT_TRUE(eventually([&] { return armed.load(); }));
    }
    EXPECT_EQ(slot.use_count(), 1) << "the waiting task was not destroyed with the runtime";
    // Its notifier's timer belonged to the runtime that is gone: nothing may keep it.
    EXPECT_TRUE(waiter.expired()) << "the one-shot still holds the waiter of a destroyed task";
    // Setting the slot after the runtime is gone must still succeed, as nothing ever set it.
    EXPECT_TRUE(slot->set(1));
}

namespace {

// With a thread id, getpriority reads the nice value of that one thread on Linux, so each caller
// sees its own nice.
int own_nice() { return getpriority(PRIO_PROCESS, static_cast<id_t>(gettid())); }

} // namespace

TEST(Runtime, BackgroundWorkRunsAtTheLowestPriorityAndWakesTasks)
{
    const int nice = own_nice();
    rt::Runtime runtime(2, rt::start_thread, 2);
    auto [tx, rx] = rt::channel<std::pair<int, int>>();
    // The background task reports its own nice and policy through the channel, as the test can
    // only read them from that thread.
    rt::spawn(runtime.background(), [](rt::Sender<std::pair<int, int>> tx) -> asio::awaitable<Status> {
        tx.send({own_nice(), sched_getscheduler(0)});
        co_return Status{};
    }(std::move(tx)));
    expect_ok(runtime.block_on([](rt::Receiver<std::pair<int, int>> rx, int nice) -> asio::awaitable<Status> {
        const std::optional<std::pair<int, int>> background = co_await rx.recv();
        // Background work keeps the test thread's nice value but runs under SCHED_IDLE.
        EXPECT_EQ(background, std::optional(std::pair(nice, SCHED_IDLE))) << "background work";
        EXPECT_EQ(own_nice(), nice) << "a task";
        // Tasks on the runtime's own workers keep both the nice value and SCHED_OTHER.
        EXPECT_EQ(sched_getscheduler(0), SCHED_OTHER) << "a task";
        co_return Status{};
    }(std::move(rx), nice)));
}

TEST(Runtime, ShutdownDestroysThePendingWorkOfBothContexts)
{
    struct Flag {
        std::atomic<int>& count;
        ~Flag() { ++count; }
    };
    std::atomic<int> waiting = 0;
    std::atomic<int> destroyed = 0;
    // The senders are declared outside the runtime's block, so they can probe after shutdown
    // whether the receivers were destroyed.
    auto [to_task, task_rx] = rt::channel<int>();
    auto [to_background, background_rx] = rt::channel<int>();
    {
        rt::Runtime runtime(2, rt::start_thread, 2);
        auto wait = [](rt::Receiver<int> rx, std::atomic<int>& waiting,
                       std::atomic<int>& destroyed) -> asio::awaitable<Status> {
            Flag flag{destroyed};
            // waiting counts tasks that got as far as their recv, so the eventually check below
            // sees both suspended before shutdown.
            ++waiting;
            co_await rx.recv();
            co_return Error("woken");
        };
        rt::spawn(runtime.strand(), wait(std::move(task_rx), waiting, destroyed));
        rt::spawn(runtime.background(), wait(std::move(background_rx), waiting, destroyed));
        ASSERT_TRUE(eventually([&] { return waiting == 2; }));
    }
    EXPECT_EQ(destroyed, 2);
    // A failed send means the receiver, moved into the task's frame, was destroyed with it.
    EXPECT_FALSE(to_task.send(1)) << "the task's receiver outlived the runtime";
    EXPECT_FALSE(to_background.send(1)) << "the background receiver outlived the runtime";
}

namespace {

// Starts real threads up to `working` of them, then fails as the system would.
rt::ThreadStarter failing_after(int working, std::atomic<int>& ended)
{
    // started counts calls; only the call numbered `working` throws. With failing_after(2, ended),
    // calls 0 and 1 start threads and call 2 throws EAGAIN. Each started thread increments ended
    // after its work returns.
    return [working, &ended, started = 0](std::function<void()> work) mutable {
        if (started++ == working) throw std::system_error(EAGAIN, std::generic_category(), "thread creation");
        return std::thread([&ended, work = std::move(work)] {
            work();
            ++ended;
        });
    };
}

} // namespace

TEST(Runtime, AWorkerThatCannotStartStopsAndJoinsTheOnesStarted)
{
    std::atomic<int> ended = 0;
    // The third worker fails to start; the constructor must throw only after the two started
    // workers have ended.
    EXPECT_THROW(rt::Runtime(4, failing_after(2, ended)), std::system_error);
    EXPECT_EQ(ended, 2) << "the started workers must have been joined";
}

TEST(RuntimeDeathTest, ARuntimeThatCannotBeBuiltEndsTheProgramWithStatus101)
{
    if (std::thread::hardware_concurrency() < 2) GTEST_SKIP() << "one worker only: no second thread to fail";
    // Each test runs in a process of its own, with no other thread to copy into the child; the
    // threadsafe style re-executes the test binary, which fails under user-mode emulation.
    GTEST_FLAG_SET(death_test_style, "fast");
    std::atomic<int> ended = 0;
    // failing_after(1) lets the first thread start and throws on the second. The expected line
    // joins the system_error's "thread creation" text with the EAGAIN description, and the exit
    // code must be 101.
    EXPECT_EXIT(rt::Runtime::build_or_exit(0, failing_after(1, ended)), testing::ExitedWithCode(101),
                "^Failed building the Runtime: thread creation: Resource temporarily unavailable\n$");
}

TEST(Interrupt, ReadyAtCtrlCAndIgnoredOnceWatchingEnds)
{
    expect_ok(run_task([]() -> asio::awaitable<Status> {
        {
            rt::Interrupt interrupt(co_await asio::this_coro::executor);
            EXPECT_FALSE(interrupt.poll());
            // raise delivers SIGINT to the calling thread before it returns, so the interrupt
            // should become ready soon after.
            std::raise(SIGINT);
            EXPECT_TRUE(co_await rt::completes_within(interrupt, 10s));
        }
        struct sigaction action {};
        // Passing a null new action only reads the current disposition of SIGINT.
        sigaction(SIGINT, nullptr, &action);
        EXPECT_EQ(action.sa_handler, SIG_IGN) << "a second Ctrl+C during shutdown would end the process";
        std::raise(SIGINT);
        co_return Status{};
    }()));
}

TEST(Interrupt, CtrlCWhileAWatchEndsIsNeverFatal)
{
    expect_ok(run_task([]() -> asio::awaitable<Status> {
        const auto executor = co_await asio::this_coro::executor;
        { rt::Interrupt first(executor); } // from here on the signal is watched or ignored
        std::atomic<bool> stop = false;
        // The flood keeps SIGINT pending while watches start and end; any moment with the default
        // disposition would end the process and fail the test.
        std::thread flood([&stop] {
            while (!stop) kill(getpid(), SIGINT);
        });
        // Each iteration constructs and destroys a watch, crossing the start and end of watching
        // 2000 times.
        for (int i = 0; i < 2000; ++i) rt::Interrupt watch(executor);
        stop = true;
        flood.join();
        co_return Status{};
    }()));
}
