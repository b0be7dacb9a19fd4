// Asynchronous building blocks of the agent's tasks: a first-come, first-served mutex, a
// latest-value signal, a bounded queue, a fixed-rate interval, sleeps, and the task group that
// owns the long-running tasks.
#pragma once
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <deque>
#include <functional>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvelan {

namespace asio = boost::asio;
template <typename T = void>
using Task = asio::awaitable<T>;

namespace detail {
// Completes a stored handler on its own executor, never inline.
template <typename Handler, typename... Args>
void post_completion(Handler&& h, Args&&... args) {
  auto ex = asio::get_associated_executor(h, asio::system_executor());
  asio::post(ex, [h = std::move(h), ... a = std::forward<Args>(args)]() mutable { std::move(h)(std::move(a)...); });
}
// Wraps a concrete completion handler into a type-erased resumer that completes it on its own
// executor when called.
template <typename... Args, typename Handler>
std::move_only_function<void(Args...)> make_resumer(Handler&& h) {
  return [h = std::move(h)](Args... args) mutable { post_completion(std::move(h), std::move(args)...); };
}
}  // namespace detail

// An asynchronous mutex: waiters are served strictly in the order they asked, and ownership is
// handed over to the next waiter on unlock (no barging).
class AsyncMutex {
 public:
  class Guard {
   public:
    Guard() = default;
    explicit Guard(AsyncMutex* m) : m_(m) {}
    Guard(Guard&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        unlock();
        m_ = std::exchange(o.m_, nullptr);
      }
      return *this;
    }
    ~Guard() { unlock(); }
    void unlock() {
      if (m_) std::exchange(m_, nullptr)->unlock();
    }
    bool owns_lock() const { return m_ != nullptr; }

   private:
    AsyncMutex* m_ = nullptr;
  };

  AsyncMutex() = default;
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  Task<Guard> lock();
  // Takes the lock only if it is free and nobody waits.
  std::optional<Guard> try_lock();
  // How many tasks wait for the lock now.
  std::size_t waiting() const;

 private:
  friend class Guard;
  void unlock();

  mutable std::mutex m_;
  bool locked_ = false;
  std::deque<std::move_only_function<void()>> waiters_;
};

// A value behind an AsyncMutex, as shared between tasks.
template <typename T>
class Shared {
 public:
  explicit Shared(T v = T{}) : value_(std::move(v)) {}
  class Locked {
   public:
    Locked(AsyncMutex::Guard g, T* v) : guard_(std::move(g)), v_(v) {}
    T& operator*() { return *v_; }
    T* operator->() { return v_; }

   private:
    AsyncMutex::Guard guard_;
    T* v_;
  };
  Task<Locked> lock() {
    auto g = co_await mutex_.lock();
    co_return Locked(std::move(g), &value_);
  }

 private:
  AsyncMutex mutex_;
  T value_;
};

// Latest-value signal. The sender publishes; each receiver reads the current value, or awaits the
// next change it has not seen yet. changed() yields false once the sender is gone.
template <typename T>
class Watch {
  struct State {
    std::mutex m;
    T value;
    std::uint64_t version = 0;
    bool sender_alive = true;
    struct Waiter {
      std::uint64_t id;
      std::move_only_function<void(bool)> handler;
    };
    std::deque<Waiter> waiters;
    std::uint64_t next_id = 0;

    void wake_all(std::unique_lock<std::mutex>& lk, bool result) {
      auto ws = std::move(waiters);
      waiters.clear();
      lk.unlock();
      for (auto& w : ws) w.handler(result);
    }
  };

 public:
  class Receiver {
   public:
    Receiver() = default;
    explicit Receiver(std::shared_ptr<State> s) : s_(std::move(s)) {
      std::lock_guard lk(s_->m);
      seen_ = s_->version;
    }
    // The current value; marks it seen.
    T borrow() {
      std::lock_guard lk(s_->m);
      seen_ = s_->version;
      return s_->value;
    }
    // The current value without marking it seen.
    T peek() const {
      std::lock_guard lk(s_->m);
      return s_->value;
    }
    bool has_changed() const {
      std::lock_guard lk(s_->m);
      return s_->version != seen_;
    }
    // Completes with true when a value newer than the last one seen is there (at once if it
    // already is), false when the sender is gone or the wait is cancelled (for example by losing
    // an `||` race of asio's awaitable operators).
    Task<bool> changed() {
      bool fresh = co_await wait_raw(asio::use_awaitable);
      if (fresh) {
        std::lock_guard lk(s_->m);
        seen_ = s_->version;
      }
      co_return fresh;
    }
    // Waits until the value satisfies `pred` (checked at once first) and returns it; nothing when
    // the sender is gone first.
    template <typename Pred>
    Task<std::optional<T>> wait_for(Pred pred) {
      for (;;) {
        T v = borrow();
        if (pred(v)) co_return v;
        if (!co_await changed()) co_return std::nullopt;
      }
    }

   private:
    template <typename Token>
    auto wait_raw(Token&& token) {
      return asio::async_initiate<Token, void(bool)>(
          [this](auto handler) {
            std::unique_lock lk(s_->m);
            if (s_->version != seen_ || !s_->sender_alive) {
              bool fresh = s_->version != seen_;
              lk.unlock();
              detail::post_completion(std::move(handler), fresh);
              return;
            }
            auto slot = asio::get_associated_cancellation_slot(handler);
            std::uint64_t id = s_->next_id++;
            if (slot.is_connected()) {
              slot.assign([s = s_, id](asio::cancellation_type) {
                std::unique_lock lk2(s->m);
                for (auto it = s->waiters.begin(); it != s->waiters.end(); ++it) {
                  if (it->id == id) {
                    auto h = std::move(it->handler);
                    s->waiters.erase(it);
                    lk2.unlock();
                    h(false);
                    return;
                  }
                }
              });
            }
            s_->waiters.push_back({id, detail::make_resumer<bool>(std::move(handler))});
          },
          token);
    }

    std::shared_ptr<State> s_;
    std::uint64_t seen_ = 0;
  };

  class Sender {
   public:
    Sender(const Sender&) = delete;
    Sender& operator=(const Sender&) = delete;
    Sender(Sender&& o) noexcept = default;
    Sender& operator=(Sender&&) noexcept = default;
    ~Sender() {
      if (!s_) return;
      std::unique_lock lk(s_->m);
      s_->sender_alive = false;
      s_->wake_all(lk, false);
    }
    // Publishes a new value and wakes every waiting receiver.
    void send(T v) {
      std::unique_lock lk(s_->m);
      s_->value = std::move(v);
      ++s_->version;
      s_->wake_all(lk, true);
    }
    // Publishes only when the value differs from the current one.
    bool send_if_changed(T v) {
      std::unique_lock lk(s_->m);
      if (s_->value == v) return false;
      s_->value = std::move(v);
      ++s_->version;
      s_->wake_all(lk, true);
      return true;
    }
    T current() const {
      std::lock_guard lk(s_->m);
      return s_->value;
    }
    Receiver subscribe() const { return Receiver(s_); }

   private:
    friend class Watch;
    explicit Sender(std::shared_ptr<State> s) : s_(std::move(s)) {}
    std::shared_ptr<State> s_;
  };

  static std::pair<Sender, Receiver> channel(T initial) {
    auto s = std::make_shared<State>();
    s->value = std::move(initial);
    Sender tx(s);
    Receiver rx(s);
    return {std::move(tx), std::move(rx)};
  }
};

// A bounded multi-producer queue on asio's concurrent channel: send() waits while it is full.
template <typename T>
class BoundedQueue {
 public:
  BoundedQueue(asio::any_io_executor ex, std::size_t capacity) : ch_(ex, capacity) {}
  // False once the queue is closed.
  Task<bool> send(T v) {
    auto [ec] = co_await ch_.async_send(boost::system::error_code{}, std::move(v),
                                        asio::as_tuple(asio::use_awaitable));
    co_return !ec;
  }
  bool try_send(T v) { return ch_.try_send(boost::system::error_code{}, std::move(v)); }
  // Nothing once the queue is closed and drained.
  Task<std::optional<T>> receive() {
    auto [ec, v] = co_await ch_.async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return std::nullopt;
    co_return std::optional<T>(std::move(v));
  }
  void close() { ch_.close(); }

 private:
  asio::experimental::concurrent_channel<void(boost::system::error_code, T)> ch_;
};

// A fixed-rate interval: the first tick is immediate; ticks missed while the owner was busy
// fire at once, one after the other, until it has caught up.
class Interval {
 public:
  Interval(asio::any_io_executor ex, std::chrono::steady_clock::duration period)
      : timer_(ex), period_(period), next_(std::chrono::steady_clock::now()) {}
  Task<void> tick();
  std::chrono::steady_clock::duration period() const { return period_; }

 private:
  asio::steady_timer timer_;
  std::chrono::steady_clock::duration period_;
  std::chrono::steady_clock::time_point next_;
};

Task<void> sleep_for(std::chrono::steady_clock::duration d);

// Whether `e` is the cancellation of the task it ends (what an awaited operation throws once the
// task has been cancelled). Handlers that catch everything let it pass on.
bool is_cancellation(const std::exception& e);

// The agent's long-running tasks, owned by start-up and stopped together. Each task runs on a
// strand of its own, so that its cancellation is delivered on the thread that runs it; what the
// task starts on its own executor shares that strand.
class TaskGroup {
 public:
  explicit TaskGroup(asio::any_io_executor ex);
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  ~TaskGroup();

  // Starts `task`; an exception that escapes it (other than its cancellation) is logged under
  // `target` with the task's name. Once stop() has begun, nothing new starts.
  void spawn(Task<void> task, std::string name, std::string_view target = "quelton");
  // Cancels every task and waits until all have ended, or `bound` has passed; the names of the
  // tasks still running then.
  Task<std::vector<std::string>> stop(std::chrono::steady_clock::duration bound);
  std::size_t size() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// A joinable task handle: the task runs detached, and join() waits for its end and tells whether
// it ended by an exception (its text) or normally.
class TaskHandle {
 public:
  TaskHandle() = default;
  static TaskHandle spawn(asio::any_io_executor ex, Task<void> task);
  // Nothing when the task ended normally; the exception text otherwise.
  Task<std::optional<std::string>> join();
  bool finished() const;
  bool valid() const { return state_ != nullptr; }

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace orvelan

namespace orvelan {

// A value that several tasks may write and any task may read at once or await: the shared
// values of the agent (connection mode, program-logs freshness) are of this kind. Reading never
// waits behind a writer or a long-running holder.
template <typename T>
class WatchCell {
 public:
  explicit WatchCell(T initial) {
    auto [tx, rx] = Watch<T>::channel(std::move(initial));
    tx_.emplace(std::move(tx));
    rx_ = std::move(rx);
  }
  void set(T v) { tx_->send(std::move(v)); }
  // Publishes only a different value (waiters are not woken for a rewrite of the same value).
  bool set_if_changed(T v) { return tx_->send_if_changed(std::move(v)); }
  T get() const { return rx_.peek(); }
  typename Watch<T>::Receiver subscribe() const { return tx_->subscribe(); }

 private:
  std::optional<typename Watch<T>::Sender> tx_;
  typename Watch<T>::Receiver rx_;
};

}  // namespace orvelan
