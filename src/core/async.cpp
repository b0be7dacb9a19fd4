// AsyncMutex, Interval, the task group and task handles.
#include "core/async.hpp"
#include "core/exception_text.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/multiple_exceptions.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <map>

#include "core/log.hpp"

namespace orvelan {

// Recurses through multiple_exceptions: a group whose first exception is operation_aborted counts
// as cancellation, and a first exception that is not a std::exception does not.
bool is_cancellation(const std::exception& e) {
  if (const auto* se = dynamic_cast<const boost::system::system_error*>(&e)) {
    return se->code() == asio::error::operation_aborted;
  }
  // A group of waits run side by side (a child's exit and its two pipes) that one stop cancels
  // all at once reports them together; the first tells what happened.
  if (const auto* many = dynamic_cast<const asio::multiple_exceptions*>(&e)) {
    try {
      std::rethrow_exception(many->first_exception());
    } catch (const std::exception& first) {
      return is_cancellation(first);
    } catch (...) {
      return false;
    }
  }
  return false;
}

namespace {
// A null pointer means the task ended normally, and cancellations are dropped silently, so only
// real failures are logged.
void log_escaped(std::exception_ptr e, std::string_view name, std::string_view target) {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    if (is_cancellation(ex)) return;
    log::error(target, "Task {} ended with an unexpected error: {}", name, ex.what());
  } catch (...) {
    log::error(target, "Task {} ended with an unexpected error", name);
  }
}
}  // namespace

// Fast path: a free lock with no queue is taken at once under the plain mutex; otherwise the
// coroutine suspends and joins the queue.
Task<AsyncMutex::Guard> AsyncMutex::lock() {
  {
    std::lock_guard lk(m_);
    if (!locked_ && waiters_.empty()) {
      locked_ = true;
      co_return Guard(this);
    }
  }
  // The initiation locks m_ again because the holder may have unlocked after the block above let
  // go of m_, and it must not queue itself behind a lock that is already free.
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
        // The waiter is stored as a resumer that posts to its own executor, so the thread calling
        // unlock never runs the waiter's continuation inline.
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

std::size_t AsyncMutex::waiting() const {
  std::lock_guard lk(m_);
  return waiters_.size();
}

// Hand-off: with a waiter queued, locked_ stays true and ownership passes straight to it, and m_
// is released before next() runs so that the resumer is never called while m_ is held.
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

// next_ advances by one period per call, whatever the time now is. Example: with a 10 s period
// made at t=0, the first tick returns at once; if the owner is then busy until t=35, ticks for 10,
// 20 and 30 return at once, and the next one waits until 40.
Task<void> Interval::tick() {
  auto now = std::chrono::steady_clock::now();
  if (now < next_) {
    timer_.expires_at(next_);
    co_await timer_.async_wait(asio::use_awaitable);
  }
  next_ += period_;
}

// The timer runs on the caller's executor; cancelling the caller ends the wait with
// operation_aborted, which is_cancellation recognises.
Task<void> sleep_for(std::chrono::steady_clock::duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// Shared by the group and by every completion handler, so it outlives the TaskGroup while tasks
// still run.
struct TaskGroup::State {
  struct Entry {
    std::string name;
    asio::strand<asio::any_io_executor> strand;
    std::shared_ptr<asio::cancellation_signal> cancel;
  };
  explicit State(asio::any_io_executor e) : ex(std::move(e)) {
    // The count starts at 0, and every spawn and every completion publishes running.size(), which
    // is what stop() waits on.
    auto [tx, rx] = Watch<std::size_t>::channel(0);
    count_tx.emplace(std::move(tx));
    count_rx = std::move(rx);
  }
  asio::any_io_executor ex;
  mutable std::mutex m;
  std::map<std::uint64_t, Entry> running;
  std::uint64_t next_id = 0;
  bool stopping = false;
  std::optional<Watch<std::size_t>::Sender> count_tx;
  Watch<std::size_t>::Receiver count_rx;
};

TaskGroup::TaskGroup(asio::any_io_executor ex) : state_(std::make_shared<State>(std::move(ex))) {}

TaskGroup::~TaskGroup() {
  // Tasks still running keep the state alive; they can no longer be stopped through the group.
  std::lock_guard lk(state_->m);
  state_->stopping = true;
}

void TaskGroup::spawn(Task<void> task, std::string name, std::string_view target) {
  auto st = state_;
  auto strand = asio::make_strand(st->ex);
  auto cancel = std::make_shared<asio::cancellation_signal>();
  std::uint64_t id;
  {
    std::lock_guard lk(st->m);
    // After stop() or destruction, the task is dropped without ever being started.
    if (st->stopping) return;
    // Entries are keyed by a counter rather than by name, so each handler erases only its own
    // entry even when names repeat.
    id = st->next_id++;
    st->running.emplace(id, State::Entry{name, strand, cancel});
    st->count_tx->send(st->running.size());
  }
  // The handler keeps the signal alive until the task has fully completed.
  asio::co_spawn(strand, std::move(task),
                 asio::bind_cancellation_slot(
                     cancel->slot(), [st, id, cancel, name = std::move(name), target = std::string(target)](std::exception_ptr e) {
                       // The escape is logged before the entry is removed, so a task counted as
                       // finished has already reported its failure.
                       log_escaped(e, name, target);
                       std::lock_guard lk(st->m);
                       st->running.erase(id);
                       st->count_tx->send(st->running.size());
                     }));
}

namespace {
// Until no task of the group runs any more, or `bound` has passed.
Task<void> wait_for_none(Watch<std::size_t>::Receiver rx, std::chrono::steady_clock::duration bound) {
  using namespace asio::experimental::awaitable_operators;
  co_await (rx.wait_for([](std::size_t n) { return n == 0; }) || sleep_for(bound));
}
}  // namespace

Task<std::vector<std::string>> TaskGroup::stop(std::chrono::steady_clock::duration bound) {
  auto st = state_;
  {
    std::lock_guard lk(st->m);
    st->stopping = true;
    for (auto& [id, e] : st->running) {
      // The terminal cancellation is posted to each task's own strand rather than emitted here,
      // because a cancellation_signal must be emitted on the thread that runs the task.
      asio::post(e.strand, [cancel = e.cancel] { cancel->emit(asio::cancellation_type::terminal); });
    }
  }
  // The race runs on a strand of its own, so that stop can be awaited from any executor (an
  // awaitable group is not safe on a bare multi-threaded one).
  auto race = wait_for_none(st->count_rx, bound);
  co_await asio::co_spawn(asio::make_strand(co_await asio::this_coro::executor), std::move(race), asio::use_awaitable);
  // The names still in running when the race ends; empty when every task finished before `bound`
  // passed.
  std::vector<std::string> left;
  std::lock_guard lk(st->m);
  for (auto& [id, e] : st->running) left.push_back(e.name);
  co_return left;
}

std::size_t TaskGroup::size() const {
  std::lock_guard lk(state_->m);
  return state_->running.size();
}

struct TaskHandle::State {
  std::mutex m;
  bool done = false;
  std::optional<std::string> failure;
  std::unique_ptr<Watch<bool>::Sender> done_tx;
  Watch<bool>::Receiver done_rx;
};

// Both the handle and the completion handler hold the state, so copies of the handle and the
// detached task can each outlive the other.
TaskHandle TaskHandle::spawn(asio::any_io_executor ex, Task<void> task) {
  TaskHandle h;
  h.state_ = std::make_shared<State>();
  auto [tx, rx] = Watch<bool>::channel(false);
  h.state_->done_tx = std::make_unique<Watch<bool>::Sender>(std::move(tx));
  h.state_->done_rx = std::move(rx);
  asio::co_spawn(ex, std::move(task), [s = h.state_](std::exception_ptr e) {
    // The exception text is worked out before locking, so the lock is held only for the stores.
    std::optional<std::string> failure = exception_text(e);
    std::lock_guard lk(s->m);
    s->done = true;
    s->failure = std::move(failure);
    s->done_tx->send(true);
  });
  return h;
}

Task<std::optional<std::string>> TaskHandle::join() {
  auto s = state_;
  // The receiver is copied so that each join tracks its own seen version; several joins may wait
  // at once, and a join after the end returns at once.
  auto rx = s->done_rx;
  co_await rx.wait_for([](bool done) { return done; });
  std::lock_guard lk(s->m);
  co_return s->failure;
}

// A check that never waits; it becomes true in the same locked step that stores the failure.
bool TaskHandle::finished() const {
  std::lock_guard lk(state_->m);
  return state_->done;
}

}  // namespace orvelan
