// The channel manager. Each open channel has one reader task that awaits its frames (an idle
// channel costs nothing between pings); writes on a channel (log messages, chunks, pings) take
// the channel's own lock, and the table's lock is only ever held for a lookup or a change, never
// across a network wait or a pause, so that one slow or silent channel holds up no other.
#include "channels/channel_manager.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "core/json.hpp"
#include "core/log.hpp"
#include "logs/log_payload.hpp"
#include "logs/log_positions.hpp"

namespace orvelan::channels {

struct ChannelManager::Socket {
  Socket(std::unique_ptr<net::WebSocketClient> w, std::string n, std::string p)
      : ws(std::move(w)), name(std::move(n)), program_id(std::move(p)) {}

  const std::unique_ptr<net::WebSocketClient> ws;  // dropped (no closing handshake) with the Socket
  const std::string name;
  const std::string program_id;
  // Keep-alive pings sent since anything last arrived.
  std::atomic<std::uint16_t> pings_in_flight{0};
  // Out of the table: its reader ends, nothing new is written.
  std::atomic<bool> removed{false};
  std::atomic<bool> reader_started{false};
  // A keep-alive step for this channel is still running (its pause): the next pass leaves it be.
  std::atomic<bool> keep_alive_busy{false};
  // One writer at a time; a batch's chunks and a keep-alive's pause hold it.
  AsyncMutex write_mutex;
};

namespace {

ChannelProviderErr err(ChannelProviderErrKind kind, std::string text) { return ChannelProviderErr{kind, std::move(text)}; }

// A text grid with a border around every cell.
std::string status_table(const std::vector<ChannelStatus>& rows) {
  std::vector<std::array<std::string, 2>> cells{{"Channel", "Pings in flight"}};
  for (const auto& r : rows) cells.push_back({r.name, std::to_string(r.pings_in_flight)});
  std::size_t w0 = 0;
  std::size_t w1 = 0;
  for (const auto& c : cells) {
    w0 = std::max(w0, c[0].size());
    w1 = std::max(w1, c[1].size());
  }
  const std::string rule = fmt::format("+{}+{}+", std::string(w0 + 2, '-'), std::string(w1 + 2, '-'));
  std::string out = rule;
  for (const auto& c : cells) {
    out += fmt::format("\n| {:<{}} | {:<{}} |\n", c[0], w0, c[1], w1);
    out += rule;
  }
  return out;
}

// Runs `task` to its end whatever happens to the caller: a position save that has begun
// completes, and a stop never reaches the blocking pool's hand-over half-way.
template <typename T>
Task<T> to_its_end(Task<T> task) {
  co_return co_await asio::co_spawn(co_await asio::this_coro::executor, std::move(task),
                                    asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
}

// Writes the flag only when it changes: the cloud may answer every log message, and a flash card
// should not be rewritten (and synced) for each answer when the stored value stays the same.
Task<void> set_refresh_tailing(std::string program_id, bool value) {
  auto saved = co_await to_its_end(logs::modify_log_positions_if(program_id, [value](logs::LogPositions& p) {
    if (p.refresh_tailing == value) return false;
    p.refresh_tailing = value;
    return true;
  }));
  if (!saved) log::debug(kManagerTarget, "Error saving log positions for program {}: {}", program_id, saved.error());
}

Task<void> record_resume_position(std::string program_id, std::string timestamp) {
  co_await to_its_end(logs::update_log_position(std::move(program_id), std::move(timestamp)));
}

// The end of a send that did not happen (no channel, or the link failed): the program's resume
// position is recorded, so that its next log task starts again from these lines.
Task<ChannelResult<>> not_sent(std::string program_id, std::string timestamp, ChannelProviderErrKind kind,
                               std::string detail) {
  co_await record_resume_position(std::move(program_id), std::move(timestamp));
  co_return std::unexpected(err(kind, std::move(detail)));
}

}  // namespace

ChannelManager::ChannelManager(std::shared_ptr<ChannelApiProvider> provider, ChannelManagerOptions options)
    : provider_(std::move(provider)), options_(std::move(options)) {}

ChannelManager::~ChannelManager() = default;

std::shared_ptr<ChannelManager> ChannelManager::create(std::shared_ptr<ChannelApiProvider> provider,
                                                       ChannelManagerOptions options) {
  return std::shared_ptr<ChannelManager>(new ChannelManager(std::move(provider), std::move(options)));
}

Task<ChannelResult<>> ChannelManager::initialize(TaskGroup& tasks, ProgramLogsFresh program_logs_fresh) {
  const bool first_call = tasks_.exchange(&tasks) == nullptr;
  ChannelResult<> result;
  {
    auto guard = co_await update_mutex_.lock();
    auto grants = co_await provider_->get_channel_grants();
    if (!grants) {
      result = std::unexpected(err(ChannelProviderErrKind::NoGrants,
                                   "Failed to retrieve channel grants during initialisation. The API returned no data."));
    } else {
      result = co_await add_grants(std::move(*grants), Known::Replace, program_logs_fresh);
    }
  }
  // The tasks start whatever the first fetch gave: the refresh opens what could not be opened now.
  if (first_call) {
    tasks.spawn(keep_alive_task(shared_from_this()), "channel keep-alive", kManagerTarget);
    tasks.spawn(refresh_task(shared_from_this(), program_logs_fresh), "channel refresh", kManagerTarget);
  }
  for (const auto& s : snapshot()) start_reader(s);
  co_return result;
}

Task<ChannelResult<>> ChannelManager::update_managed_channels(ProgramLogsFresh program_logs_fresh) {
  auto guard = co_await update_mutex_.lock();
  auto grants = co_await provider_->get_channel_grants();
  if (!grants) co_return std::unexpected(err(ChannelProviderErrKind::NoGrants, "No channel grants found."));
  co_return co_await add_grants(std::move(*grants), Known::Skip, std::move(program_logs_fresh));
}

Task<ChannelResult<>> ChannelManager::add_grants(std::vector<ChannelGrant> grants, Known known, ProgramLogsFresh fresh) {
  ChannelResult<> first;
  for (auto& grant : grants) {
    if (known == Known::Skip) {
      bool present;
      {
        std::lock_guard lk(m_);
        present = table_.contains(grant.channel_name);
      }
      if (present) continue;
      log::info(kManagerTarget, "New channel with name {} discovered. Adding to managed list.", grant.channel_name);
    }
    // A grant that cannot be served does not keep the grants after it from being opened.
    auto added = co_await add_managed_channel(std::move(grant), fresh);
    if (!added && first) first = std::move(added);
  }
  co_return first;
}

Task<ChannelResult<>> ChannelManager::add_managed_channel(ChannelGrant grant, ProgramLogsFresh fresh) {
  if (grant.channel_type.type != kProgramLogChannelType) {
    co_return std::unexpected(err(ChannelProviderErrKind::UnknownWebSocketTypeReturned, grant.channel_type.type));
  }
  // The client's error texts never hold the URL's path or query (where the channel's credential is).
  auto ws = co_await net::WebSocketClient::connect(grant.url, options_.ws);
  if (!ws) co_return std::unexpected(err(ChannelProviderErrKind::WebSocketConnErr, ws.error()));
  auto socket = std::make_shared<Socket>(std::move(*ws), grant.channel_name, grant.channel_type.program_id);
  std::shared_ptr<Socket> replaced;
  {
    std::lock_guard lk(m_);
    auto& slot = table_[grant.channel_name];
    replaced = std::exchange(slot, socket);
  }
  if (replaced) {
    replaced->removed = true;
    replaced->ws->wake();
  }
  table_changed();
  start_reader(socket);
  if (fresh) fresh->set(false);
  co_return ChannelResult<>{};
}

void ChannelManager::table_changed() { generation_.set(generation_.get() + 1); }

std::vector<std::shared_ptr<ChannelManager::Socket>> ChannelManager::snapshot() const {
  std::lock_guard lk(m_);
  std::vector<std::shared_ptr<Socket>> out;
  out.reserve(table_.size());
  for (const auto& [name, s] : table_) out.push_back(s);
  return out;
}

std::shared_ptr<ChannelManager::Socket> ChannelManager::find_by_program(std::string_view program_id) const {
  std::lock_guard lk(m_);
  for (const auto& [name, s] : table_) {
    if (s->program_id == program_id) return s;
  }
  return nullptr;
}

void ChannelManager::start_reader(const std::shared_ptr<Socket>& s) {
  TaskGroup* tasks = tasks_;
  if (tasks == nullptr || s->reader_started.exchange(true)) return;
  tasks->spawn(read_channel(shared_from_this(), s), "channel reader", kManagerTarget);
}

void ChannelManager::remove(const std::shared_ptr<Socket>& s) {
  {
    std::lock_guard lk(m_);
    auto it = table_.find(s->name);
    if (it != table_.end() && it->second == s) table_.erase(it);
  }
  s->removed = true;
  s->ws->wake();  // ends its reader, which lets the connection go
  table_changed();
}

bool ChannelManager::has_program_channel(std::string_view program_id) const {
  const std::string name = program_log_channel_name(program_id);
  std::lock_guard lk(m_);
  return table_.contains(name);
}

Task<void> ChannelManager::wait_for_program_channel(std::string program_id) {
  auto rx = generation_.subscribe();  // before the check, so that no change is missed
  while (!has_program_channel(program_id)) {
    if (!co_await rx.changed()) co_return;
  }
}

std::vector<ChannelStatus> ChannelManager::channels() const {
  std::vector<ChannelStatus> out;
  for (const auto& s : snapshot()) out.push_back({s->name, s->program_id, s->pings_in_flight.load()});
  return out;
}

std::size_t ChannelManager::channel_count() const {
  std::lock_guard lk(m_);
  return table_.size();
}

Task<ChannelResult<>> ChannelManager::send_program_log(std::string program_id, std::string message,
                                                       std::string timestamp) {
  auto s = find_by_program(program_id);
  if (!s) co_return co_await not_sent(program_id, timestamp, ChannelProviderErrKind::NoChannelFound, program_id);
  std::expected<void, std::string> sent;
  {
    auto guard = co_await s->write_mutex.lock();
    sent = co_await s->ws->send_text(json::serialize(logs::create_payload(message, timestamp)));
  }
  log::debug(kManagerTarget, "sent PROGRAM_LOG: {} with the timestamp: {}", message, timestamp);
  if (!sent) co_return co_await not_sent(program_id, timestamp, ChannelProviderErrKind::CannotSendMsgErr, sent.error());
  co_return ChannelResult<>{};
}

Task<ChannelResult<>> ChannelManager::send_program_batch_logs(std::string program_id, std::vector<std::string> messages,
                                                              std::string timestamp) {
  auto s = find_by_program(program_id);
  if (!s) co_return co_await not_sent(program_id, timestamp, ChannelProviderErrKind::NoChannelFound, program_id);
  std::expected<void, std::string> sent;
  {
    auto guard = co_await s->write_mutex.lock();
    const std::size_t chunk = std::max<std::size_t>(1, options_.chunk_size);
    for (std::size_t at = 0; at < messages.size() && sent; at += chunk) {
      const std::size_t end = std::min(messages.size(), at + chunk);
      // The chunk as one write turn of the link.
      std::vector<std::string> part(std::make_move_iterator(messages.begin() + static_cast<std::ptrdiff_t>(at)),
                                    std::make_move_iterator(messages.begin() + static_cast<std::ptrdiff_t>(end)));
      sent = co_await s->ws->send_texts(std::move(part));
      if (!sent) break;
      // Gives the cloud's side room between chunks of a long backlog.
      co_await sleep_for(options_.chunk_pause);
    }
  }
  log::debug(kManagerTarget, "Sent {} logs for batching.", messages.size());
  if (!sent) co_return co_await not_sent(program_id, timestamp, ChannelProviderErrKind::CannotSendMsgErr, sent.error());
  co_return ChannelResult<>{};
}

Task<void> ChannelManager::refresh_task(std::shared_ptr<ChannelManager> self, ProgramLogsFresh fresh) {
  auto ex = co_await asio::this_coro::executor;
  std::optional<Interval> every(std::in_place, ex, self->options_.refresh_period);
  std::optional<Watch<ConnectionMode>::Receiver> mode;
  if (self->options_.mode) mode = self->options_.mode->subscribe();
  for (;;) {
    if (mode && mode->borrow() != ConnectionMode::Online) {
      // While autonomous, wait for the cloud to be back; then start afresh (a pass at once, no
      // catching up on the periods spent away).
      while (mode->borrow() != ConnectionMode::Online) {
        if (!co_await mode->changed()) co_return;
      }
      every.emplace(ex, self->options_.refresh_period);
    }
    co_await every->tick();
    try {
      auto r = co_await self->update_managed_channels(fresh);
      if (!r) log::debug(kManagerTarget, "Failed to update managed channels: {}", r.error().display());
    } catch (const std::exception& e) {
      // One pass that throws (an allocation failure on a huge answer) ends that pass only.
      if (is_cancellation(e)) throw;
      log::error(kManagerTarget, "Updating the managed channels failed: {}", e.what());
    }
  }
}

Task<void> ChannelManager::keep_alive_task(std::shared_ptr<ChannelManager> self) {
  for (;;) {
    log::debug(kManagerTarget, "Pinging program channels.");
    co_await sleep_for(self->options_.keep_alive_period);
    auto sockets = self->snapshot();
    if (log::enabled(log::Level::Debug, kManagerTarget)) {
      std::vector<ChannelStatus> rows;
      for (const auto& s : sockets) rows.push_back({s->name, s->program_id, s->pings_in_flight.load()});
      log::debug(kManagerTarget, "\n{}", status_table(rows));
    }
    TaskGroup* tasks = self->tasks_;
    // Each channel's step runs on its own: a silent channel's pause holds up no other channel.
    for (auto& s : sockets) {
      if (s->keep_alive_busy.exchange(true)) continue;
      tasks->spawn(keep_alive_step(self, s), "channel keep-alive step", kManagerTarget);
    }
  }
}

Task<void> ChannelManager::keep_alive_step(std::shared_ptr<ChannelManager> self, std::shared_ptr<Socket> s) {
  struct Busy {
    Socket* s;
    ~Busy() { s->keep_alive_busy = false; }
  } busy{s.get()};
  auto guard = co_await s->write_mutex.lock();
  if (s->removed) co_return;
  const std::uint16_t before = s->pings_in_flight.load();
  if (before >= 3) {
    log::debug(kManagerTarget, "Channel '{}' failed to respond after {} pings. Removing it.", s->name, before);
    guard.unlock();
    self->remove(s);
    co_return;
  }
  // Counted before the ping leaves, so that an answer that comes back at once is not undone.
  s->pings_in_flight.fetch_add(1);
  auto pinged = co_await s->ws->ping();
  if (!pinged) {
    guard.unlock();
    self->remove(s);
    co_return;
  }
  if (before >= 1) {
    // The previous ping went unanswered: the tailer resends from the stored position until the
    // cloud speaks on the channel again.
    co_await set_refresh_tailing(s->program_id, true);
    log::debug(kManagerTarget, "Instructed to re-position the logs for program_id {}", s->program_id);
    co_await sleep_for(self->options_.reposition_pause);
  }
}

Task<void> ChannelManager::read_channel(std::shared_ptr<ChannelManager> self, std::shared_ptr<Socket> s) {
  (void)self;  // kept alive while the channel is read
  for (;;) {
    net::WsEvent ev = co_await s->ws->read();
    if (s->removed) co_return;
    switch (ev.kind) {
      case net::WsEventKind::Timeout:
        continue;  // a wake-up
      case net::WsEventKind::End:
      case net::WsEventKind::Error:
        // The next keep-alive ping fails and removes the channel.
        co_return;
      default:
        break;
    }
    s->pings_in_flight = 0;
    switch (ev.kind) {
      case net::WsEventKind::Text:
        co_await set_refresh_tailing(s->program_id, false);
        break;
      case net::WsEventKind::Pong:
        break;
      default:
        log::debug(kManagerTarget, "Unsupported message type received on channel {}.", s->name);
        break;
    }
    if (ev.kind == net::WsEventKind::Close) co_return;
  }
}

Task<ChannelResult<>> send_log(ProgramLogChannels& channels, std::string program_id, std::string line,
                               std::chrono::milliseconds pause) {
  if (!channels.has_program_channel(program_id)) co_return ChannelResult<>{};
  const auto blank = line.find(' ');
  if (blank == std::string::npos) co_return ChannelResult<>{};
  auto sent = co_await channels.send_program_log(program_id, line.substr(blank + 1), line.substr(0, blank));
  if (!sent) {
    log::debug(kProgramLogsTarget, "Failed to send log: {} to channel: {}, Error: {}", line, program_id,
               sent.error().debug());
    co_return sent;
  }
  co_await sleep_for(pause);
  co_return ChannelResult<>{};
}

}  // namespace orvelan::channels
