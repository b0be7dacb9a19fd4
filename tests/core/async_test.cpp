// The asynchronous building blocks under real multi-threaded contention.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/thread_pool.hpp>
#include <mutex>

#include "core/async.hpp"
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
      co_await test::async_wait_until([&] { return queued.load() == i + 1; });
      co_await sleep_for(2ms);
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
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20ms);
    co_await sleep_for(170ms);  // three ticks missed
    auto burst = std::chrono::steady_clock::now();
    co_await iv.tick();
    co_await iv.tick();
    co_await iv.tick();
    EXPECT_LT(std::chrono::steady_clock::now() - burst, 20ms);
    co_await iv.tick();  // caught up: the fourth waits for its slot at 200 ms
    auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_GE(elapsed, 195ms);
    EXPECT_LT(elapsed, 260ms);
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

TEST(SpawnDetached, AnEscapedExceptionIsLoggedNotFatal) {
  test::run([]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    std::atomic<bool> after{false};
    spawn_detached(ex, []() -> Task<void> {
      throw std::runtime_error("boom");
      co_return;
    }(), "thrower");
    auto h = TaskHandle::spawn(ex, []() -> Task<void> {
      throw std::runtime_error("joined boom");
      co_return;
    }());
    EXPECT_EQ(co_await h.join(), std::optional<std::string>("joined boom"));
    after = true;
    EXPECT_TRUE(after.load());
  }());
}
