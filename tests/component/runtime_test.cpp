#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <set>
#include <thread>
#include <vector>

#include "runtime/channel.hpp"
#include "runtime/interval.hpp"
#include "runtime/runtime.hpp"
#include "runtime/select.hpp"
#include "runtime/task.hpp"
#include "support/runtime.hpp"

namespace asio = boost::asio;
using namespace std::chrono_literals;
using rt::TaskResult;

TEST(Channel, FifoAndClosedOnlyWhenEverySenderIsGoneAndDrained)
{
    run([]() -> asio::awaitable<Status> {
        auto [tx, rx] = rt::channel<int>();
        {
            rt::Sender<int> copy = tx;
            EXPECT_TRUE(tx.send(1));
            EXPECT_TRUE(copy.send(2));
        }
        EXPECT_TRUE(tx.send(3));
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
            EXPECT_LT(last[t], *value) << "per-sender order broken";
            last[t] = *value;
            ++count;
        }
        for (auto& s : senders) s.join();
        EXPECT_EQ(count, threads * per_thread);
        co_return Status{};
    }());
}

TEST(Channel, BoundedSenderWaitsWhileFull)
{
    run([]() -> asio::awaitable<Status> {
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
        expect_ok(co_await producer.join());
        co_return Status{};
    }());
}

TEST(Channel, BoundedSendFailsWhenTheReceiverGoesWhileWaiting)
{
    run([]() -> asio::awaitable<Status> {
        auto [tx, rx] = rt::bounded_channel<int>(1);
        auto receiver = std::make_unique<rt::Receiver<int>>(std::move(rx));
        EXPECT_TRUE(co_await tx.send_wait(1));
        auto blocked = rt::spawn(co_await asio::this_coro::executor,
                                 [](rt::Sender<int> tx) -> asio::awaitable<Status> {
                                     if (co_await tx.send_wait(2)) co_return Error("sent into a dropped channel");
                                     co_return Status{};
                                 }(tx));
        co_await rt::sleep_for(20ms);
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
        for (int i = 0; i < 100; ++i) {
            atx.send(i);
            btx.send(1000 + i);
        }
        rt::Recv a(arx), b(brx);
        std::vector<int> got_a, got_b;
        std::set<std::size_t> winners;
        while (got_a.size() + got_b.size() < 200) {
            std::size_t index = co_await rt::select(a, b);
            winners.insert(index);
            (index == 0 ? got_a : got_b).push_back(index == 0 ? *a.value : *b.value);
        }
        for (int i = 0; i < 100; ++i) {
            EXPECT_EQ(got_a[i], i);
            EXPECT_EQ(got_b[i], 1000 + i);
        }
        EXPECT_EQ(winners.size(), 2u) << "the first branch must be drawn at random";
        co_return Status{};
    }());
}

TEST(Select, ClosedChannelDropsOutOfTheWaitOnly)
{
    run([]() -> asio::awaitable<Status> {
        auto ex = co_await asio::this_coro::executor;
        auto [tx, rx] = rt::channel<int>();
        tx.release();
        rt::Recv closed(rx);
        rt::Interval tick(ex, 30ms);
        tick.reset();
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(co_await rt::select(closed, tick), 1u);
        EXPECT_GE(std::chrono::steady_clock::now() - start, 25ms) << "a closed branch must not spin the wait";
        co_return Status{};
    }());
}

TEST(Select, WakesWhenAMessageArrivesLater)
{
    run([]() -> asio::awaitable<Status> {
        auto ex = co_await asio::this_coro::executor;
        auto [tx, rx] = rt::channel<int>();
        std::thread later([tx = std::move(tx)] {
            std::this_thread::sleep_for(20ms);
            tx.send(7);
        });
        rt::Recv value(rx);
        rt::Interval slow(ex, 10s);
        slow.reset();
        EXPECT_EQ(co_await rt::select(slow, value), 1u);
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
        EXPECT_TRUE(interval.poll()) << "first tick is due at once";
        EXPECT_FALSE(interval.poll());
        interval.reset();
        const auto start = std::chrono::steady_clock::now();
        co_await interval.tick();
        EXPECT_GE(std::chrono::steady_clock::now() - start, 35ms);
        std::this_thread::sleep_for(130ms); // miss three ticks
        int burst = 0;
        while (interval.poll()) ++burst;
        EXPECT_GE(burst, 3) << "missed ticks come one per wait";
        co_return Status{};
    }());
}

TEST(Task, YieldsSuccessErrorOrFault)
{
    run([]() -> asio::awaitable<Status> { co_return Status{}; }());
    TaskResult failed = run_task([]() -> asio::awaitable<Status> { co_return Error("channel closed"); }());
    ASSERT_EQ(failed.kind, TaskResult::Kind::Failed);
    EXPECT_EQ(failed.error->report(), "channel closed");
    testing::internal::CaptureStderr();
    TaskResult fault = run_task([]() -> asio::awaitable<Status> {
        throw std::runtime_error("mutex failed");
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
        auto [tx, rx] = rt::channel<int>();
        auto waiter = rt::spawn(ex, [](rt::Receiver<int> rx) -> asio::awaitable<Status> {
            co_await rx.recv();
            co_return Error("not cancelled");
        }(std::move(rx)));
        co_await rt::sleep_for(10ms);
        sleeper.cancel();
        waiter.cancel();
        EXPECT_EQ((co_await sleeper.join()).kind, TaskResult::Kind::Cancelled);
        EXPECT_EQ((co_await waiter.join()).kind, TaskResult::Kind::Cancelled);
        co_return Status{};
    }());
}

TEST(Task, ShutdownDestroysPendingTasksAndRunsTheirDestructors)
{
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
            rt::Interval tick(co_await asio::this_coro::executor, 1h);
            tick.reset();
            rt::Recv value(rx);
            co_await rt::select(value, tick);
            co_return Status{};
        }(destroyed, std::move(rx)));
        std::this_thread::sleep_for(20ms);
        EXPECT_EQ(destroyed, 0);
    }
    EXPECT_EQ(destroyed, 2);
}
