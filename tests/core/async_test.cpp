// The asynchronous building blocks under real multi-threaded contention.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <thread>
#include <vector>
#include <mutex>

#include "core/async.hpp"
#include "core/blocking.hpp"
#include "support/log_capture.hpp"
#include "support/test_util.hpp"

using namespace orvelan;
using namespace std::chrono_literals;

TEST(AsyncMutex, ServesWaitersInArrivalOrder) {
  test::run([]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    AsyncMutex m;
    std::mutex order_m;
    std::vector<int> order;
    auto first = co_await m.lock();
    std::atomic<int> queued{0};
    std::vector<TaskHandle> tasks;
    for (int i = 0; i < 20; ++i) {
      // Each waiter is queued before the next one starts.
      // Coroutine lambdas take what they need as parameters: captures would dangle.
      tasks.push_back(TaskHandle::spawn(ex, [](int i, AsyncMutex& m, std::mutex& om, std::vector<int>& order,
                                               std::atomic<int>& queued) -> Task<void> {
        queued++;
        auto g = co_await m.lock();
        std::lock_guard lk(om);
        order.push_back(i);
      }(i, m, order_m, order, queued)));
      co_await test::async_wait_until([&] { return queued.load() == i + 1 && m.waiting() == std::size_t(i + 1); });
    }
    first.unlock();
    for (auto& t : tasks) co_await t.join();
    std::vector<int> expected(20);
    for (int i = 0; i < 20; ++i) expected[i] = i;
    EXPECT_EQ(order, expected);
  }());
}

TEST(AsyncMutex, ExcludesUnderContention) {
  test::run([]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    AsyncMutex m;
    int inside = 0, max_inside = 0, total = 0;
    std::vector<TaskHandle> tasks;
    for (int i = 0; i < 8; ++i) {
      tasks.push_back(TaskHandle::spawn(ex, [](AsyncMutex& m, int& inside, int& max_inside, int& total) -> Task<void> {
        for (int k = 0; k < 200; ++k) {
          auto g = co_await m.lock();
          max_inside = std::max(max_inside, ++inside);
          ++total;
          --inside;
        }
      }(m, inside, max_inside, total)));
    }
    for (auto& t : tasks) co_await t.join();
    EXPECT_EQ(max_inside, 1);
    EXPECT_EQ(total, 1600);
  }(), 30s, 4);
}

TEST(Watch, EveryWaiterSeesTheChangeAndTheSendersEnd) {
  test::run([]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto [tx, rx] = Watch<int>::channel(0);
    auto sender = std::make_unique<Watch<int>::Sender>(std::move(tx));
    std::atomic<int> woke{0};
    std::vector<TaskHandle> waiters;
    for (int i = 0; i < 5; ++i) {
      auto r = sender->subscribe();
      waiters.push_back(TaskHandle::spawn(ex, [](Watch<int>::Receiver r, std::atomic<int>& woke) -> Task<void> {
        EXPECT_TRUE(co_await r.changed());
        EXPECT_EQ(r.borrow(), 42);
        woke++;
        EXPECT_FALSE(co_await r.changed());  // sender dropped
      }(r, woke)));
    }
    co_await sleep_for(20ms);
    sender->send(42);
    co_await test::async_wait_until([&] { return woke.load() == 5; });
    sender.reset();
    for (auto& w : waiters) EXPECT_FALSE((co_await w.join()).has_value());
    EXPECT_EQ(woke.load(), 5);
  }());
}

TEST(Watch, ChangedReturnsAtOnceForAnUnseenValueAndCancelsCleanly) {
  test::run([]() -> Task<void> {
    using namespace asio::experimental::awaitable_operators;
    auto [tx, rx] = Watch<int>::channel(1);
    tx.send(2);
    EXPECT_TRUE(co_await rx.changed());
    EXPECT_EQ(rx.borrow(), 2);
    // Losing a race against a timer cancels the wait without completing it twice.
    auto r = co_await (rx.changed() || sleep_for(10ms));
    EXPECT_EQ(r.index(), 1u);
    tx.send(3);
    EXPECT_TRUE(co_await rx.changed());
    auto v = co_await rx.wait_for([](int x) { return x == 3; });
    EXPECT_EQ(v, 3);
  }());
}

TEST(Interval, FirstTickIsImmediateAndMissedTicksCatchUp) {
  test::run([]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    Interval iv(ex, 50ms);
    auto start = std::chrono::steady_clock::now();
    co_await iv.tick();
    // Upper bounds leave room for a loaded machine; each still tells a wait from no wait.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 45ms);
    co_await sleep_for(170ms);  // three ticks missed
    auto burst = std::chrono::steady_clock::now();
    co_await iv.tick();
    co_await iv.tick();
    co_await iv.tick();
    EXPECT_LT(std::chrono::steady_clock::now() - burst, 45ms);
    co_await iv.tick();  // caught up: the fourth waits for its slot at 200 ms
    auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_GE(elapsed, 195ms);
    EXPECT_LT(elapsed, 400ms);
  }());
}

TEST(BoundedQueue, BlocksWhenFullAndDrainsAfterClose) {
  test::run([]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    BoundedQueue<int> q(ex, 2);
    EXPECT_TRUE(q.try_send(1));
    EXPECT_TRUE(q.try_send(2));
    EXPECT_FALSE(q.try_send(3));
    std::atomic<bool> sent{false};
    auto producer = TaskHandle::spawn(ex, [](BoundedQueue<int>& q, std::atomic<bool>& sent) -> Task<void> {
      co_await q.send(3);
      sent = true;
    }(q, sent));
    co_await sleep_for(20ms);
    EXPECT_FALSE(sent.load());
    EXPECT_EQ(co_await q.receive(), 1);
    co_await producer.join();
    EXPECT_TRUE(sent.load());
    EXPECT_EQ(co_await q.receive(), 2);
    EXPECT_EQ(co_await q.receive(), 3);
    q.close();
    EXPECT_FALSE((co_await q.receive()).has_value());
  }());
}

TEST(TaskHandle, JoinTellsAnExceptionFromANormalEnd) {
  test::run([]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto h = TaskHandle::spawn(ex, []() -> Task<void> {
      throw std::runtime_error("joined boom");
      co_return;
    }());
    EXPECT_EQ(co_await h.join(), std::optional<std::string>("joined boom"));
    auto ok = TaskHandle::spawn(ex, []() -> Task<void> { co_return; }());
    EXPECT_EQ(co_await ok.join(), std::nullopt);
  }());
}

TEST(TaskGroup, StopCancelsEveryKindOfWaitAndLogsOnlyRealFailures) {
  test::LogCapture logs;
  asio::thread_pool pool(2);
  TaskGroup group(pool.get_executor());
  std::atomic<int> ended{0};
  auto [tx, rx] = Watch<int>::channel(0);
  BoundedQueue<int> queue(pool.get_executor(), 1);
  // A timer, a change signal, a queue, a task that starts a child of its own, and one that throws.
  group.spawn([](std::atomic<int>& n) -> Task<void> {
    struct Count { std::atomic<int>& n; ~Count() { ++n; } } c{n};
    co_await sleep_for(std::chrono::hours(1));
  }(ended), "sleeper");
  group.spawn([](std::atomic<int>& n, Watch<int>::Receiver r) -> Task<void> {
    struct Count { std::atomic<int>& n; ~Count() { ++n; } } c{n};
    while (co_await r.changed()) {
    }
  }(ended, rx), "watcher");
  group.spawn([](std::atomic<int>& n, BoundedQueue<int>& q) -> Task<void> {
    struct Count { std::atomic<int>& n; ~Count() { ++n; } } c{n};
    for (;;) co_await q.receive();
  }(ended, queue), "reader");
  group.spawn([](std::atomic<int>& n) -> Task<void> {
    struct Count { std::atomic<int>& n; ~Count() { ++n; } } c{n};
    throw std::runtime_error("boom");
    co_return;
  }(ended), "thrower");
  ASSERT_TRUE(test::wait_until([&] { return ended == 1 && group.size() == 3; }));
  EXPECT_EQ(logs.count_records("ERROR: Task thrower ended with an unexpected error: boom"), 1u);

  auto left = asio::co_spawn(pool, group.stop(5s), asio::use_future).get();
  EXPECT_TRUE(left.empty());
  EXPECT_EQ(ended, 4);
  EXPECT_EQ(group.size(), 0u);
  // Cancellation is how tasks end, not a failure; nothing starts once stopped.
  EXPECT_EQ(logs.text().find("sleeper"), std::string::npos) << logs.text();
  group.spawn([](std::atomic<int>& n) -> Task<void> {
    ++n;
    co_return;
  }(ended), "late");
  EXPECT_EQ(group.size(), 0u);
  pool.join();
  EXPECT_EQ(ended, 4);
}

TEST(TaskGroup, StopNamesTheTasksThatOutlastTheBound) {
  asio::thread_pool pool(2);
  TaskGroup group(pool.get_executor());
  std::atomic<bool> release{false};
  // Blocks its strand without awaiting anything cancellable.
  group.spawn([](std::atomic<bool>& r) -> Task<void> {
    while (!r) std::this_thread::sleep_for(1ms);
    co_return;
  }(release), "stubborn");
  auto left = asio::co_spawn(pool, group.stop(100ms), asio::use_future).get();
  EXPECT_EQ(left, std::vector<std::string>{"stubborn"});
  release = true;
  EXPECT_TRUE(test::wait_until([&] { return group.size() == 0; }));
  pool.join();
}

// A task stopped while its blocking work waits for a free pool thread, or runs, is not torn away
// from it: the work runs to its end, the task ends right after, and nothing else is disturbed.
TEST(Blocking, AStoppedTaskWaitsForItsWorkAndEndsAfterIt) {
  std::atomic<bool> release{false};
  std::atomic<int> busy{0};
  // Both pool threads held, so that the next work waits to start.
  // Named: the work a blocking::run is given must outlive the awaitable, which is not awaited in
  // the expression that makes it here.
  auto hold = [&] {
    ++busy;
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  };
  std::vector<std::future<void>> holders;
  for (int i = 0; i < 2; ++i) {
    holders.push_back(asio::co_spawn(blocking::pool(), blocking::run(hold), asio::use_future));
  }
  ASSERT_TRUE(test::wait_until([&] { return busy.load() == 2; }));

  std::atomic<bool> work_done{false};
  std::atomic<bool> saw_work_done_at_end{false};
  asio::thread_pool runner(2);
  TaskGroup group(runner.get_executor());
  group.spawn(
      [](std::atomic<bool>& work_done, std::atomic<bool>& seen) -> Task<void> {
        int local = 0;
        co_await blocking::run([&] {
          local = 42;  // the caller's frame is still there
          work_done = true;
        });
        seen = work_done.load() && local == 42;
        co_await sleep_for(std::chrono::hours(1));
      }(work_done, saw_work_done_at_end),
      "saver");
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  auto stopping = asio::co_spawn(runner, group.stop(std::chrono::seconds(10)), asio::use_future);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(work_done.load());
  release = true;
  for (auto& h : holders) h.get();
  EXPECT_TRUE(stopping.get().empty());
  EXPECT_TRUE(work_done.load());
  EXPECT_TRUE(saw_work_done_at_end.load());
  runner.join();
}
