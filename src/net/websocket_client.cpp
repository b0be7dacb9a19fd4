// WebSocketClient on Beast. Every operation on the stream runs on the link's strand; a read is
// started on the strand and delivers its frame through a channel, so that the caller's wait can
// end (deadline, cancellation) without cancelling the read and damaging the stream.
#include "net/websocket_client.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include <atomic>
#include <variant>

namespace orvelan::net {

namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

using PlainWs = websocket::stream<beast::tcp_stream>;
using TlsWs = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;
using Strand = asio::strand<asio::any_io_executor>;
// What the channel carries: a link event, or a marker that ends one read early (its deadline
// or a wake-up), tagged so that a marker left over from an earlier read is recognised.
struct Item {
  enum Kind { Event, Deadline, Wake } kind = Event;
  WsEvent ev;
  std::uint64_t read_no = 0;
};
using EventChannel = asio::experimental::concurrent_channel<void(boost::system::error_code, Item)>;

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

struct WebSocketClient::Impl {
  explicit Impl(asio::any_io_executor ex) : strand(asio::make_strand(ex)), events(strand, 256) {}

  Strand strand;
  std::variant<std::monostate, std::unique_ptr<PlainWs>, std::unique_ptr<TlsWs>> ws;
  std::shared_ptr<asio::ssl::context> tls;
  EventChannel events;
  AsyncMutex write_mutex;  // Beast allows one write (frame, ping, pong, close) at a time
  // Strand-only state.
  bool read_pending = false;
  bool ended = false;
  std::atomic<std::uint64_t> read_no{0};
  std::atomic<bool> woken{false};

  template <typename F>
  decltype(auto) visit(F&& f) {
    if (auto* p = std::get_if<std::unique_ptr<PlainWs>>(&ws)) return f(**p);
    return f(*std::get<std::unique_ptr<TlsWs>>(ws));
  }
};

namespace {

using Impl = WebSocketClient::Impl;

// Runs `task` on the link's strand; the caller's cancellation does not reach the stream.
template <typename T>
Task<T> on_strand(Impl& impl, Task<T> task) {
  co_return co_await asio::co_spawn(impl.strand, std::move(task),
                                    asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
}

std::string describe(const boost::system::error_code& ec) { return ec.message(); }

bool is_ip_literal(const std::string& host) {
  boost::system::error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

struct Target {
  bool tls = false;
  std::string host;          // for resolution, SNI and certificate checks
  std::string port;
  std::string host_header;   // host[:port] as written in the URL
  std::string request_target;
};

std::expected<Target, std::string> parse_target(const std::string& text) {
  auto u = boost::urls::parse_uri(text);
  if (!u) return std::unexpected(fmt::format("invalid URL: {}", u.error().message()));
  Target t;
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
  if (u->has_query()) t.request_target += "?" + std::string(u->encoded_query());
  return t;
}

void install_callbacks(Impl& impl, auto& ws, const WsLimits& limits) {
  ws.read_message_max(limits.max_message_size);
  ws.auto_fragment(true);
  ws.write_buffer_bytes(std::max<std::size_t>(8, std::min<std::size_t>(limits.max_frame_size, 1u << 20)));
  ws.set_option(websocket::stream_base::decorator([](websocket::request_type& req) {
    // The opening handshake carries only what the protocol needs.
    req.erase(beast::http::field::user_agent);
  }));
  ws.control_callback([&impl](websocket::frame_type kind, beast::string_view payload) {
    if (kind == websocket::frame_type::close) return;  // reported by the read itself
    WsEvent ev;
    ev.kind = kind == websocket::frame_type::ping ? WsEventKind::Ping : WsEventKind::Pong;
    ev.data = std::string(payload);
    // A control event that finds the queue full is dropped: only a stalled reader fills it.
    impl.events.try_send(boost::system::error_code{}, Item{Item::Event, std::move(ev), 0});
  });
}

template <typename Ws>
Task<std::expected<void, std::string>> open_stream(Impl& impl, Ws& ws, const Target& t, const WsLimits& limits) {
  tcp::resolver resolver(impl.strand);
  // (Structured bindings of awaited results are avoided: GCC 12 miscompiles them in coroutines.)
  auto resolved = co_await resolver.async_resolve(t.host, t.port, asio::as_tuple(asio::use_awaitable));
  auto rec = std::get<0>(resolved);
  if (rec) co_return std::unexpected(fmt::format("failed to resolve {}: {}", t.host, describe(rec)));
  auto connected =
      co_await beast::get_lowest_layer(ws).async_connect(std::get<1>(resolved), asio::as_tuple(asio::use_awaitable));
  auto cec = std::get<0>(connected);
  if (cec) co_return std::unexpected(fmt::format("failed to connect to {}:{}: {}", t.host, t.port, describe(cec)));
  beast::get_lowest_layer(ws).socket().set_option(tcp::no_delay(true));
  if constexpr (std::is_same_v<Ws, TlsWs>) {
    auto& ssl = ws.next_layer();
    if (!is_ip_literal(t.host) && !SSL_set_tlsext_host_name(ssl.native_handle(), t.host.c_str())) {
      co_return std::unexpected("failed to set the TLS server name");
    }
    ssl.set_verify_mode(asio::ssl::verify_peer);
    ssl.set_verify_callback(asio::ssl::host_name_verification(t.host));
    auto hec = std::get<0>(
        co_await ssl.async_handshake(asio::ssl::stream_base::client, asio::as_tuple(asio::use_awaitable)));
    if (hec) co_return std::unexpected(fmt::format("TLS handshake failed: {}", describe(hec)));
  }
  install_callbacks(impl, ws, limits);
  websocket::response_type res;
  auto wec = std::get<0>(
      co_await ws.async_handshake(res, t.host_header, t.request_target, asio::as_tuple(asio::use_awaitable)));
  if (wec) {
    if (wec == websocket::error::upgrade_declined && res.result_int() != 0) {
      co_return std::unexpected(fmt::format("HTTP error: {} {}", res.result_int(), std::string(res.reason())));
    }
    co_return std::unexpected(fmt::format("WebSocket handshake failed: {}", describe(wec)));
  }
  // The link's own keep-alive is the caller's business; no Beast time-outs from here on.
  beast::get_lowest_layer(ws).expires_never();
  websocket::stream_base::timeout to{};
  to.handshake_timeout = websocket::stream_base::none();
  to.idle_timeout = websocket::stream_base::none();
  to.keep_alive_pings = false;
  ws.set_option(to);
  co_return std::expected<void, std::string>{};
}

Task<std::expected<void, std::string>> open_on_strand(std::shared_ptr<Impl> impl, Target t, WsOptions opts) {
  if (t.tls) {
    if (!opts.tls) {
      opts.tls = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
      boost::system::error_code ec;
      opts.tls->set_default_verify_paths(ec);
      if (ec) co_return std::unexpected(fmt::format("failed to load trusted certificates: {}", describe(ec)));
    }
    impl->tls = opts.tls;
    impl->ws = std::make_unique<TlsWs>(impl->strand, *impl->tls);
  } else {
    impl->ws = std::make_unique<PlainWs>(impl->strand);
  }
  asio::steady_timer timer(impl->strand, opts.open_timeout);
  auto body = [](Impl& i, const Target& tt, const WsLimits& l) -> Task<std::expected<void, std::string>> {
    co_return co_await i.visit([&](auto& ws) { return open_stream(i, ws, tt, l); });
  };
  auto r = co_await (body(*impl, t, opts.limits) || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (r.index() == 1) {
    co_return std::unexpected(fmt::format("connection to {}:{} timed out after {} ms", t.host, t.port,
                                          opts.open_timeout.count()));
  }
  co_return std::get<0>(std::move(r));
}

// One read of one message; its result (or the link's end) goes into the event channel.
Task<void> read_one(std::shared_ptr<Impl> impl) {
  beast::flat_buffer buf;
  WsEvent ev;
  boost::system::error_code ec;
  bool text = false;
  std::tie(ec, std::ignore) = co_await impl->visit([&](auto& ws) {
    return ws.async_read(buf, asio::as_tuple(asio::use_awaitable));
  });
  if (!ec) {
    text = impl->visit([](auto& ws) { return ws.got_text(); });
    ev.kind = text ? WsEventKind::Text : WsEventKind::Binary;
    ev.data = beast::buffers_to_string(buf.data());
  } else if (ec == websocket::error::closed) {
    auto reason = impl->visit([](auto& ws) { return ws.reason(); });
    ev.kind = WsEventKind::Close;
    ev.close_code = reason.code;
    ev.data = std::string(reason.reason.data(), reason.reason.size());
    impl->ended = true;
  } else if (ec == asio::error::eof || ec == beast::error::timeout || ec == asio::ssl::error::stream_truncated ||
             ec == asio::error::connection_reset || ec == asio::error::operation_aborted) {
    ev.kind = WsEventKind::End;
    ev.data = describe(ec);
    impl->ended = true;
  } else {
    ev.kind = WsEventKind::Error;
    ev.data = describe(ec);
    impl->ended = true;
  }
  impl->read_pending = false;
  // Named, not a temporary inside the co_await: GCC 12 copies such aggregates bitwise into the
  // coroutine frame and the moved-from string is then freed twice.
  Item item{Item::Event, std::move(ev), 0};
  co_await impl->events.async_send(boost::system::error_code{}, std::move(item), asio::as_tuple(asio::use_awaitable));
}

}  // namespace

WebSocketClient::~WebSocketClient() {
  if (!impl_) return;
  asio::post(impl_->strand, [impl = impl_] {
    impl->ended = true;
    if (!std::holds_alternative<std::monostate>(impl->ws)) {
      impl->visit([](auto& ws) {
        boost::system::error_code ec;
        beast::get_lowest_layer(ws).socket().close(ec);
      });
    }
    impl->events.close();
  });
}

Task<std::expected<std::unique_ptr<WebSocketClient>, std::string>> WebSocketClient::connect(std::string url,
                                                                                            WsOptions opts) {
  auto t = parse_target(url);
  if (!t) co_return std::unexpected(t.error());
  auto impl = std::make_shared<Impl>(co_await asio::this_coro::executor);
  auto r = co_await on_strand(*impl, open_on_strand(impl, std::move(*t), std::move(opts)));
  if (!r) {
    std::unique_ptr<WebSocketClient> dropped(new WebSocketClient(impl));  // closes the socket
    co_return std::unexpected(r.error());
  }
  co_return std::unique_ptr<WebSocketClient>(new WebSocketClient(std::move(impl)));
}

namespace {
enum class WriteKind { Text, Ping, Pong, Close };

Task<std::expected<void, std::string>> write_on_strand(std::shared_ptr<Impl> impl, WriteKind kind, std::string data,
                                                       std::uint16_t code) {
  auto guard = co_await impl->write_mutex.lock();
  boost::system::error_code ec;
  switch (kind) {
    case WriteKind::Text:
      std::tie(ec, std::ignore) = co_await impl->visit([&](auto& ws) {
        ws.text(true);
        return ws.async_write(asio::buffer(data), asio::as_tuple(asio::use_awaitable));
      });
      break;
    case WriteKind::Ping:
      std::tie(ec) = co_await impl->visit([&](auto& ws) {
        return ws.async_ping(websocket::ping_data(data.data(), data.size()), asio::as_tuple(asio::use_awaitable));
      });
      break;
    case WriteKind::Pong:
      std::tie(ec) = co_await impl->visit([&](auto& ws) {
        return ws.async_pong(websocket::ping_data(data.data(), data.size()), asio::as_tuple(asio::use_awaitable));
      });
      break;
    case WriteKind::Close:
      std::tie(ec) = co_await impl->visit([&](auto& ws) {
        return ws.async_close(websocket::close_reason(static_cast<websocket::close_code>(code), data), asio::as_tuple(asio::use_awaitable));
      });
      impl->ended = true;
      break;
  }
  if (ec) co_return std::unexpected(describe(ec));
  co_return std::expected<void, std::string>{};
}
}  // namespace

Task<std::expected<void, std::string>> WebSocketClient::send_text(std::string text) {
  co_return co_await on_strand(*impl_, write_on_strand(impl_, WriteKind::Text, std::move(text), 0));
}

Task<std::expected<void, std::string>> WebSocketClient::ping(std::string payload) {
  if (payload.size() > 125) co_return std::unexpected("control frame payload too long");
  co_return co_await on_strand(*impl_, write_on_strand(impl_, WriteKind::Ping, std::move(payload), 0));
}

Task<std::expected<void, std::string>> WebSocketClient::pong(std::string payload) {
  if (payload.size() > 125) co_return std::unexpected("control frame payload too long");
  co_return co_await on_strand(*impl_, write_on_strand(impl_, WriteKind::Pong, std::move(payload), 0));
}

Task<std::expected<void, std::string>> WebSocketClient::close(std::uint16_t code, std::string reason) {
  if (reason.size() > 123) reason.resize(123);
  co_return co_await on_strand(*impl_, write_on_strand(impl_, WriteKind::Close, std::move(reason), code));
}

Task<WsEvent> WebSocketClient::read(std::optional<std::chrono::steady_clock::duration> deadline) {
  auto impl = impl_;
  std::uint64_t no = ++impl->read_no;
  if (impl->woken.exchange(false)) co_return WsEvent{WsEventKind::Timeout, {}, 0};
  asio::dispatch(impl->strand, [impl] {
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
    timer.emplace(impl->strand, *deadline);
    timer->async_wait([impl, no](boost::system::error_code ec) {
      if (!ec) impl->events.try_send(boost::system::error_code{}, Item{Item::Deadline, {}, no});
    });
  }
  for (;;) {
    auto received = co_await impl->events.async_receive(asio::as_tuple(asio::use_awaitable));
    if (std::get<0>(received)) co_return WsEvent{WsEventKind::End, "connection closed", 0};
    Item& item = std::get<1>(received);
    switch (item.kind) {
      case Item::Event:
        co_return std::move(item.ev);
      case Item::Deadline:
        if (item.read_no == no) co_return WsEvent{WsEventKind::Timeout, {}, 0};
        break;  // left over from an earlier read
      case Item::Wake:
        if (impl->woken.exchange(false)) co_return WsEvent{WsEventKind::Timeout, {}, 0};
        break;  // already taken by a read that started after it
    }
  }
}

void WebSocketClient::wake() {
  impl_->woken = true;
  impl_->events.try_send(boost::system::error_code{}, Item{Item::Wake, {}, 0});
}

}  // namespace orvelan::net
