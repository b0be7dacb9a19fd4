// The outgoing queue: one mutex over the items and the waiters; every completion is posted to
// the waiter's own executor after the lock is released.
#include "tunnel/outgoing_queue.hpp"

#include <boost/asio/associated_cancellation_slot.hpp>

namespace orvelan::tunnel {

using detail::QueueState;

// Each sender handle adds itself to the count under the mutex. A receive that finds no items
// finishes with nothing only once this count is back to zero.
QueueSender::QueueSender(std::shared_ptr<QueueState> s) : s_(std::move(s)) {
  std::lock_guard lk(s_->m);
  ++s_->senders;
}

// A copy counts as one more sender, so the queue ends only after every copy is gone.
QueueSender::QueueSender(const QueueSender& o) : s_(o.s_) {
  std::lock_guard lk(s_->m);
  ++s_->senders;
}

QueueSender::~QueueSender() {
  // A handle without state does not count, so it has nothing to give back.
  if (!s_) return;
  std::move_only_function<void(std::optional<std::string>)> wake;
  {
    std::lock_guard lk(s_->m);
    // Only the last sender leaving wakes a waiting receiver, and only when no items are left.
    // Items still queued are received first; after that, receive sees zero senders and returns
    // nothing.
    if (--s_->senders == 0 && s_->items.empty() && s_->receive_waiter) wake = std::exchange(s_->receive_waiter, nullptr);
  }
  if (wake) wake(std::nullopt);
}

// Tried in order: the receiver gone gives false; a waiting receiver is handed the message
// directly; under capacity the message is stored. Otherwise the sender waits for a freed place, a
// cancellation or the receiver's end. For example, with capacity 2 and two stored items, a third
// send waits.
Task<bool> QueueSender::send(std::string message) {
  auto s = s_;
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(bool)>(
      [&s, &message](auto handler) {
        std::unique_lock lk(s->m);
        if (s->receiver_gone) {
          lk.unlock();
          orvelan::detail::post_completion(std::move(handler), false);
          return;
        }
        if (s->receive_waiter) {
          auto wake = std::exchange(s->receive_waiter, nullptr);
          lk.unlock();
          wake(std::optional<std::string>(std::move(message)));
          orvelan::detail::post_completion(std::move(handler), true);
          return;
        }
        if (s->items.size() < s->capacity) {
          s->items.push_back(std::move(message));
          lk.unlock();
          orvelan::detail::post_completion(std::move(handler), true);
          return;
        }
        // The id lets a cancellation find and remove only this sender's entry.
        std::uint64_t id = s->next_id++;
        auto slot = asio::get_associated_cancellation_slot(handler);
        if (slot.is_connected()) {
          // The weak pointer makes a cancellation after the state is gone do nothing. A waiter
          // that was already resumed is no longer listed, so its id matches nothing.
          slot.assign([w = std::weak_ptr<QueueState>(s), id](asio::cancellation_type) {
            auto st = w.lock();
            if (!st) return;
            std::unique_lock lk2(st->m);
            for (auto it = st->send_waiters.begin(); it != st->send_waiters.end(); ++it) {
              if (it->id != id) continue;
              auto resume = std::move(it->resume);
              st->send_waiters.erase(it);
              lk2.unlock();
              // A cancelled send reports false, and its message is dropped with the entry.
              resume(false);
              return;
            }
          });
        }
        s->send_waiters.push_back({id, std::move(message), orvelan::detail::make_resumer<bool>(std::move(handler))});
      },
      asio::use_awaitable);
}

// Dropping the receiver discards the stored items and resumes every waiting sender with false.
// Later sends fail at once through receiver_gone.
QueueReceiver::~QueueReceiver() {
  if (!s_) return;
  std::deque<QueueState::SendWaiter> waiters;
  {
    std::lock_guard lk(s_->m);
    s_->receiver_gone = true;
    s_->items.clear();
    waiters = std::move(s_->send_waiters);
    s_->send_waiters.clear();
  }
  for (auto& w : waiters) w.resume(false);
}

Task<std::optional<std::string>> QueueReceiver::receive() {
  auto s = s_;
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::optional<std::string>)>(
      [&s](auto handler) {
        std::unique_lock lk(s->m);
        if (!s->items.empty()) {
          std::string item = std::move(s->items.front());
          s->items.pop_front();
          std::move_only_function<void(bool)> resume;
          // Moving the first waiter's message in keeps the items in send order and holds the count
          // at capacity.
          if (!s->send_waiters.empty()) {
            // The first waiting sender's message takes the freed place.
            s->items.push_back(std::move(s->send_waiters.front().item));
            resume = std::move(s->send_waiters.front().resume);
            s->send_waiters.pop_front();
          }
          lk.unlock();
          if (resume) resume(true);
          orvelan::detail::post_completion(std::move(handler), std::optional<std::string>(std::move(item)));
          return;
        }
        // No items and no senders means the queue has ended, so the receive gets an empty
        // optional.
        if (s->senders == 0) {
          lk.unlock();
          orvelan::detail::post_completion(std::move(handler), std::optional<std::string>());
          return;
        }
        std::uint64_t id = s->next_id++;
        auto slot = asio::get_associated_cancellation_slot(handler);
        if (slot.is_connected()) {
          slot.assign([w = std::weak_ptr<QueueState>(s), id](asio::cancellation_type) {
            auto st = w.lock();
            if (!st) return;
            std::unique_lock lk2(st->m);
            // The id check leaves alone a newer receive that has already replaced this one.
            if (!st->receive_waiter || st->receive_waiter_id != id) return;
            auto wake = std::exchange(st->receive_waiter, nullptr);
            lk2.unlock();
            wake(std::nullopt);
          });
        }
        s->receive_waiter_id = id;
        s->receive_waiter = orvelan::detail::make_resumer<std::optional<std::string>>(std::move(handler));
      },
      asio::use_awaitable);
}

// The first sender is made before the receiver takes the state, so the count starts at one.
std::pair<QueueSender, QueueReceiver> make_outgoing_queue(std::size_t capacity) {
  auto s = std::make_shared<QueueState>();
  s->capacity = capacity;
  QueueSender tx(s);
  QueueReceiver rx(std::move(s));
  return {std::move(tx), std::move(rx)};
}

}  // namespace orvelan::tunnel
