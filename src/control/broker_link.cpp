// The broker consumer link. One task owns the connection: nothing is held across its pauses, a
// frame is read as soon as it arrives and handed to the message handler beside it, and the mode
// is awaited, never polled.
#include "control/broker_link.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/multiple_exceptions.hpp>
#include <boost/json/serialize.hpp>
#include <boost/url/parse.hpp>

#include <algorithm>
#include <deque>
#include <mutex>
#include <random>

#include "core/base64.hpp"
#include "core/build_settings.hpp"
#include "core/log.hpp"
#include "core/utf8.hpp"

namespace orvelan::control {

namespace {
constexpr std::string_view kTarget = "quelton::parts::cc::cc_handler";
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;
}  // namespace

std::expected<MessageEnvelope, std::string> MessageEnvelope::read(const json::bj::value& v) {
  MessageEnvelope e;
  json::RecordReader rd(v, "struct MessageEnvelope", 2);
  rd.required("messageId", e.message_id).required("payload", e.payload);
  if (auto ok = rd.finish(); !ok) return std::unexpected(ok.error());
  return e;
}

std::expected<std::string, std::string> MessageEnvelope::decode_payload() const {
  auto bytes = base64::decode(payload);
  if (!bytes) return std::unexpected(fmt::format("Message envelope base64 decode error: {}", bytes.error()));
  if (auto ok = utf8::validate(*bytes); !ok) {
    return std::unexpected(fmt::format("Could not convert decoded bytes to utf8: {}", ok.error()));
  }
  return std::move(*bytes);
}

std::string get_subscription_name() {
  static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  thread_local std::mt19937_64 rng{std::random_device{}()};
  std::uniform_int_distribution<std::size_t> pick(0, kAlphabet.size() - 1);
  std::string name(10, ' ');
  for (auto& c : name) c = kAlphabet[pick(rng)];
  return name;
}

std::string form_urlencode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '*' || c == '-' || c == '.' || c == '_') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

std::expected<std::string, std::string> build_consumer_url(std::string_view endpoint, std::string_view channel,
                                                           std::string_view subscription, std::string_view token) {
  std::string joined = fmt::format("{}/{}/{}", endpoint, channel, subscription);
  auto u = boost::urls::parse_uri(joined);
  if (!u) return std::unexpected(fmt::format("invalid consumer URL: {}", u.error().message()));
  if (u->has_fragment()) return std::unexpected("invalid consumer URL: it has a fragment");
  joined += u->has_query() && !u->encoded_query().empty() ? "&" : (u->has_query() ? "" : "?");
  joined += "subscriptionType=Key_Shared&receiverQueueSize=50&token=";
  joined += form_urlencode(token);
  return joined;
}

std::string ack_frame(std::string_view message_id) {
  return fmt::format("{{\"ack\":true,\"messageId\":{}}}", boost::json::serialize(boost::json::string_view(message_id)));
}

namespace {
bool is_ackable_id(std::string_view id) { return !id.empty() && base64::decode(id).has_value(); }
}  // namespace

std::optional<std::string> ackable_message_id(std::string_view frame_text) {
  auto v = json::parse(frame_text);
  if (!v || !v->is_object()) return std::nullopt;
  const auto* id = v->get_object().if_contains("messageId");
  if (id == nullptr || !id->is_string() || !is_ackable_id(id->get_string())) return std::nullopt;
  return std::string(id->get_string());
}

namespace {

using Connection = std::shared_ptr<net::WebSocketClient>;

// Frames read but not handled yet beyond this many make the owner stop reading until the handler
// has taken one. The broker keeps at most receiverQueueSize unacknowledged messages on a
// connection, so only frames left over from connections dropped during one long handler can
// bring the queue this far.
constexpr std::size_t kMaxQueuedFrames = 200;

// One text frame read from the broker, waiting for its turn with the handler.
struct QueuedFrame {
  // The connection it came on, the only one its acknowledgement can go to; once the owner has
  // dropped that connection the acknowledgement is not sent.
  std::weak_ptr<net::WebSocketClient> conn;
  std::string text;
};

struct LinkState {
  SharedConnectionMode mode;
  Authenticator authenticate;
  Dispatcher dispatch;
  ConsumerLinkOptions options;
  // The connection as seen by the mode waker; the owner alone reads, writes and drops it.
  std::mutex m;
  Connection current;

  // Frames in arrival order: the owner appends, the message handler takes from the front.
  std::mutex frames_m;
  std::deque<QueuedFrame> frames;
  bool owner_ended = false;
  // Bumped by the owner after each append (and when it ends), and by the handler after each take.
  WatchCell<std::uint64_t> appended{0};
  WatchCell<std::uint64_t> taken{0};
  std::uint64_t appended_count = 0;  // the owner's alone
  std::uint64_t taken_count = 0;     // the handler's alone

  void publish(Connection c) {
    std::lock_guard lk(m);
    current = std::move(c);
  }
  void append(QueuedFrame f) {
    {
      std::lock_guard lk(frames_m);
      frames.push_back(std::move(f));
    }
    appended.set(++appended_count);
  }
  void end_appending() {
    {
      std::lock_guard lk(frames_m);
      owner_ended = true;
    }
    appended.set(++appended_count);
  }
  std::size_t queued() {
    std::lock_guard lk(frames_m);
    return frames.size();
  }
};

// One connection attempt; logs its outcome.
Task<Connection> create_web_socket_client(LinkState& st) {
  log::info(kTarget, "Reconnecting");
  std::optional<ApiSocketCreds> creds;
  try {
    creds = co_await st.authenticate();
  } catch (const std::exception& e) {
    if (is_cancellation(e)) throw;
    creds.reset();
  }
  if (!creds) {
    log::error(kTarget, "Cannot connect to API to open command and control link.");
    co_return nullptr;
  }
  std::string endpoint = st.options.endpoint.empty() ? settings::broker_consumer_url() : st.options.endpoint;
  log::info(kTarget, "Connecting to command and control channel {} at {}", creds->channel, endpoint);
  auto url = build_consumer_url(endpoint, creds->channel, get_subscription_name(), creds->token);
  if (!url) {
    log::error(kTarget, "Could not create web socket connection: {}", url.error());
    co_return nullptr;
  }
  auto conn = co_await net::WebSocketClient::connect(std::move(*url), st.options.ws);
  if (!conn) {
    log::error(kTarget, "Could not create web socket connection: {}", conn.error());
    co_return nullptr;
  }
  log::info(kTarget, "Websocket connection created successfully");
  co_return Connection(std::move(*conn));
}

Task<void> acknowledge(const std::weak_ptr<net::WebSocketClient>& weak, std::string message_id) {
  Connection conn = weak.lock();
  if (!conn) {
    log::error(kTarget, "Failed to send ACK: {}", "the connection the message came on was dropped");
    co_return;
  }
  auto sent = co_await conn->send_text(ack_frame(message_id));
  if (sent) {
    log::info(kTarget, "Sent ACK for message");
  } else {
    log::error(kTarget, "Failed to send ACK: {}", sent.error());
  }
}

// One text frame: decode, dispatch, acknowledge. Every frame the broker can take an
// acknowledgement for gets one, the unreadable ones after their record: the broker pushes only
// so many unacknowledged messages, and one that is never acknowledged comes back with every new
// connection of the subscription.
Task<void> pre_prepare_message_proc(LinkState& st, QueuedFrame frame) {
  auto parsed = json::parse(frame.text);
  std::expected<MessageEnvelope, std::string> env =
      parsed ? MessageEnvelope::read(*parsed) : std::unexpected(parsed.error());
  if (!env) {
    log::info(kTarget, "Unable to decode JSON");
    if (auto id = ackable_message_id(frame.text)) co_await acknowledge(frame.conn, std::move(*id));
    co_return;
  }
  auto message = env->decode_payload();
  if (!message) {
    log::info(kTarget, "Error: {}", message.error());
  } else {
    try {
      co_await st.dispatch(*message);
    } catch (const std::exception& e) {
      if (is_cancellation(e)) throw;
      log::error(kTarget, "Message dispatch failed: {}", e.what());
    }
  }
  if (is_ackable_id(env->message_id)) co_await acknowledge(frame.conn, std::move(env->message_id));
}

bool is_online(ConnectionMode m) { return m == ConnectionMode::Online; }

// The connection's owner: connects, pings, reads pongs and frames, and hands every text frame to
// the message handler in arrival order. It never waits for a handler, so a deployment that takes
// many minutes neither silences the keep-alive nor lets the broker's idle time-out end the link.
Task<void> own_connection(LinkState& st) {
  auto rx = st.mode->subscribe();
  auto taken_rx = st.taken.subscribe();
  Connection conn;
  std::uint16_t unanswered_pings = 0;
  bool readable = false;  // false once the link reported its end: the next ping finds it dead
  Clock::time_point next_ping{};
  const auto pause = st.options.pause;

  auto drop = [&] {
    st.publish(nullptr);
    conn.reset();
  };

  for (;;) {
    bool failed = false;
    try {
      if (!is_online(st.mode->get())) {
        // Idle: the connection stays as it is, unread and unpinged.
        if (!co_await rx.wait_for(is_online)) break;
        continue;
      }
      if (!conn) {
        conn = co_await create_web_socket_client(st);
        if (!conn) {
          co_await sleep_for(pause);
          continue;
        }
        st.publish(conn);
        unanswered_pings = 0;
        readable = true;
        next_ping = Clock::now() + pause;
        continue;
      }
      if (st.queued() >= kMaxQueuedFrames) {
        // Nothing more is read (nor pinged, since no pong could be read) until the handler has
        // taken a frame.
        taken_rx.borrow();
        if (st.queued() < kMaxQueuedFrames) continue;
        rx.borrow();
        if (!is_online(st.mode->get())) continue;
        co_await (taken_rx.changed() || rx.changed());
        next_ping = std::min(next_ping, Clock::now() + pause);
        continue;
      }
      auto now = Clock::now();
      if (now >= next_ping) {
        next_ping = now + pause;
        auto sent = co_await conn->ping();
        if (!sent) {
          log::info(kTarget, "Could not send a ping: {}", sent.error());
          drop();
          co_await sleep_for(pause);
          continue;
        }
        if (++unanswered_pings > st.options.max_unanswered_pings) {
          log::info(kTarget, "Maximum pings of {} lost", st.options.max_unanswered_pings);
          drop();
          co_await sleep_for(pause);
        }
        continue;
      }
      if (!readable) {
        rx.borrow();
        if (!is_online(st.mode->get())) continue;
        co_await (sleep_for(next_ping - now) || rx.changed());
        continue;
      }
      auto ev = co_await conn->read(next_ping - now);
      switch (ev.kind) {
        case net::WsEventKind::Text:
          // Handled once online, after every frame before it.
          st.append(QueuedFrame{conn, std::move(ev.data)});
          break;
        case net::WsEventKind::Pong:
          unanswered_pings = 0;
          break;
        case net::WsEventKind::Close:
        case net::WsEventKind::End:
        case net::WsEventKind::Error:
          readable = false;
          break;
        default:  // deadline, wake-up, binary, ping
          break;
      }
    } catch (const std::exception& e) {
      if (is_cancellation(e)) throw;
      // Whatever one connection throws (a socket option, a large allocation) ends that
      // connection only; the link goes on after its pause.
      log::error(kTarget, "Command and control link failed: {}", e.what());
      failed = true;
    }
    if (failed) {
      drop();
      co_await sleep_for(pause);
    }
  }
  st.end_appending();
}

// The message handler: takes the frames one at a time, in arrival order, and only while online;
// each is acknowledged once its handler has ended. Frames left from a dropped connection are
// still handled (the broker hands them to no one else), without an acknowledgement.
Task<void> handle_messages(LinkState& st) {
  auto mode_rx = st.mode->subscribe();
  auto appended_rx = st.appended.subscribe();
  for (;;) {
    appended_rx.borrow();
    std::optional<QueuedFrame> frame;
    {
      std::lock_guard lk(st.frames_m);
      if (st.frames.empty() && st.owner_ended) co_return;
      if (!st.frames.empty()) {
        frame = std::move(st.frames.front());
        st.frames.pop_front();
      }
    }
    if (!frame) {
      if (!co_await appended_rx.changed()) co_return;
      continue;
    }
    st.taken.set(++st.taken_count);
    if (!is_online(st.mode->get()) && !co_await mode_rx.wait_for(is_online)) co_return;
    co_await pre_prepare_message_proc(st, std::move(*frame));
  }
}

// Ends the owner's wait on the connection whenever the mode changes, so that going autonomous
// stops reading at once.
Task<void> wake_on_mode_change(LinkState& st) {
  auto rx = st.mode->subscribe();
  while (co_await rx.changed()) {
    std::lock_guard lk(st.m);
    if (st.current) st.current->wake();
  }
}

Task<void> read_until_closed(net::WebSocketClient& conn, Clock::time_point deadline) {
  for (auto now = Clock::now(); now < deadline; now = Clock::now()) {
    auto ev = co_await conn.read(deadline - now);
    if (ev.kind == net::WsEventKind::Close || ev.kind == net::WsEventKind::End || ev.kind == net::WsEventKind::Error) {
      co_return;
    }
  }
}

Task<void> run_link(std::shared_ptr<LinkState> st) {
  bool cancelled = false;
  try {
    co_await (own_connection(*st) && wake_on_mode_change(*st) && handle_messages(*st));
  } catch (const asio::multiple_exceptions& e) {
    // The owner and a running handler both end by the cancellation: the first one tells.
    try {
      std::rethrow_exception(e.first_exception());
    } catch (const std::exception& first) {
      if (!is_cancellation(first)) throw;
      cancelled = true;
    }
  } catch (const std::exception& e) {
    if (!is_cancellation(e)) throw;
    cancelled = true;
  }
  // A cancelled wait on the mode ends the owner without an exception.
  if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) cancelled = true;
  if (!cancelled) co_return;
  // Stopped: the broker is told with a close frame, so that it hands what this consumer held to
  // the next one at once.
  Connection conn;
  {
    std::lock_guard lk(st->m);
    conn = std::exchange(st->current, nullptr);
  }
  if (conn) {
    co_await asio::this_coro::reset_cancellation_state();
    // The closing handshake ends when the broker's answer has been read, so reading goes on
    // meanwhile (for a second at most).
    co_await (conn->close() && read_until_closed(*conn, Clock::now() + std::chrono::seconds(1)));
  }
  throw boost::system::system_error(asio::error::operation_aborted);
}

}  // namespace

Task<void> run_consumer_link(SharedConnectionMode mode, Authenticator authenticate, Dispatcher dispatch,
                             ConsumerLinkOptions options) {
  auto st = std::make_shared<LinkState>();
  st->mode = std::move(mode);
  st->authenticate = std::move(authenticate);
  st->dispatch = std::move(dispatch);
  st->options = std::move(options);
  co_await run_link(st);
}

void start_maxq_worker_loop(TaskGroup& tasks, SharedConnectionMode mode, Authenticator authenticate,
                            Dispatcher dispatch, ConsumerLinkOptions options) {
  tasks.spawn(run_consumer_link(std::move(mode), std::move(authenticate), std::move(dispatch), std::move(options)),
              "command-and-control consumer link", kTarget);
}

}  // namespace orvelan::control
