// The outgoing queue of one tunnel connection: forwarding tasks hold sending ends, the producer
// writer the receiving end. Bounded (senders wait for room), first in first out, and closed for
// the receiver only once every sending end is gone and every message queued before has been taken
// (unlike asio's channel, whose close drops what is buffered).
#pragma once
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/async.hpp"

namespace orvelan::tunnel {

namespace detail {
struct QueueState {
  std::mutex m;
  std::size_t capacity = 0;
  std::deque<std::string> items;
  std::size_t senders = 0;
  bool receiver_gone = false;
  struct SendWaiter {
    std::uint64_t id;
    std::string item;
    std::move_only_function<void(bool)> resume;
  };
  std::deque<SendWaiter> send_waiters;
  std::uint64_t receive_waiter_id = 0;
  std::move_only_function<void(std::optional<std::string>)> receive_waiter;
  std::uint64_t next_id = 1;
};
}  // namespace detail

class QueueSender {
 public:
  explicit QueueSender(std::shared_ptr<detail::QueueState> s);
  QueueSender(const QueueSender& o);
  QueueSender(QueueSender&& o) noexcept = default;
  QueueSender& operator=(const QueueSender&) = delete;
  QueueSender& operator=(QueueSender&&) = delete;
  ~QueueSender();

  // Waits for room and hands the message over; false when the receiver is gone (before or while
  // waiting).
  Task<bool> send(std::string message);

 private:
  std::shared_ptr<detail::QueueState> s_;
};

class QueueReceiver {
 public:
  explicit QueueReceiver(std::shared_ptr<detail::QueueState> s) : s_(std::move(s)) {}
  QueueReceiver(QueueReceiver&&) noexcept = default;
  QueueReceiver& operator=(QueueReceiver&&) = delete;
  ~QueueReceiver();

  // The next message; nothing once every sender is gone and the queue is empty. One receiver
  // at a time; a cancelled wait loses nothing.
  Task<std::optional<std::string>> receive();

 private:
  std::shared_ptr<detail::QueueState> s_;
};

std::pair<QueueSender, QueueReceiver> make_outgoing_queue(std::size_t capacity);

}  // namespace orvelan::tunnel
