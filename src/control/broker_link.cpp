// The broker consumer link. One task owns the connection: nothing is held across its pauses, a
// frame is read and dispatched as soon as it arrives, and the mode is awaited, never polled.
#include "control/broker_link.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/json/serialize.hpp>
#include <boost/url/parse.hpp>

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

bool should_acknowledge(std::string_view message_text) {
  auto v = json::parse(message_text);
  if (!v || !v->is_object()) return false;
  const auto* type = v->get_object().if_contains("type");
  if (type == nullptr || !type->is_string()) return false;
  return type->get_string() != "request:remove-program";
}

namespace {

using Connection = std::shared_ptr<net::WebSocketClient>;

struct LinkState {
  SharedConnectionMode mode;
  Authenticator authenticate;
  Dispatcher dispatch;
  ConsumerLinkOptions options;
  // The connection as seen by the mode waker; the owner alone reads, writes and drops it.
  std::mutex m;
  Connection current;

  void publish(Connection c) {
    std::lock_guard lk(m);
    current = std::move(c);
  }
};

// One connection attempt; logs its outcome.
Task<Connection> create_web_socket_client(LinkState& st) {
  log::info(kTarget, "Reconnecting");
  std::optional<ApiSocketCreds> creds;
  try {
    creds = co_await st.authenticate();
  } catch (const std::exception&) {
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

// One text frame: decode, dispatch, acknowledge.
Task<void> pre_prepare_message_proc(LinkState& st, net::WebSocketClient& conn, std::string text) {
  auto parsed = json::parse(text);
  std::expected<MessageEnvelope, std::string> env =
      parsed ? MessageEnvelope::read(*parsed) : std::unexpected(parsed.error());
  if (!env) {
    log::info(kTarget, "Unable to decode JSON");
    co_return;
  }
  auto message = env->decode_payload();
  if (!message) {
    log::info(kTarget, "Error: {}", message.error());
    co_return;
  }
  try {
    co_await st.dispatch(*message);
  } catch (const std::exception& e) {
    log::error(kTarget, "Message dispatch failed: {}", e.what());
  }
  if (!should_acknowledge(*message)) co_return;
  std::string ack = ack_frame(env->message_id);
  auto sent = co_await conn.send_text(std::move(ack));
  if (sent) {
    log::info(kTarget, "Sent ACK for message");
  } else {
    log::error(kTarget, "Failed to send ACK: {}", sent.error());
  }
}

bool is_online(ConnectionMode m) { return m == ConnectionMode::Online; }

Task<void> own_connection(LinkState& st) {
  auto rx = st.mode->subscribe();
  Connection conn;
  std::uint16_t unanswered_pings = 0;
  bool readable = false;  // false once the link reported its end: the next ping finds it dead
  std::optional<std::string> held;  // a frame that arrived just as the mode went autonomous
  Clock::time_point next_ping{};
  const auto pause = st.options.pause;

  auto drop = [&] {
    st.publish(nullptr);
    conn.reset();
    held.reset();
  };

  for (;;) {
    if (!is_online(st.mode->get())) {
      // Idle: the connection stays as it is, unread and unpinged.
      if (!co_await rx.wait_for(is_online)) co_return;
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
    if (held) {
      std::string text = std::move(*held);
      held.reset();
      co_await pre_prepare_message_proc(st, *conn, std::move(text));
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
        if (!is_online(st.mode->get())) {
          held = std::move(ev.data);
        } else {
          co_await pre_prepare_message_proc(st, *conn, std::move(ev.data));
        }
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

Task<void> run_link(std::shared_ptr<LinkState> st) {
  co_await (own_connection(*st) && wake_on_mode_change(*st));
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

void start_maxq_worker_loop(asio::any_io_executor ex, SharedConnectionMode mode, Authenticator authenticate,
                            Dispatcher dispatch, ConsumerLinkOptions options) {
  spawn_detached(ex, run_consumer_link(std::move(mode), std::move(authenticate), std::move(dispatch), std::move(options)),
                 "command-and-control consumer link", kTarget);
}

}  // namespace orvelan::control
