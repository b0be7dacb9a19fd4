// FakeBroker: one I/O thread serves every connection; the bookkeeping sits behind one mutex so
// that tests may read it from any thread.
#include "support/fake_broker.hpp"

#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/json.hpp>
#include <boost/url/pct_string_view.hpp>
#include <fmt/chrono.h>
#include <fmt/format.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "core/async.hpp"
#include "core/base64.hpp"

namespace orvelan::test {

namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace asio::experimental::awaitable_operators;

namespace {

// One item for a session's writer; close takes precedence over ping, and with neither set, text is
// written as a data frame.
struct Outgoing {
  std::string text;
  std::optional<std::uint16_t> close;  // a closing handshake instead of a frame
  bool ping = false;                   // a ping carrying `text` instead of a frame
};
using OutChannel = asio::experimental::channel<void(boost::system::error_code, Outgoing)>;

// Per-connection state shared by serve, reader, writer and idle_watch. These all run on the single
// I/O thread, so only the fields also read by the public methods go under the mutex.
struct Session {
  int id = 0;
  bool producer = false;
  std::string topic;         // consumer path without the subscription
  std::string subscription;  // its key: topic "|" name
  std::string subscription_type;
  // The consumer's receiverQueueSize after clamping to 1..1000. deliver() pushes no more than this
  // many unacknowledged messages to it.
  std::size_t queue_size = 1000;
  // Messages pushed and not yet answered. on_frame lowers it by one for every well-formed ack or
  // nack, down to no less than zero, whether or not the id is known.
  std::size_t outstanding = 0;
  // Channel capacity is fixed at 4096 in serve. Producers of items use try_send, so they never
  // wait on the writer.
  std::unique_ptr<OutChannel> out;
  // Shuts down and closes the socket with no closing handshake. It refers to a stream on serve's
  // coroutine frame, so it may only be called while serve is running.
  std::function<void()> drop;
  // When set, the writer sends this reason instead of the bare code queued with the close.
  std::optional<websocket::close_reason> last_reason;
  // Moved forward by reads, written data frames and control frames. idle_watch measures the
  // time-out from here.
  Clock::time_point last_activity = Clock::now();
  std::size_t conn_index = 0;  // its entry in connections()
};

// A message as published on a topic.
struct Message {
  std::string id;
  std::string payload;
};

// One message as one subscription sees it.
struct Pending {
  std::size_t index = 0;  // into the topic's messages
  int in_flight_on = 0;   // session id, 0 when waiting for a consumer
  bool acked = false;
  FakeBroker::Delivery delivery;
};

// A durable subscription: created at the topic's end when its name is first seen; it holds every
// message published afterwards until acknowledged, and hands it only to its own consumers.
struct Subscription {
  std::string topic;
  std::vector<Pending> pending;
};

// Form decoding: '+' becomes a space, then percent escapes are decoded. For example "a+b%20c"
// gives "a b c". If the percent escapes are malformed (say "%zz"), the string is returned with
// only the '+' replaced.
std::string form_decode(std::string_view s) {
  std::string plus_as_space(s);
  for (auto& c : plus_as_space) {
    if (c == '+') c = ' ';
  }
  auto pct = boost::urls::make_pct_string_view(plus_as_space);
  if (!pct) return plus_as_space;
  return pct->decode();
}

// Splits a query on '&' and '='. A pair without '=' maps to "". Because emplace keeps the first
// entry, a repeated key keeps its first value: "token=a&token=b" yields token "a".
std::map<std::string, std::string> query_pairs(std::string_view query) {
  std::map<std::string, std::string> out;
  while (!query.empty()) {
    auto amp = query.find('&');
    auto pair = query.substr(0, amp);
    auto eq = pair.find('=');
    std::string key = form_decode(pair.substr(0, eq));
    std::string value = eq == std::string_view::npos ? "" : form_decode(pair.substr(eq + 1));
    out.emplace(std::move(key), std::move(value));
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return out;
}

// Always returns at least one part. A leading separator gives an empty first part: "/ws/v2" splits
// into "", "ws", "v2". This is why the path checks look at parts[1] onward.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  for (;;) {
    auto p = s.find(sep);
    parts.push_back(s.substr(0, p));
    if (p == std::string_view::npos) return parts;
    s.remove_prefix(p + 1);
  }
}

// UTC time with milliseconds and trailing zeros trimmed. At 250 ms the fraction "250" becomes
// ".25", giving "…:05.25Z". At 0 ms no fraction is written at all.
std::string publish_time() {
  auto now = std::chrono::system_clock::now();
  auto secs = std::chrono::floor<std::chrono::seconds>(now);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - secs).count();
  std::string t = fmt::format("{:%Y-%m-%dT%H:%M:%S}", secs);
  if (ms != 0) {
    std::string frac = fmt::format("{:03}", ms);
    while (frac.back() == '0') frac.pop_back();
    t += "." + frac;
  }
  return t + "Z";
}

// Result of check(). A status of 101 means the upgrade may go ahead; any other value is the HTTP
// status of the refusal. The defaults apply when the query leaves a value out.
struct Verdict {
  int status = 101;
  std::string reason;
  std::string subscription;
  std::string subscription_type = "Exclusive";
  std::string topic;
  std::size_t queue_size = 1000;
  bool producer = false;
};

}  // namespace

struct FakeBroker::Impl {
  // Only constructs the acceptor here. Opening and binding are done in the FakeBroker constructor.
  explicit Impl(Options o) : options(std::move(o)), acceptor(io) {}

  Options options;
  asio::io_context io;
  tcp::acceptor acceptor;
  std::thread thread;
  std::uint16_t port = 0;
  // Read by every reader before it starts a read.
  std::atomic<bool> withhold{false};
  // Counted in the control callback, so it is updated without the mutex.
  std::atomic<std::size_t> pings{0};
  // Non-zero means producer handshakes that pass the token check are refused with this HTTP
  // status.
  std::atomic<int> refuse_producers{0};

  // Guards every container below, plus the conns entries. Tests reach them from their own thread.
  mutable std::mutex m;
  // Signalled after each producer frame is recorded. wait_for_producer_frames waits on it.
  mutable std::condition_variable produced_cv;
  // Keyed by topic path with a leading '/'. Messages are only appended, so Pending::index stays
  // valid.
  std::map<std::string, std::vector<Message>> topics;
  std::map<std::string, Subscription> subscriptions;  // in order of their keys
  std::vector<std::string> subscription_order;       // keys in order of creation
  // Open sessions, ordered by id. deliver() therefore offers each message to the oldest consumer
  // with room first.
  std::map<int, std::shared_ptr<Session>> sessions;
  std::vector<Connection> conns;  // index = session id - 1 for upgraded ones too
  // Every id that was not a nack, in arrival order, including unknown and repeated ones.
  std::vector<std::string> acks;
  std::vector<std::string> frames;
  // Every producer text frame in arrival order, valid or not. produced_at runs parallel to it,
  // index for index.
  std::vector<std::string> produced;
  std::vector<Clock::time_point> produced_at;
  std::vector<std::string> pongs;
  // Starts at 1 because Pending::in_flight_on uses 0 to mean "waiting".
  int next_session = 1;
  // Shared by publish_raw_payload and producer receipts, so ids from both count up from one
  // sequence.
  std::uint64_t next_entry = 1;

  // Hands waiting messages of each subscription to its consumers with room in their receiver
  // queue. I/O thread only.
  void deliver() {
    // For each subscription in key order, walks its pending messages and picks the lowest-id
    // session of that subscription that still has room. The walk stops at the first message no one
    // can take: room does not grow during this loop, so later messages could not be placed either.
    std::lock_guard lk(m);
    for (auto& [key, sub] : subscriptions) {
      const auto& msgs = topics[sub.topic];
      for (auto& p : sub.pending) {
        if (p.acked || p.in_flight_on != 0) continue;
        std::shared_ptr<Session> target;
        for (auto& [id, s] : sessions) {
          if (s->subscription == key && s->outstanding < s->queue_size) {
            target = s;
            break;
          }
        }
        if (!target) break;
        // Records the message as in flight before sending, so a second deliver() call will not
        // push it again.
        p.in_flight_on = target->id;
        ++target->outstanding;
        p.delivery.sent_at = Clock::now();
        boost::json::object frame;
        frame["messageId"] = msgs[p.index].id;
        frame["payload"] = msgs[p.index].payload;
        frame["properties"] = boost::json::object{};
        frame["publishTime"] = publish_time();
        frame["redeliveryCount"] = p.delivery.redelivery_count;
        // A failed try_send (for example, a full channel) is not checked here. The message stays
        // marked in flight.
        target->out->try_send(boost::system::error_code{}, Outgoing{boost::json::serialize(frame), std::nullopt});
      }
    }
  }

  // Under the lock: the subscription, created at the topic's end when new.
  Subscription& subscription(const std::string& key, const std::string& topic) {
    // try_emplace leaves an existing subscription untouched. Only a new key gets its topic and a
    // place in subscription_order.
    auto [it, fresh] = subscriptions.try_emplace(key);
    if (fresh) {
      it->second.topic = topic;
      subscription_order.push_back(key);
    }
    return it->second;
  }

  // Classifies the request target. Full producer paths have 8 parts ("", ws, v2, producer,
  // persistent, tenant, ns, topic). Full consumer paths have 9, with the subscription added. The
  // short forms have 2 parts (producer) and 3 parts (consumer). A short topic is mapped to the
  // same "/ws/v2/consumer/…/{topic}" path that publish uses.
  Verdict check(std::string_view target) {
    Verdict v;
    auto q = target.find('?');
    std::string_view path = target.substr(0, q);
    std::string_view query = q == std::string_view::npos ? std::string_view{} : target.substr(q + 1);
    auto parts = split(path, '/');
    auto params = query_pairs(query);
    const bool pulsar_path = parts.size() >= 4 && parts[1] == "ws" && parts[2] == "v2";
    if (pulsar_path && parts[3] == "producer") {
      v.producer = true;
      if (parts.size() != 8 || (parts[4] != "persistent" && parts[4] != "non-persistent") || parts[7].empty()) {
        v.status = 400;
        v.reason = "Invalid query params: bad producer path";
        return v;
      }
      v.topic = std::string(path);
    } else if (!pulsar_path && parts.size() == 2 && !parts[1].empty()) {
      v.producer = true;
      v.topic = "/" + FakeBroker::consumer_channel(form_decode(parts[1]));
    }
    // Producers return here, after the token check and before any query parsing. refuse_producers
    // applies only once the token matches.
    if (v.producer) {
      const std::string& expected = options.producer_token.empty() ? options.token : options.producer_token;
      if (params["token"] != expected) {
        v.status = 401;
        v.reason = "Failed to authenticate";
      } else if (int refuse = refuse_producers.load(); refuse != 0) {
        v.status = refuse;
        v.reason = "Refused";
      }
      return v;
    }
    const bool short_consumer = !pulsar_path && parts.size() == 3 && !parts[1].empty() && !parts[2].empty();
    // Anything that is neither a consumer form nor a producer form is a 404. That check comes
    // before the token check, so an unknown path with a bad token still gets 404.
    if (!short_consumer && (parts.size() < 4 || !pulsar_path || parts[3] != "consumer")) {
      v.status = 404;
      v.reason = "Not Found";
      return v;
    }
    if (params["token"] != options.token) {
      v.status = 401;
      v.reason = "Failed to authenticate";
      return v;
    }
    if (short_consumer) {
      v.subscription = form_decode(parts[2]);
      v.topic = "/" + FakeBroker::consumer_channel(form_decode(parts[1]));
    } else {
      if (parts.size() != 9 || (parts[4] != "persistent" && parts[4] != "non-persistent") || parts[8].empty()) {
        v.status = 400;
        v.reason = "Invalid query params: bad consumer path";
        return v;
      }
      v.subscription = form_decode(parts[8]);
      // Cuts "/" plus the raw last segment off the path, so
      // "/ws/v2/consumer/persistent/t/n/top/sub" becomes ".../t/n/top". The raw segment length is
      // used because the subscription name itself was decoded.
      v.topic = std::string(path.substr(0, path.size() - parts[8].size() - 1));
    }
    if (auto it = params.find("subscriptionType"); it != params.end()) {
      static const std::vector<std::string> kTypes{"Exclusive", "Shared", "Failover", "Key_Shared"};
      if (std::find(kTypes.begin(), kTypes.end(), it->second) == kTypes.end()) {
        v.status = 400;
        v.reason = "Invalid query params: subscriptionType";
        return v;
      }
      v.subscription_type = it->second;
    }
    if (auto it = params.find("receiverQueueSize"); it != params.end()) {
      try {
        // std::stoll accepts a leading number, so "12abc" gives 12. Only a value with no leading
        // number (such as "abc") throws. Clamping turns "5000" into 1000 and "0" or "-3" into 1.
        long long n = std::stoll(it->second);
        v.queue_size = static_cast<std::size_t>(std::clamp<long long>(n, 1, 1000));
      } catch (const std::exception&) {
        v.status = 400;
        v.reason = "Invalid query params: receiverQueueSize";
        return v;
      }
    }
    std::lock_guard lk(m);
    // Only a new Exclusive consumer is checked, and it clashes with any open session on the same
    // key, whatever that session's type. Nothing in serve suspends between this check and the
    // session's insertion, and all of it runs on one thread, so two Exclusive requests cannot both
    // pass.
    if (v.subscription_type == "Exclusive") {
      for (auto& [id, s] : sessions) {
        if (s->subscription == v.topic + "|" + v.subscription) {
          v.status = 409;
          v.reason = "Exclusive consumer is already connected";
          return v;
        }
      }
    }
    return v;
  }

  // A consumer frame: an acknowledgement or one of the few commands; a malformed one ends the
  // session the way the real broker does.
  std::optional<websocket::close_reason> on_frame(Session& s, const std::string& text) {
    {
      // Recorded before parsing, so malformed frames show up in received_frames() as well.
      std::lock_guard lk(m);
      frames.push_back(text);
    }
    boost::system::error_code ec;
    auto v = boost::json::parse(text, ec);
    // A default close_reason carries no code. The writer sends it as the session's last_reason.
    if (ec || !v.is_object()) return websocket::close_reason{};  // Pulsar's own code 3: no status on the wire
    auto& obj = v.get_object();
    std::string type = obj.contains("type") && obj["type"].is_string() ? std::string(obj["type"].get_string()) : "";
    // Both are accepted and otherwise ignored.
    if (type == "permit" || type == "unsubscribe") return std::nullopt;
    if (type == "isEndOfTopic") {
      s.out->try_send(boost::system::error_code{}, Outgoing{R"({"endOfTopic":false})", std::nullopt});
      return std::nullopt;
    }
    // Any other type, including a missing or unknown one, is treated as an acknowledgement once it
    // carries a valid Base64 messageId.
    const auto* idv = obj.if_contains("messageId");
    if (idv == nullptr || !idv->is_string()) {
      return websocket::close_reason(websocket::close_code::internal_error, "java.lang.NullPointerException");
    }
    std::string id(idv->get_string());
    if (!base64::decode(id)) {
      return websocket::close_reason(websocket::close_code::internal_error, "java.lang.IllegalArgumentException");
    }
    {
      std::lock_guard lk(m);
      // Frees receiver-queue room even when the id matches nothing pending.
      if (s.outstanding > 0) --s.outstanding;
      auto& sub = subscriptions[s.subscription];
      const auto& msgs = topics[sub.topic];
      // Only the first unacknowledged entry with this id is changed. A nack puts it back to
      // waiting with one more redelivery; any other type acknowledges it.
      for (auto& p : sub.pending) {
        if (msgs[p.index].id != id || p.acked) continue;
        if (type == "negativeAcknowledge") {
          p.in_flight_on = 0;
          ++p.delivery.redelivery_count;
        } else {
          p.acked = true;
          p.delivery.acked_at = Clock::now();
        }
        break;
      }
      if (type != "negativeAcknowledge") acks.push_back(id);
    }
    // Called after the lock is released, because deliver() takes the same mutex. It uses the room
    // just freed.
    deliver();
    return std::nullopt;
  }

  // Standard Base64, missing padding tolerated, URL-safe characters refused; checked in place
  // (the payload of a large answer is megabytes long).
  static bool is_payload_base64(std::string_view p) {
    while (!p.empty() && p.back() == '=') p.remove_suffix(1);
    // After the padding is stripped, a length of 4n+1 can never be valid Base64. For example "QQ"
    // passes but "QQQQQ" fails.
    if (p.size() % 4 == 1) return false;
    static const auto kValid = [] {
      std::array<bool, 256> t{};
      for (unsigned char c : std::string_view("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/")) t[c] = true;
      return t;
    }();
    return std::all_of(p.begin(), p.end(), [](char ch) { return kValid[static_cast<unsigned char>(ch)]; });
  }

  // A producer frame: one receipt, as the broker sends it, correlated by "context".
  void on_producer_frame(Session& s, std::string text, Clock::time_point arrived) {
    // The reply is built outside the lock. Only the message id and the record of the frame need
    // the mutex.
    boost::json::object reply;
    boost::system::error_code ec;
    auto v = boost::json::parse(text, ec);
    if (ec || !v.is_object()) {
      reply["result"] = "send-error:3";
      reply["errorMsg"] = "Failed to deserialize from JSON";
    } else {
      auto& obj = v.get_object();
      const auto* context = obj.if_contains("context");
      const auto* payload = obj.if_contains("payload");
      if (payload != nullptr && payload->is_string() && is_payload_base64(payload->get_string())) {
        reply["result"] = "ok";
        reply["messageId"] = "";  // numbered below, in receipt order
      } else {
        reply["result"] = "send-error:7";
        reply["errorMsg"] = "payload is not valid base64";
      }
      if (context != nullptr && context->is_string()) reply["context"] = context->get_string();
    }
    {
      std::lock_guard lk(m);
      if (reply["result"] == "ok") {
        // The id is assigned under the lock so receipts are numbered in arrival order. Only the
        // low seven bits of the counter go into it.
        reply["messageId"] = base64::encode(fmt::format("\x08\x09\x10{}", static_cast<char>(next_entry++ & 0x7f)));
      }
      produced.push_back(std::move(text));
      produced_at.push_back(arrived);
    }
    // Notified after the lock is released, so waiters can take the mutex right away.
    produced_cv.notify_all();
    s.out->try_send(boost::system::error_code{}, Outgoing{boost::json::serialize(reply), std::nullopt});
  }

  template <typename Ws>
  static Task<void> reader(Impl* self, std::shared_ptr<Session> s, Ws& ws) {
    beast::flat_buffer buf;
    for (;;) {
      // While withheld, no read is started. Pings are then neither answered nor counted. A read
      // already waiting carries on until it has a whole message.
      while (self->withhold) {
        asio::steady_timer t(self->io, std::chrono::milliseconds(5));
        co_await t.async_wait(asio::use_awaitable);
      }
      auto [ec, n] = co_await ws.async_read(buf, asio::as_tuple(asio::use_awaitable));
      // A closing handshake from the client is marked in that connection's record before the
      // reader ends.
      if (ec == websocket::error::closed) {
        std::lock_guard lk(self->m);
        self->conns[s->conn_index].closed_by_client = true;
      }
      if (ec) co_return;
      const auto arrived = Clock::now();
      s->last_activity = arrived;
      std::string text = beast::buffers_to_string(buf.data());
      buf.consume(buf.size());
      // Non-text frames are dropped, but they still count as activity.
      if (!ws.got_text()) continue;
      if (s->producer) {
        self->on_producer_frame(*s, std::move(text), arrived);
        continue;
      }
      if (auto close = self->on_frame(*s, text)) {
        // This runs on the same thread as the writer, and the writer cannot run until this
        // coroutine suspends. last_reason is therefore set before the writer dequeues the close.
        s->out->try_send(boost::system::error_code{}, Outgoing{{}, close->code});
        // The close reason travels separately: keep it with the session's last word.
        s->last_reason = *close;
      }
    }
  }

  template <typename Ws>
  static Task<void> writer(std::shared_ptr<Session> s, Ws& ws) {
    for (;;) {
      auto received = co_await s->out->async_receive(asio::as_tuple(asio::use_awaitable));
      if (std::get<0>(received)) co_return;
      Outgoing& out = std::get<1>(received);
      if (out.close) {
        // A reason left by on_frame beats the bare code, so a close queued by close_consumers
        // after a malformed frame still carries that reason.
        websocket::close_reason reason = s->last_reason ? *s->last_reason : websocket::close_reason(*out.close);
        co_await ws.async_close(reason, asio::as_tuple(asio::use_awaitable));
        co_return;
      }
      if (out.ping) {
        // ping_data holds at most 125 bytes.
        auto [pec] = co_await ws.async_ping(websocket::ping_data(out.text.c_str()), asio::as_tuple(asio::use_awaitable));
        if (pec) co_return;
        continue;
      }
      auto [wec, n] = co_await ws.async_write(asio::buffer(out.text), asio::as_tuple(asio::use_awaitable));
      if (wec) co_return;
      // Only data frames move last_activity here. Pings do not.
      s->last_activity = Clock::now();
    }
  }

  // Closes a session that has seen no frame either way for the idle time-out (1001, as the
  // broker's server does); the writer sends the close, so this waits for it afterwards.
  static Task<void> idle_watch(Impl* self, std::shared_ptr<Session> s) {
    // Re-armed in a loop because last_activity may move while the timer waits. The loop leaves
    // only when a full idle period has passed with nothing new.
    asio::steady_timer t(self->io);
    for (;;) {
      auto due = s->last_activity + self->options.idle_timeout;
      if (Clock::now() >= due) break;
      t.expires_at(due);
      co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    // The writer sends the 1001 and then returns, and that ends the group.
    s->out->try_send(boost::system::error_code{}, Outgoing{{}, std::uint16_t{1001}});
    // Waits indefinitely, so this coroutine finishing cannot end the group early. The wait is
    // cancelled when the reader or writer ends.
    t.expires_at(Clock::time_point::max());
    co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
  }

  template <typename Stream>
  static Task<void> serve(Impl* self, Stream stream) {
    beast::flat_buffer buf;
    http::request<http::string_body> req;
    auto [rec, rn] = co_await http::async_read(stream, buf, req, asio::as_tuple(asio::use_awaitable));
    // A connection that closes before sending a full request leaves no Connection record.
    if (rec) co_return;
    std::string target(req.target());
    Verdict v = self->check(target);
    if (v.status == 101 && !websocket::is_upgrade(req)) {
      v.status = 400;
      v.reason = "Not a WebSocket upgrade";
    }
    if (v.status != 101) {
      {
        std::lock_guard lk(self->m);
        // Refused requests are recorded with open set to false.
        self->conns.push_back(Connection{target, v.subscription, v.subscription_type, v.status, false, false, v.producer});
      }
      // Version 11 is HTTP/1.1. The shutdown afterwards ends the connection once the page is sent.
      http::response<http::string_body> res{static_cast<http::status>(v.status), 11};
      res.set(http::field::content_type, "text/html;charset=utf-8");
      res.body() = "<html><body><h2>HTTP ERROR " + std::to_string(v.status) + " " + v.reason + "</h2></body></html>";
      res.keep_alive(false);
      res.prepare_payload();
      co_await http::async_write(stream, res, asio::as_tuple(asio::use_awaitable));
      beast::get_lowest_layer(stream).socket().shutdown(tcp::socket::shutdown_send);
      co_return;
    }
    websocket::stream<Stream> ws(std::move(stream));
    // Built-in timeouts are turned off, so idle_watch is the only time-out.
    ws.set_option(websocket::stream_base::timeout{websocket::stream_base::none(), websocket::stream_base::none(), false});
    auto self_raw = self;
    ws.text(true);
    // 64 MiB, so the large producer payloads fit in one message.
    ws.read_message_max(64u << 20);
    auto s = std::make_shared<Session>();
    // Raw pointers are captured here. The session is owned by this frame through s, and the
    // callback is only called during reads on ws, which this frame also owns.
    ws.control_callback([self_raw, s_raw = s.get()](websocket::frame_type kind, beast::string_view payload) {
      s_raw->last_activity = Clock::now();
      if (kind == websocket::frame_type::ping) ++self_raw->pings;
      if (kind == websocket::frame_type::pong) {
        std::lock_guard lk(self_raw->m);
        self_raw->pongs.emplace_back(payload);
      }
    });
    s->out = std::make_unique<OutChannel>(self->io, 4096);
    s->topic = v.topic;
    s->producer = v.producer;
    // The consumer key is "topic|subscription". Producers get an empty key, which no subscription
    // uses.
    s->subscription = v.producer ? std::string() : v.topic + "|" + v.subscription;
    s->subscription_type = v.subscription_type;
    s->queue_size = v.queue_size;
    s->drop = [&ws] {
      boost::system::error_code ec;
      beast::get_lowest_layer(ws).socket().shutdown(tcp::socket::shutdown_both, ec);
      beast::get_lowest_layer(ws).socket().close(ec);
    };
    std::size_t conn_index;
    {
      std::lock_guard lk(self->m);
      s->id = self->next_session++;
      conn_index = self->conns.size();
      s->conn_index = conn_index;
      // conns and sessions grow together under one lock. Readers of connections() and
      // open_consumers() therefore never see one without the other.
      self->conns.push_back(Connection{target, v.subscription, v.subscription_type, 101, true, false, v.producer});
      self->sessions.emplace(s->id, s);
      // The subscription is created before the upgrade answer, so a publish after the client has
      // seen 101 reaches it.
      if (!v.producer) self->subscription(s->subscription, s->topic);
    }
    // The consumer is on record before the upgrade answer leaves, so that a client that has seen
    // the upgrade always finds itself in connections() and open_consumers(); frames queued for it
    // meanwhile wait in its channel until the writer starts.
    auto [aec] = co_await ws.async_accept(req, asio::as_tuple(asio::use_awaitable));
    if (!aec) {
      // Pushes whatever the subscription already holds for the new consumer.
      self->deliver();
      // Whichever of the three coroutines finishes first cancels the other two.
      co_await (reader(self, s, ws) || writer(s, ws) || idle_watch(self, s));
    }
    {
      std::lock_guard lk(self->m);
      self->conns[conn_index].open = false;
      // The session is erased before this frame ends. The posted drop handlers only reach sessions
      // found in the map, so they never call drop after ws is gone.
      self->sessions.erase(s->id);
      // Everything this consumer held and did not acknowledge goes to the next consumer of
      // the same subscription (a consumer under another name never sees it).
      if (!s->producer) {
        for (auto& p : self->subscriptions[s->subscription].pending) {
          if (p.in_flight_on == s->id && !p.acked) {
            p.in_flight_on = 0;
            ++p.delivery.redelivery_count;
          }
        }
      }
    }
    // Called outside the lock to close the socket, whichever side ended the session.
    s->drop();
    // Offers the requeued messages to the consumers that remain.
    self->deliver();
  }

  // Runs until the acceptor fails, for example when the I/O context stops. Each connection gets
  // its own detached coroutine.
  static Task<void> accept_loop(Impl* self) {
    for (;;) {
      auto accepted = co_await self->acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
      if (std::get<0>(accepted)) co_return;
      tcp::socket sock = std::move(std::get<1>(accepted));
      sock.set_option(tcp::no_delay(true));
      if (self->options.tls) {
        co_spawn(self->io, serve_tls(self, std::move(sock)), asio::detached);
      } else {
        co_spawn(self->io, serve(self, beast::tcp_stream(std::move(sock))), asio::detached);
      }
    }
  }

  static Task<void> serve_tls(Impl* self, tcp::socket sock) {
    // The TLS stream takes the TCP socket. After the handshake it is handed to the same serve as
    // plain connections.
    beast::ssl_stream<beast::tcp_stream> stream(beast::tcp_stream(std::move(sock)), *self->options.tls);
    auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    co_await serve(self, std::move(stream));
  }
};

FakeBroker::FakeBroker() : FakeBroker(Options{}) {}

FakeBroker::FakeBroker(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {
  // Port 0 lets the system pick a free port, which is read back into port.
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  impl_->port = impl_->acceptor.local_endpoint().port();
  // Spawned before the thread starts. The accept loop first runs once io.run() begins.
  co_spawn(impl_->io, Impl::accept_loop(impl_.get()), asio::detached);
  impl_->thread = std::thread([impl = impl_.get()] { impl->io.run(); });
}

FakeBroker::~FakeBroker() {
  // Stopping first means no handler runs while the members are torn down. join() waits for the
  // thread to leave run().
  impl_->io.stop();
  impl_->thread.join();
  // The connections' coroutines hold sessions; they go with the I/O context, before the rest.
  impl_->sessions.clear();
}

std::string FakeBroker::endpoint() const {
  // The host comes from Options and the port from the bind. No path is added.
  return fmt::format("{}://{}:{}", impl_->options.tls ? "wss" : "ws", impl_->options.host, impl_->port);
}

std::string FakeBroker::consumer_channel(std::string_view topic) {
  // No leading '/'. Callers that need a path prepend it.
  return fmt::format("ws/v2/consumer/persistent/orvelan/devices/{}", topic);
}

const std::string& FakeBroker::token() const { return impl_->options.token; }

std::string FakeBroker::publish(std::string_view message_text, std::string_view topic) {
  // Base64-encodes the text and passes it on as the payload.
  return publish_raw_payload(base64::encode(message_text), topic);
}

std::string FakeBroker::publish_raw_payload(std::string payload, std::string_view topic) {
  std::string id;
  {
    std::lock_guard lk(impl_->m);
    // Shaped like a broker message id: a small protobuf of ledger and entry ids.
    std::uint64_t entry = impl_->next_entry++;
    std::string bytes = "\x08\x07\x10";
    do {
      unsigned char b = entry & 0x7f;
      entry >>= 7;
      if (entry) b |= 0x80;
      bytes.push_back(static_cast<char>(b));
    } while (entry);
    id = base64::encode(bytes);
    const std::string topic_path = "/" + consumer_channel(topic);
    auto& msgs = impl_->topics[topic_path];
    msgs.push_back(Message{id, std::move(payload)});
    // Only the subscriptions that exist now will see it.
    for (auto& [key, sub] : impl_->subscriptions) {
      if (sub.topic != topic_path) continue;
      Pending p;
      p.index = msgs.size() - 1;
      p.delivery.message_id = id;
      // Each current subscription of the topic gets its own entry, so two subscriptions means two
      // deliveries of one message.
      sub.pending.push_back(std::move(p));
    }
  }
  // deliver() must run on the I/O thread, so it is posted rather than called directly.
  asio::post(impl_->io, [impl = impl_.get()] { impl->deliver(); });
  return id;
}

void FakeBroker::push_raw(std::string frame) {
  // Goes to each consumer open when the handler runs. These frames bypass outstanding and the
  // pending bookkeeping.
  asio::post(impl_->io, [impl = impl_.get(), frame = std::move(frame)] {
    std::lock_guard lk(impl->m);
    for (auto& [id, s] : impl->sessions) {
      if (!s->producer) s->out->try_send(boost::system::error_code{}, Outgoing{frame, std::nullopt});
    }
  });
}

std::vector<std::string> FakeBroker::acked_ids() const {
  std::lock_guard lk(impl_->m);
  // Each getter returns a copy taken under the lock.
  return impl_->acks;
}

std::vector<std::string> FakeBroker::received_frames() const {
  std::lock_guard lk(impl_->m);
  return impl_->frames;
}

std::vector<FakeBroker::Connection> FakeBroker::connections() const {
  std::lock_guard lk(impl_->m);
  return impl_->conns;
}

std::size_t FakeBroker::open_consumers() const {
  std::lock_guard lk(impl_->m);
  return std::count_if(impl_->sessions.begin(), impl_->sessions.end(), [](const auto& e) { return !e.second->producer; });
}

std::size_t FakeBroker::open_producers() const {
  std::lock_guard lk(impl_->m);
  return std::count_if(impl_->sessions.begin(), impl_->sessions.end(), [](const auto& e) { return e.second->producer; });
}

std::vector<std::string> FakeBroker::producer_frames() const {
  std::lock_guard lk(impl_->m);
  return impl_->produced;
}

std::size_t FakeBroker::producer_frame_count() const {
  std::lock_guard lk(impl_->m);
  return impl_->produced.size();
}

std::string FakeBroker::producer_frame(std::size_t index) const {
  std::lock_guard lk(impl_->m);
  // .at() throws std::out_of_range for an index not yet received.
  return impl_->produced.at(index);
}

std::chrono::steady_clock::time_point FakeBroker::producer_frame_arrival(std::size_t index) const {
  std::lock_guard lk(impl_->m);
  return impl_->produced_at.at(index);
}

bool FakeBroker::wait_for_producer_frames(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lk(impl_->m);
  // The predicate is checked before waiting, so frames that arrived earlier count toward n.
  return impl_->produced_cv.wait_for(lk, timeout, [&] { return impl_->produced.size() >= n; });
}

// Takes effect at the next handshake. Producers already open are not affected.
void FakeBroker::set_refuse_producers(int status) { impl_->refuse_producers = status; }

void FakeBroker::close_producers(std::uint16_t code) {
  asio::post(impl_->io, [impl = impl_.get(), code] {
    std::lock_guard lk(impl->m);
    for (auto& [id, s] : impl->sessions) {
      // The writer sends a closing handshake with this code and then ends the session.
      if (s->producer) s->out->try_send(boost::system::error_code{}, Outgoing{{}, code});
    }
  });
}

void FakeBroker::drop_producers() {
  asio::post(impl_->io, [impl = impl_.get()] {
    std::vector<std::shared_ptr<Session>> ss;
    {
      std::lock_guard lk(impl->m);
      for (auto& [id, s] : impl->sessions) {
        if (s->producer) ss.push_back(s);
      }
    }
    // Closing each socket ends its session coroutines. Their cleanup then removes them from
    // sessions.
    for (auto& s : ss) s->drop();
  });
}

void FakeBroker::ping_clients(std::string payload) {
  asio::post(impl_->io, [impl = impl_.get(), payload = std::move(payload)] {
    std::lock_guard lk(impl->m);
    // Goes to producers and consumers alike. The pongs that come back are collected by the control
    // callback.
    for (auto& [id, s] : impl->sessions) s->out->try_send(boost::system::error_code{}, Outgoing{payload, std::nullopt, true});
  });
}

std::vector<std::string> FakeBroker::pongs_received() const {
  std::lock_guard lk(impl_->m);
  return impl_->pongs;
}

// An atomic read, with no lock needed.
std::size_t FakeBroker::pings_received() const { return impl_->pings; }

std::vector<FakeBroker::Delivery> FakeBroker::deliveries() const {
  std::lock_guard lk(impl_->m);
  std::vector<Delivery> out;
  // Ordered by subscription creation, then by publish order within each subscription.
  for (const auto& key : impl_->subscription_order) {
    for (const auto& p : impl_->subscriptions.at(key).pending) out.push_back(p.delivery);
  }
  return out;
}

std::size_t FakeBroker::unacked() const {
  std::lock_guard lk(impl_->m);
  std::size_t n = 0;
  for (const auto& [key, sub] : impl_->subscriptions) {
    // Counts every unacknowledged entry, whether it is waiting or in flight.
    n += std::count_if(sub.pending.begin(), sub.pending.end(), [](const Pending& p) { return !p.acked; });
  }
  return n;
}

std::size_t FakeBroker::in_flight() const {
  std::lock_guard lk(impl_->m);
  std::size_t n = 0;
  for (const auto& [key, sub] : impl_->subscriptions) {
    n += std::count_if(sub.pending.begin(), sub.pending.end(),
                       [](const Pending& p) { return !p.acked && p.in_flight_on != 0; });
  }
  return n;
}

// Applies from each reader's next check, taken before it starts a read.
void FakeBroker::set_withhold_pongs(bool withhold) { impl_->withhold = withhold; }

void FakeBroker::close_consumers(std::uint16_t code) {
  asio::post(impl_->io, [impl = impl_.get(), code] {
    std::lock_guard lk(impl->m);
    for (auto& [id, s] : impl->sessions) {
      // Consumers only. A reason already kept from a malformed frame takes precedence over this
      // code.
      if (!s->producer) s->out->try_send(boost::system::error_code{}, Outgoing{{}, code});
    }
  });
}

void FakeBroker::drop_consumers() {
  asio::post(impl_->io, [impl = impl_.get()] {
    std::vector<std::shared_ptr<Session>> ss;
    {
      std::lock_guard lk(impl->m);
      for (auto& [id, s] : impl->sessions) {
        if (!s->producer) ss.push_back(s);
      }
    }
    // Held messages go back to waiting through serve's cleanup, with their redelivery count
    // raised.
    for (auto& s : ss) s->drop();
  });
}

}  // namespace orvelan::test
