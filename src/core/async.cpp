// AsyncMutex, Interval, detached tasks and task handles.
#include "core/async.hpp"

#include <boost/asio/detached.hpp>

#include "core/log.hpp"

namespace orvelan {

Task<AsyncMutex::Guard> AsyncMutex::lock() {
  {
    std::lock_guard lk(m_);
    if (!locked_ && waiters_.empty()) {
      locked_ = true;
      co_return Guard(this);
    }
  }
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
      [this](auto handler) {
        std::unique_lock lk(m_);
        if (!locked_) {
          // Released between the check above and here.
          locked_ = true;
          lk.unlock();
          detail::post_completion(std::move(handler));
          return;
        }
        waiters_.push_back(detail::make_resumer<>(std::move(handler)));
      },
      asio::use_awaitable);
  // Ownership was handed over by unlock(): locked_ is still true.
  co_return Guard(this);
}

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
  std::lock_guard lk(m_);
  if (locked_ || !waiters_.empty()) return std::nullopt;
  locked_ = true;
  return Guard(this);
}

void AsyncMutex::unlock() {
  std::unique_lock lk(m_);
  if (waiters_.empty()) {
    locked_ = false;
    return;
  }
  auto next = std::move(waiters_.front());
  waiters_.pop_front();
  lk.unlock();
  next();
}

Task<void> Interval::tick() {
  auto now = std::chrono::steady_clock::now();
  if (now < next_) {
    timer_.expires_at(next_);
    co_await timer_.async_wait(asio::use_awaitable);
  }
  next_ += period_;
}

Task<void> sleep_for(std::chrono::steady_clock::duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

void spawn_detached(asio::any_io_executor ex, Task<void> task, std::string name, std::string_view target) {
  asio::co_spawn(ex, std::move(task), [name = std::move(name), target = std::string(target)](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      log::error(target, "Task {} ended with an unexpected error: {}", name, ex.what());
    } catch (...) {
      log::error(target, "Task {} ended with an unexpected error", name);
    }
  });
}

struct TaskHandle::State {
  std::mutex m;
  bool done = false;
  std::optional<std::string> failure;
  std::unique_ptr<Watch<bool>::Sender> done_tx;
  Watch<bool>::Receiver done_rx;
};

TaskHandle TaskHandle::spawn(asio::any_io_executor ex, Task<void> task) {
  TaskHandle h;
  h.state_ = std::make_shared<State>();
  auto [tx, rx] = Watch<bool>::channel(false);
  h.state_->done_tx = std::make_unique<Watch<bool>::Sender>(std::move(tx));
  h.state_->done_rx = std::move(rx);
  asio::co_spawn(ex, std::move(task), [s = h.state_](std::exception_ptr e) {
    std::optional<std::string> failure;
    if (e) {
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        failure = ex.what();
      } catch (...) {
        failure = "unknown error";
      }
    }
    std::lock_guard lk(s->m);
    s->done = true;
    s->failure = std::move(failure);
    s->done_tx->send(true);
  });
  return h;
}

Task<std::optional<std::string>> TaskHandle::join() {
  auto s = state_;
  auto rx = s->done_rx;
  co_await rx.wait_for([](bool done) { return done; });
  std::lock_guard lk(s->m);
  co_return s->failure;
}

bool TaskHandle::finished() const {
  std::lock_guard lk(state_->m);
  return state_->done;
}

}  // namespace orvelan
