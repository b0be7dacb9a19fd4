// WebSocketClient on Beast. Every operation on the stream runs on the link's strand; a read is
// started on the strand and delivers its frame through a channel, so that the caller's wait can
// end (deadline, cancellation) without cancelling the read and damaging the stream.
#include "net/websocket_client.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include <atomic>

#include "net/websocket_link.hpp"

namespace orvelan::net {

using namespace asio::experimental::awaitable_operators;
using detail::WsTarget;
using Item = detail::WsItem;

// Maps each event kind to its lowercase name; a value outside the listed kinds gives "?".
std::string_view to_string(WsEventKind k) {
  switch (k) {
    case WsEventKind::Text: return "text";
    case WsEventKind::Binary: return "binary";
    case WsEventKind::Ping: return "ping";
    case WsEventKind::Pong: return "pong";
    case WsEventKind::Close: return "close";
    case WsEventKind::End: return "end";
    case WsEventKind::Error: return "error";
    case WsEventKind::Timeout: return "timeout";
  }
  return "?";
}

// Held through a shared_ptr so that work posted to the strand, such as a spawned read or the
// destructor's cleanup, keeps this state alive after the client object is gone. The event channel
// runs on the same strand and holds up to 256 items before a send has to wait.
struct WebSocketClient::Impl {
  explicit Impl(asio::any_io_executor ex) : strand(asio::make_strand(ex)), events(strand, 256) {}

  detail::WsStrand strand;
  std::shared_ptr<asio::ssl::context> tls;
  detail::WsEventChannel events;
  std::unique_ptr<detail::WsLink> link;  // after what it refers to, so that it goes first
  AsyncMutex write_mutex;  // Beast allows one write (frame, ping, pong, close) at a time
  std::chrono::milliseconds write_timeout{std::chrono::seconds(60)};
  // Strand-only state.
  bool read_pending = false;
  // Set once a read returns anything but a text or binary frame, once a close frame is written, or
  // once a stalled write is cut; later reads then report End without touching the stream.
  bool ended = false;
  // Each read() takes the next number, and a deadline item carries it, so a timer left over from
  // an earlier read cannot end a later one. It is atomic because read() increments it off the
  // strand.
  std::atomic<std::uint64_t> read_no{0};
  // Set by wake() and consumed with exchange(false), so one wake ends at most one read.
  std::atomic<bool> woken{false};
};

namespace {

using Impl = WebSocketClient::Impl;

// Runs `task` on the link's strand; the caller's cancellation does not reach the stream.
template <typename T>
Task<T> on_strand(Impl& impl, Task<T> task) {
  // The empty cancellation slot keeps the caller's cancellation from reaching the spawned task. A
  // cancelled caller stops waiting, but the stream operation still runs to its end.
  co_return co_await asio::co_spawn(impl.strand, std::move(task),
                                    asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
}

std::expected<WsTarget, std::string> parse_target(const std::string& text) {
  auto u = boost::urls::parse_uri(text);
  if (!u) return std::unexpected(fmt::format("invalid URL: {}", u.error().message()));
  WsTarget t;
  if (u->scheme() == "wss") {
    t.tls = true;
  } else if (u->scheme() != "ws") {
    return std::unexpected("URL scheme not supported");
  }
  if (!u->has_authority() || u->host().empty()) return std::unexpected("URL has no host");
  t.host = u->host_address();
  t.port = u->has_port() ? std::string(u->port()) : (t.tls ? "443" : "80");
  t.host_header = std::string(u->encoded_host_and_port());
  t.request_target = u->encoded_path().empty() ? "/" : std::string(u->encoded_path());
  if (u->has_query()) {
    t.request_target += '?';
    t.request_target += std::string_view(u->encoded_query());
  }
  return t;
}

// Must run on the strand, because it creates the link that every later operation uses there.
Task<std::expected<void, std::string>> open_on_strand(std::shared_ptr<Impl> impl, WsTarget t, WsOptions opts) {
  impl->write_timeout = opts.write_timeout;
  if (t.tls) {
    // With no TLS context supplied, a client context is built with the system's default trust
    // store.
    if (!opts.tls) {
      opts.tls = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
      boost::system::error_code ec;
      opts.tls->set_default_verify_paths(ec);
      if (ec) co_return std::unexpected(fmt::format("failed to load trusted certificates: {}", ec.message()));
    }
    impl->tls = opts.tls;
    impl->link = detail::make_tls_link(impl->strand, *impl->tls);
  } else {
    impl->link = detail::make_plain_link(impl->strand);
  }
  asio::steady_timer timer(impl->strand, opts.open_timeout);
  auto body = [](Impl& i, const WsTarget& tt, const WsLimits& l) -> Task<std::expected<void, std::string>> {
    co_return co_await i.link->open(tt, l, i.events);
  };
  // Whichever of the two finishes first decides the result, and the other one is cancelled. Index
  // 1 means the timer fired before the handshake ended.
  auto r = co_await (body(*impl, t, opts.limits) || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (r.index() == 1) {
    co_return std::unexpected(fmt::format("connection to {}:{} timed out after {} ms", t.host, t.port,
                                          opts.open_timeout.count()));
  }
  co_return std::get<0>(std::move(r));
}

// One read of one message; its result (or the link's end) goes into the event channel.
Task<void> read_one(std::shared_ptr<Impl> impl) {
  // Any kind other than Text or Binary marks the link as ended, so no further read is started on
  // it.
  WsEvent ev = co_await impl->link->read();
  if (ev.kind != WsEventKind::Text && ev.kind != WsEventKind::Binary) impl->ended = true;
  // Cleared before the send, so a read() that arrives while this item waits for room in the
  // channel can start the next read at once.
  impl->read_pending = false;
  // Named, not a temporary inside the co_await: GCC 12 copies such aggregates bitwise into the
  // coroutine frame and the moved-from string is then freed twice.
  Item item{Item::Event, std::move(ev), 0};
  co_await impl->events.async_send(boost::system::error_code{}, std::move(item), asio::as_tuple(asio::use_awaitable));
}

}  // namespace

// The cleanup runs on the strand, with its own copy of the shared state. Closing the channel ends
// any pending receive with an error, which read() turns into End.
WebSocketClient::~WebSocketClient() {
  if (!impl_) return;
  asio::post(impl_->strand, [impl = impl_] {
    impl->ended = true;
    if (impl->link) impl->link->drop();
    impl->events.close();
  });
}

Task<std::expected<std::unique_ptr<WebSocketClient>, std::string>> WebSocketClient::connect(std::string url,
                                                                                            WsOptions opts) {
  auto t = parse_target(url);
  if (!t) co_return std::unexpected(t.error());
  // The strand is made from the caller's executor, so the link runs on the caller's run time.
  auto impl = std::make_shared<Impl>(co_await asio::this_coro::executor);
  auto r = co_await on_strand(*impl, open_on_strand(impl, std::move(*t), std::move(opts)));
  if (!r) {
    // Wrapped only so that its destructor drops the half-opened link and closes the channel.
    std::unique_ptr<WebSocketClient> dropped(new WebSocketClient(impl));  // closes the socket
    co_return std::unexpected(r.error());
  }
  co_return std::unique_ptr<WebSocketClient>(new WebSocketClient(std::move(impl)));
}

namespace {
enum class WriteKind { Text, Ping, Pong, Close };

Task<std::expected<void, std::string>> write_on_strand(std::shared_ptr<Impl> impl, WriteKind kind, std::string data,
                                                       std::uint16_t code, std::vector<std::string> more = {}) {
  // Held for the whole write, including every message of a batch, so two calls never interleave
  // frames.
  auto guard = co_await impl->write_mutex.lock();
  // The bound: a write cut when the peer has taken nothing of it for the write time-out, however
  // long a large message takes as a whole. Its handler runs on the strand, like this write.
  struct Bound {
    asio::steady_timer timer;
    std::chrono::milliseconds period;
    int phase = 1;  // the write has ended (0), is running (1), was cut (2)
    std::size_t written = 0;
    std::size_t seen = 0;
    Bound(asio::any_io_executor ex, std::chrono::milliseconds p) : timer(std::move(ex)), period(p) {}
    // Acts as a progress watchdog: while the byte count moves, it re-arms for another period.
    // Example: with a 60 s period, if `written` went from 0 to 4096, `seen` becomes 4096 and the
    // timer re-arms; a full period with no change cuts the write.
    static void arm(std::shared_ptr<Bound> b, std::shared_ptr<Impl> impl) {
      b->timer.expires_after(b->period);
      b->timer.async_wait([b, impl](boost::system::error_code ec) {
        if (ec || b->phase != 1) return;
        if (b->written != b->seen) {
          b->seen = b->written;
          arm(b, impl);
          return;
        }
        b->phase = 2;
        impl->link->drop();
      });
    }
  };
  auto state = std::make_shared<Bound>(impl->strand, impl->write_timeout);
  Bound::arm(state, impl);
  boost::system::error_code ec;
  switch (kind) {
    case WriteKind::Text:
      ec = co_await impl->link->write_text(data, &state->written);
      // A batch stops at the first error or once the watchdog has cut the link.
      for (std::size_t i = 0; i < more.size() && !ec && state->phase == 1; ++i) {
        ec = co_await impl->link->write_text(more[i], &state->written);
      }
      break;
    case WriteKind::Ping:
      ec = co_await impl->link->ping(data);
      break;
    case WriteKind::Pong:
      ec = co_await impl->link->pong(data);
      break;
    case WriteKind::Close:
      ec = co_await impl->link->close(code, data);
      // After a close frame has been sent, further reads report End instead of reading the stream.
      impl->ended = true;
      break;
  }
  const bool cut = state->phase == 2;
  // Set to 0 before the cancel, so a timer handler that is already queued sees the write as ended
  // and returns.
  state->phase = 0;
  state->timer.cancel();
  if (cut) {
    impl->ended = true;
    co_return std::unexpected(fmt::format("the peer took nothing for {} ms; connection dropped",
                                          impl->write_timeout.count()));
  }
  if (ec) co_return std::unexpected(ec.message());
  co_return std::expected<void, std::string>{};
}
}  // namespace

Task<std::expected<void, std::string>> WebSocketClient::send_text(std::string text) {
  co_return co_await on_strand(*impl_, write_on_strand(impl_, WriteKind::Text, std::move(text), 0));
}

Task<std::expected<void, std::string>> WebSocketClient::send_texts(std::vector<std::string> texts) {
  // An empty batch succeeds without taking the lock or touching the strand.
  if (texts.empty()) co_return std::expected<void, std::string>{};
  std::string first = std::move(texts.front());
  texts.erase(texts.begin());
  co_return co_await on_strand(*impl_, write_on_strand(impl_, WriteKind::Text, std::move(first), 0, std::move(texts)));
}

Task<std::expected<void, std::string>> WebSocketClient::ping(std::string payload) {
  // 125 bytes is the largest payload a WebSocket control frame may carry.
  if (payload.size() > 125) co_return std::unexpected("control frame payload too long");
  co_return co_await on_strand(*impl_, write_on_strand(impl_, WriteKind::Ping, std::move(payload), 0));
}

Task<std::expected<void, std::string>> WebSocketClient::pong(std::string payload) {
  if (payload.size() > 125) co_return std::unexpected("control frame payload too long");
  co_return co_await on_strand(*impl_, write_on_strand(impl_, WriteKind::Pong, std::move(payload), 0));
}

Task<std::expected<void, std::string>> WebSocketClient::close(std::uint16_t code, std::string reason) {
  // 123 bytes leaves room for the 2-byte close code within the 125-byte control frame payload.
  if (reason.size() > 123) reason.resize(123);
  co_return co_await on_strand(*impl_, write_on_strand(impl_, WriteKind::Close, std::move(reason), code));
}

Task<WsEvent> WebSocketClient::read(std::optional<std::chrono::steady_clock::duration> deadline) {
  auto impl = impl_;
  std::uint64_t no = ++impl->read_no;
  // A wake that came before this read ends it at once, as a Timeout.
  if (impl->woken.exchange(false)) co_return WsEvent{WsEventKind::Timeout, {}, 0};
  asio::dispatch(impl->strand, [impl] {
    // A read already running will deliver its frame through the channel, so no second stream read
    // is started.
    if (impl->read_pending) return;
    if (impl->ended) {
      impl->events.try_send(boost::system::error_code{},
                            Item{Item::Event, WsEvent{WsEventKind::End, "connection closed", 0}, 0});
      return;
    }
    impl->read_pending = true;
    asio::co_spawn(impl->strand, read_one(impl), asio::detached);
  });
  std::optional<asio::steady_timer> timer;
  if (deadline) {
    // The timer is destroyed when this coroutine returns, which cancels it. The handler then sees
    // an error code and sends nothing.
    timer.emplace(impl->strand, *deadline);
    timer->async_wait([impl, no](boost::system::error_code ec) {
      if (!ec) impl->events.try_send(boost::system::error_code{}, Item{Item::Deadline, {}, no});
    });
  }
  for (;;) {
    auto received = co_await impl->events.async_receive(asio::as_tuple(asio::use_awaitable));
    // An error here means the channel was closed by the destructor.
    if (std::get<0>(received)) co_return WsEvent{WsEventKind::End, "connection closed", 0};
    Item& item = std::get<1>(received);
    switch (item.kind) {
      case Item::Event:
        co_return std::move(item.ev);
      case Item::Deadline:
        if (item.read_no == no) co_return WsEvent{WsEventKind::Timeout, {}, 0};
        break;  // left over from an earlier read
      case Item::Wake:
        // The flag, not the item, decides the outcome. A read that began after the wake may
        // already have consumed the flag and leaves this item with nothing to do.
        if (impl->woken.exchange(false)) co_return WsEvent{WsEventKind::Timeout, {}, 0};
        break;  // already taken by a read that started after it
    }
  }
}

// The flag is set before the item is sent, so whichever reader sees the item also finds the flag
// set.
void WebSocketClient::wake() {
  impl_->woken = true;
  impl_->events.try_send(boost::system::error_code{}, Item{Item::Wake, {}, 0});
}

}  // namespace orvelan::net
