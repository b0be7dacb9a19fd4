// The program-logs task and its tailing tasks. Each pass over a program's log has three parts
// awaited together: a reader that only reads the engine's stream (a read is never cut short by a
// timer, so no frame is lost), a ticker that marks when the open batch is due, and the batcher,
// which takes both from one queue. The stored position moves only once a batch has reached the
// channel; a batch that does not get there ends the pass, and the next one starts again from the
// stored position, so that every line arrives at least once and in order.
#include "program_logs/program_logs.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/json/serialize.hpp>

#include <charconv>
#include <exception>
#include <utility>
#include <variant>

#include "core/log.hpp"
#include "core/rfc3339.hpp"
#include "core/utf8.hpp"
#include "deploy/docker_manager.hpp"
#include "logs/log_payload.hpp"
#include "logs/log_positions.hpp"

namespace orvelan::program_logs {
namespace {

using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;
// When the open batch is due, and which batch that is.
struct Due {
  Clock::time_point at;
  std::uint64_t batch = 0;
  friend bool operator==(const Due&, const Due&) = default;
};
using Deadline = std::optional<Due>;

constexpr std::int64_t kBacktrackSeconds = 60;

// What the reader and the ticker hand to the batcher. The reader hands over the lines of one read
// of the stream together: one hand-over per read, not per line.
struct StreamItem {
  enum class Kind { Lines, End, Error, Tick };
  Kind kind = Kind::Lines;
  std::vector<std::string> lines;  // Lines
  std::string text;                // Error
  Clock::time_point read_at{};
  std::uint64_t batch = 0;  // Tick: the batch whose deadline passed
};
using ItemQueue = BoundedQueue<StreamItem>;

Task<bool> cancelled() {
  co_return (co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none;
}

// Runs `task` to its end even when the awaiting task is cancelled meanwhile: a position file
// read or write under way is never abandoned half-way (the blocking pool it runs on must not see
// the cancellation either).
template <typename T>
Task<T> shielded(Task<T> task) {
  co_return co_await asio::co_spawn(co_await asio::this_coro::executor, std::move(task),
                                    asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
}

// Waits until cancelled (a part that has done its work must not end the parts awaited with it).
Task<void> park() {
  asio::steady_timer timer(co_await asio::this_coro::executor, Clock::time_point::max());
  co_await timer.async_wait(asio::use_awaitable);
}

// The stored position as whole microseconds; nothing when it is not an integer.
std::optional<std::int64_t> parse_position(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return v;
}

// Whether the moment `t` lies strictly after the position `micros`.
bool strictly_after(std::int64_t micros, const time::Instant& t) {
  std::int64_t secs = micros / 1000000;
  std::int64_t rem = micros % 1000000;
  if (rem < 0) {
    rem += 1000000;
    secs -= 1;
  }
  if (secs != t.seconds) return secs < t.seconds;
  return rem * 1000 < static_cast<std::int64_t>(t.nanos);
}

Task<void> read_stream(deploy::LogStream& stream, ItemQueue& queue) {
  for (;;) {
    auto next = co_await stream.next();
    // Read in place (no coroutine of its own): this runs once per line.
    if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) co_return;
    // Items are built before they are awaited: GCC 12 destroys a braced temporary inside a
    // co_await expression twice.
    StreamItem item;
    item.read_at = Clock::now();
    if (!next) {
      item.kind = StreamItem::Kind::Error;
      item.text = next.error().to_string();
      co_await queue.send(std::move(item));
      break;
    }
    if (!*next) {
      item.kind = StreamItem::Kind::End;
      co_await queue.send(std::move(item));
      break;
    }
    auto take = [&item](const deploy::LogFrame& frame) {
      if (frame.kind == deploy::LogStreamKind::Stdout || frame.kind == deploy::LogStreamKind::Stderr) {
        item.lines.push_back(utf8::to_lossy(frame.bytes));
      }
    };
    take(**next);
    while (auto more = stream.next_buffered()) take(*more);
    if (item.lines.empty()) continue;
    if (!co_await queue.send(std::move(item))) break;
  }
  co_await park();
}

// Puts a tick into the queue when the open batch's deadline passes. Without an open batch it
// waits for one, with no timer running.
Task<void> tick(Watch<Deadline>::Receiver deadline, ItemQueue& queue) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    Deadline due = deadline.borrow();
    if (due) {
      timer.expires_at(due->at);
      auto woke = co_await (timer.async_wait(asio::use_awaitable) || deadline.changed());
      if (woke.index() == 1) {
        if (co_await cancelled()) co_return;
        continue;  // a new deadline (or none)
      }
      StreamItem tick_item;
      tick_item.kind = StreamItem::Kind::Tick;
      tick_item.read_at = Clock::now();
      tick_item.batch = due->batch;
      co_await queue.send(std::move(tick_item));
    }
    if (!co_await deadline.changed() && co_await cancelled()) co_return;
  }
}

// The batcher of one pass: filters and batches lines and hands batches over.
class Batcher {
 public:
  Batcher(std::string program_id, std::optional<std::int64_t> position, const ProgramLogsDeps& deps,
          Watch<Deadline>::Sender& deadline)
      : program_id_(std::move(program_id)), position_(position), deps_(deps), deadline_(deadline) {}

  // The pass; however it ends (the stop of the task included), the newest delivered position not
  // yet stored is stored then.
  Task<PassEnd> run(ItemQueue& queue) {
    PassEnd end = PassEnd::StreamFailed;
    std::exception_ptr failure;
    try {
      end = co_await take(queue);
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) co_await asio::this_coro::reset_cancellation_state();
    co_await store_position();
    if (failure) std::rethrow_exception(failure);
    co_return end;
  }

 private:
  Task<PassEnd> take(ItemQueue& queue) {
    for (;;) {
      auto item = co_await queue.receive();
      if (!item) co_return PassEnd::StreamFailed;
      switch (item->kind) {
        case StreamItem::Kind::Lines:
          // A batch that is due goes out on the tick, which queues behind the lines already
          // read: a backlog read during a hand-over pause fills one batch, not a batch of one.
          for (const auto& line : item->lines) {
            add_line(line, item->read_at);
            if (batch_.size() >= deps_.options.batch_lines && !co_await hand_over()) co_return PassEnd::Undelivered;
          }
          break;
        case StreamItem::Kind::Tick:
          // A tick of an earlier batch (queued while that one went out by size) is stale.
          if (item->batch == batch_id_ && !co_await hand_over()) co_return PassEnd::Undelivered;
          break;
        case StreamItem::Kind::End:
          // The container stopped: what was read goes out now.
          if (!co_await hand_over()) co_return PassEnd::Undelivered;
          co_return PassEnd::StreamEnded;
        case StreamItem::Kind::Error:
          log::debug(kTarget, "Error fetching logs: {}", item->text);
          co_return PassEnd::StreamFailed;
      }
    }
  }

  void add_line(const std::string& line, Clock::time_point read_at) {
    auto space = line.find(' ');
    if (space == std::string::npos) return;
    std::string_view timestamp(line.data(), space);
    std::string_view message = std::string_view(line).substr(space + 1);
    auto instant = time::parse_rfc3339(timestamp);
    if (position_ && (!instant || !strictly_after(*position_, *instant))) return;
    log::debug(kTarget, "Sent for batching: {}", line);
    if (batch_.empty()) {
      // The batch is as old as its first line: time spent queued behind a hand-over counts.
      ++batch_id_;
      deadline_.send(Due{read_at + deps_.options.batch_period, batch_id_});
    }
    batch_.push_back(json::bj::serialize(logs::create_payload(message, timestamp)));
    if (instant) last_timestamp_ = std::string(timestamp);
  }

  // Sends the open batch (if any); true when it reached the channel. Only then does the stored
  // position move, once, to the last line's moment less the back-tracking margin.
  Task<bool> hand_over() {
    if (batch_.empty()) co_return true;
    deadline_.send(std::nullopt);
    auto batch = std::exchange(batch_, {});
    auto last = std::exchange(last_timestamp_, {});
    bool delivered = co_await send_batch_logs(program_id_, std::move(batch), *deps_.channels);
    if (!delivered) co_return false;
    if (!last.empty()) {
      unstored_ = std::move(last);
      // A busy program's position is stored at most once per period (flash wear); the first
      // delivered batch of a pass stores it at once.
      if (Clock::now() - stored_at_ >= deps_.options.position_store_period) co_await store_position();
    }
    co_await sleep_for(deps_.options.handover_pause);
    co_return true;
  }

  std::string program_id_;
  std::optional<std::int64_t> position_;
  const ProgramLogsDeps& deps_;
  Watch<Deadline>::Sender& deadline_;
  std::vector<std::string> batch_;
  Task<void> store_position() {
    if (unstored_.empty()) co_return;
    stored_at_ = Clock::now();
    co_await shielded(logs::advance_log_position(program_id_, std::exchange(unstored_, {})));
  }

  std::string last_timestamp_;
  std::string unstored_;  // the last delivered line's moment, not yet stored
  Clock::time_point stored_at_{};
  std::uint64_t batch_id_ = 0;
};

// Inspects the container until it runs again; false once it no longer exists.
Task<bool> wait_until_running(deploy::EngineClient& engine, const std::string& program_id,
                              std::chrono::milliseconds period) {
  for (;;) {
    auto inspected = co_await engine.inspect_container(program_id);
    if (inspected && inspected->running) co_return true;
    if (!inspected && inspected.error().kind == deploy::EngineError::Kind::Status && inspected.error().status == 404) {
      co_return false;
    }
    co_await sleep_for(period);
  }
}

// One tailing task: the program's tailing until it ends or the shutdown signal turns true.
Task<void> tailing_task(std::string program_id, ProgramLogsDeps deps, Watch<bool>::Receiver shutdown) {
  auto ended = co_await (tail_logs(program_id, deps) || shutdown.wait_for([](bool v) { return v; }));
  if (ended.index() == 1 && std::get<1>(ended).value_or(false)) {
    log::debug(kTarget, "Cancellation signal received for program logs.");
  }
}

// Waits for true on the shutdown signal, with its records; also ends when the sender is gone.
Task<void> await_shutdown(Watch<bool>::Receiver& shutdown) {
  auto seen = co_await shutdown.wait_for([](bool v) { return v; });
  if (co_await cancelled()) co_return;
  if (seen) log::debug(kTarget, "Shutdown signal received for program logs, exiting.");
  log::info(kTarget, "Stopped fetching and sending program logs.");
}

// The programs to tail, in the cloud's order: those with a container, whatever its state.
Task<std::optional<std::vector<std::string>>> programs_to_tail(const ProgramLogsDeps& deps) {
  auto listing = co_await deploy::DockerManager(deps.engine).list_containers();
  if (!listing) {
    log::error(kTarget, "Could not list containers, so didn't start program logging: {}", listing.error().to_string());
    co_return std::nullopt;
  }
  std::optional<cloud::GetDeviceProgramsResponse> programs;
  if (deps.device_programs) programs = co_await deps.device_programs();
  if (!programs) {
    log::error(kTarget, "Could not get remote state, so didn't start program logging.");
    co_return std::nullopt;
  }
  std::vector<std::string> ids;
  for (const auto& p : programs->programs) {
    if (listing->contains(p.id)) ids.push_back(p.id);
  }
  co_return ids;
}

Task<void> run_program_logs(const ProgramLogsDeps& deps, Watch<bool>::Receiver& shutdown, TaskGroup& tailers) {
  log::info(kTarget, "Starting fetching and sending program logs for any active program channels.");
  std::optional<std::vector<std::string>> ids;
  for (;;) {
    ids = co_await programs_to_tail(deps);
    if (ids) break;
    // Tried again later rather than leaving every program untailed until the next restart of
    // the task; the shutdown signal ends the wait.
    auto waited = co_await (sleep_for(deps.options.start_retry) || shutdown.wait_for([](bool v) { return v; }));
    if (waited.index() == 1) {
      if (co_await cancelled()) co_return;
      if (std::get<1>(waited)) log::debug(kTarget, "Shutdown signal received for program logs, exiting.");
      log::info(kTarget, "Stopped fetching and sending program logs.");
      co_return;
    }
  }
  for (const auto& id : *ids) {
    tailers.spawn(tailing_task(id, deps, shutdown), fmt::format("program logs {}", id), kTarget);
  }
  co_await await_shutdown(shutdown);
}

}  // namespace

DeviceProgramsSource device_programs_from_cloud(std::shared_ptr<net::HttpEngine> http) {
  return [http]() -> Task<std::optional<cloud::GetDeviceProgramsResponse>> {
    auto api = cloud::AgentApi::create(http);
    co_return co_await api.get_device_programs();
  };
}

Task<void> send_program_logs(ProgramLogsDeps deps, Watch<bool>::Receiver shutdown) {
  co_await start_program_logs(std::move(deps), std::move(shutdown));
}

Task<void> start_program_logs(ProgramLogsDeps deps, Watch<bool>::Receiver shutdown) {
  TaskGroup tailers(co_await asio::this_coro::executor);
  std::exception_ptr failure;
  bool was_cancelled = false;
  try {
    co_await run_program_logs(deps, shutdown, tailers);
  } catch (const std::exception& e) {
    if (is_cancellation(e)) {
      was_cancelled = true;
    } else {
      failure = std::current_exception();
    }
  }
  // Every tailing task ends with this task, however it ends: each has seen the signal by now, or
  // is cancelled here. (A cancelled wait for the signal returns rather than throws.)
  if (co_await cancelled()) was_cancelled = true;
  if (was_cancelled) co_await asio::this_coro::reset_cancellation_state();
  co_await tailers.stop(deps.options.stop_bound);
  if (failure) std::rethrow_exception(failure);
  if (was_cancelled) throw boost::system::system_error(asio::error::operation_aborted);
}

Task<void> tail_logs(std::string program_id, ProgramLogsDeps deps) {
  deploy::EngineClient engine = deps.engine;
  auto inspected = co_await engine.inspect_container(program_id);
  if (!inspected) {
    if (inspected.error().kind == deploy::EngineError::Kind::Transport) {
      log::error(kTarget, "Failed to connect to Docker: {}", inspected.error().to_string());
    }
    co_return;
  }
  if (!inspected->running) co_return;
  for (;;) {
    // Lines read while the program has no channel could only be dropped: wait for it first.
    if (!deps.channels->has_program_channel(program_id)) co_await deps.channels->wait_for_program_channel(program_id);
    PassEnd end = PassEnd::StreamFailed;
    try {
      end = co_await process_logs(engine, program_id, deps);
    } catch (const std::exception& e) {
      // One pass that throws (an allocation failure on a huge line) ends that pass, not the
      // tailing: the next pass resumes from the stored position.
      if (is_cancellation(e)) throw;
      log::error(kTarget, "Tailing the logs of program {} failed: {}", program_id, e.what());
    }
    switch (end) {
      case PassEnd::Undelivered:
        // The channel is still listed but refused the batch: give it time to be replaced.
        if (deps.channels->has_program_channel(program_id)) co_await sleep_for(deps.options.send_retry_pause);
        break;
      case PassEnd::StreamFailed:
        co_await sleep_for(deps.options.restart_check);
        if (!co_await wait_until_running(engine, program_id, deps.options.restart_check)) co_return;
        break;
      case PassEnd::StreamEnded:
        // Followed again once the container runs again; a removed container ends the tailing.
        if (!co_await wait_until_running(engine, program_id, deps.options.restart_check)) co_return;
        break;
    }
  }
}

Task<PassEnd> process_logs(deploy::EngineClient engine, std::string program_id, const ProgramLogsDeps& deps) {
  auto stored = (co_await shielded(logs::read_log_positions(program_id))).get_timestamp(program_id);
  // A position that is not a number cannot say what was delivered: the whole log is sent again
  // rather than nothing at all.
  std::optional<std::int64_t> position = stored ? parse_position(*stored) : std::nullopt;
  std::int64_t since = 0;
  if (position) {
    std::int64_t secs = *position / 1000000;
    log::debug(kTarget, "Backtracking logs for program_id: {} with the position timestamp: {}", program_id, secs);
    co_await sleep_for(deps.options.backtrack_wait);
    since = std::max<std::int64_t>(0, secs - kBacktrackSeconds);
  }
  deploy::LogsOptions options;
  options.since = since;
  options.read_pace = deps.options.read_pace;
  auto stream = co_await engine.logs(program_id, options);
  if (!stream) {
    log::debug(kTarget, "Error fetching logs: {}", stream.error().to_string());
    co_return PassEnd::StreamFailed;
  }
  ItemQueue queue(co_await asio::this_coro::executor, deps.options.read_ahead);
  auto [deadline_tx, deadline_rx] = Watch<Deadline>::channel(std::nullopt);
  Batcher batcher(program_id, position, deps, deadline_tx);
  auto ended = co_await (batcher.run(queue) || read_stream(*stream, queue) || tick(deadline_rx, queue));
  if (ended.index() != 0) co_return PassEnd::StreamFailed;  // only the batcher ends a pass
  co_return std::get<0>(ended);
}

Task<bool> send_batch_logs(std::string program_id, std::vector<std::string> batch,
                           channels::ProgramLogChannels& channels) {
  if (!channels.has_program_channel(program_id)) co_return false;
  auto sent = co_await channels.send_program_batch_logs(program_id, std::move(batch), std::string());
  if (!sent) {
    log::debug(kTarget, "Failed to send batch logs for program_id: {}, Error: {}", program_id, sent.error().debug());
    co_return false;
  }
  co_return true;
}

}  // namespace orvelan::program_logs
