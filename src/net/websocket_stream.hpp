// Internal to WebSocketClient: the WsLink of one Beast stream type. Included by exactly one
// translation unit per stream type.
#pragma once
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <fmt/format.h>

#include <type_traits>

#include "net/websocket_link.hpp"

namespace orvelan::net::detail {

namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;

using PlainWs = websocket::stream<beast::tcp_stream>;
using TlsWs = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

// A message goes out in frames of this size, which is also the stream's write buffer (where a
// client's frame is masked): a large message is not copied whole, and the peer's progress on it
// shows after each frame.
inline constexpr std::size_t kWritePiece = 64 * 1024;

// Gives only the code's message; the error texts built from it below name at most the host and
// port, never the request target.
inline std::string describe(const boost::system::error_code& ec) { return ec.message(); }

// True when the host parses as an IPv4 or IPv6 address. Such a host is sent no SNI name below,
// since a TLS server name must be a DNS name.
inline bool is_ip_literal(const std::string& host) {
  boost::system::error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

// Implements WsLink over the Beast stream Ws (PlainWs or TlsWs). The constructor forwards its
// arguments to the stream, so the plain link is built from a strand alone and the TLS link from a
// strand and an SSL context.
template <typename Ws>
class WsLinkOf final : public WsLink {
 public:
  template <typename... Args>
  explicit WsLinkOf(Args&&... args) : ws_(std::forward<Args>(args)...) {}

  Task<std::expected<void, std::string>> open(const WsTarget& t, const WsLimits& limits,
                                              WsEventChannel& events) override {
    using tcp = asio::ip::tcp;
    // The resolver runs on the stream's executor, so resolution stays on the link's strand.
    tcp::resolver resolver(ws_.get_executor());
    // (Structured bindings of awaited results are avoided: GCC 12 miscompiles them in coroutines.)
    auto resolved = co_await resolver.async_resolve(t.host, t.port, asio::as_tuple(asio::use_awaitable));
    auto rec = std::get<0>(resolved);
    if (rec) co_return std::unexpected(fmt::format("failed to resolve {}: {}", t.host, describe(rec)));
    auto connected =
        co_await beast::get_lowest_layer(ws_).async_connect(std::get<1>(resolved), asio::as_tuple(asio::use_awaitable));
    auto cec = std::get<0>(connected);
    if (cec) co_return std::unexpected(fmt::format("failed to connect to {}:{}: {}", t.host, t.port, describe(cec)));
    // Nagle is off, so small frames such as pings and pongs go out at once rather than waiting
    // behind an acknowledgement.
    beast::get_lowest_layer(ws_).socket().set_option(tcp::no_delay(true));
    // This branch is discarded at compile time for PlainWs, so the plain translation unit never
    // touches OpenSSL.
    if constexpr (std::is_same_v<Ws, TlsWs>) {
      auto& ssl = ws_.next_layer();
      // TLS 1.2 at least, whatever the context or the system's OpenSSL configuration allows.
      if (!SSL_set_min_proto_version(ssl.native_handle(), TLS1_2_VERSION)) {
        co_return std::unexpected("failed to set the TLS version floor");
      }
      if (!is_ip_literal(t.host) && !SSL_set_tlsext_host_name(ssl.native_handle(), t.host.c_str())) {
        co_return std::unexpected("failed to set the TLS server name");
      }
      // The peer must present a chain that verifies and names t.host; otherwise the TLS handshake
      // below fails.
      ssl.set_verify_mode(asio::ssl::verify_peer);
      ssl.set_verify_callback(asio::ssl::host_name_verification(t.host));
      auto hec = std::get<0>(
          co_await ssl.async_handshake(asio::ssl::stream_base::client, asio::as_tuple(asio::use_awaitable)));
      if (hec) co_return std::unexpected(fmt::format("TLS handshake failed: {}", describe(hec)));
    }
    // This must come before the handshake: the decorator shapes the upgrade request itself, and
    // the limits and control callback are in force from the first frame.
    install_callbacks(limits, events);
    websocket::response_type res;
    auto wec = std::get<0>(
        co_await ws_.async_handshake(res, t.host_header, t.request_target, asio::as_tuple(asio::use_awaitable)));
    if (wec) {
      // A declined upgrade with a parsed status means the server answered with plain HTTP,
      // reported for example as "HTTP error: 401 Unauthorized". A status of 0 means no response
      // was read.
      if (wec == websocket::error::upgrade_declined && res.result_int() != 0) {
        co_return std::unexpected(fmt::format("HTTP error: {} {}", res.result_int(), std::string(res.reason())));
      }
      co_return std::unexpected(fmt::format("WebSocket handshake failed: {}", describe(wec)));
    }
    // The link's own keep-alive is the caller's business; no Beast time-outs from here on.
    beast::get_lowest_layer(ws_).expires_never();
    // With no idle timeout and no keep-alive pings, Beast never ends a quiet link or pings on its
    // own; a read waits until a message arrives or the link ends.
    websocket::stream_base::timeout to{};
    to.handshake_timeout = websocket::stream_base::none();
    to.idle_timeout = websocket::stream_base::none();
    to.keep_alive_pings = false;
    ws_.set_option(to);
    co_return std::expected<void, std::string>{};
  }

  // Reads one whole message into a fresh buffer. Control frames are handled inside async_read
  // through the control callback and do not end the read.
  Task<WsEvent> read() override {
    beast::flat_buffer buf;
    WsEvent ev;
    auto r = co_await ws_.async_read(buf, asio::as_tuple(asio::use_awaitable));
    boost::system::error_code ec = std::get<0>(r);
    if (!ec) {
      ev.kind = ws_.got_text() ? WsEventKind::Text : WsEventKind::Binary;
      ev.data = beast::buffers_to_string(buf.data());
    } else if (ec == websocket::error::closed) {
      auto reason = ws_.reason();
      ev.kind = WsEventKind::Close;
      ev.close_code = reason.code;
      ev.data = std::string(reason.reason.data(), reason.reason.size());
    } else if (ec == asio::error::eof || ec == beast::error::timeout || ec == asio::ssl::error::stream_truncated ||
               ec == asio::error::connection_reset || ec == asio::error::operation_aborted) {
      ev.kind = WsEventKind::End;
      ev.data = describe(ec);
    } else {
      ev.kind = WsEventKind::Error;
      ev.data = describe(ec);
    }
    co_return ev;
  }

  // For example, 150 KiB goes out as frames of 64, 64 and 22 KiB, and only the last has FIN set.
  // *written is added to rather than reset, so the caller zeroes it. An empty string still sends
  // one empty final frame.
  Task<boost::system::error_code> write_text(const std::string& data, std::size_t* written) override {
    ws_.text(true);
    std::size_t at = 0;
    do {
      const std::size_t n = std::min(kWritePiece, data.size() - at);
      const bool last = at + n == data.size();
      auto [ec, sent] = co_await ws_.async_write_some(last, asio::buffer(data.data() + at, n),
                                                      asio::as_tuple(asio::use_awaitable));
      if (ec) co_return ec;
      at += n;
      if (written != nullptr) *written += n;
    } while (at < data.size());
    co_return boost::system::error_code{};
  }

  Task<boost::system::error_code> ping(const std::string& data) override {
    auto r = co_await ws_.async_ping(websocket::ping_data(data.data(), data.size()), asio::as_tuple(asio::use_awaitable));
    co_return std::get<0>(r);
  }

  Task<boost::system::error_code> pong(const std::string& data) override {
    auto r = co_await ws_.async_pong(websocket::ping_data(data.data(), data.size()), asio::as_tuple(asio::use_awaitable));
    co_return std::get<0>(r);
  }

  // Sends the close frame and waits for the peer's answer; the code is passed to Beast unchecked.
  Task<boost::system::error_code> close(std::uint16_t code, const std::string& reason) override {
    auto r = co_await ws_.async_close(websocket::close_reason(static_cast<websocket::close_code>(code), reason),
                                      asio::as_tuple(asio::use_awaitable));
    co_return std::get<0>(r);
  }

  // Outstanding reads and writes on the socket then finish with an error; the close error itself
  // is ignored.
  void drop() override {
    boost::system::error_code ec;
    beast::get_lowest_layer(ws_).socket().close(ec);
  }

 private:
  void install_callbacks(const WsLimits& limits, WsEventChannel& events) {
    ws_.read_message_max(limits.max_message_size);
    ws_.auto_fragment(true);
    // With the default 16 MiB the buffer is 64 KiB; a max_frame_size of 1000 gives 1000; 0 gives
    // 8, the floor kept here.
    ws_.write_buffer_bytes(std::max<std::size_t>(8, std::min(limits.max_frame_size, kWritePiece)));
    ws_.set_option(websocket::stream_base::decorator([](websocket::request_type& req) {
      // The opening handshake carries only what the protocol needs.
      req.erase(beast::http::field::user_agent);
    }));
    // The channel is captured by reference, so it must outlive every read on this link. Beast
    // answers pings itself during a read; this only reports them, with read_no 0 since they belong
    // to no read.
    ws_.control_callback([&events](websocket::frame_type kind, beast::string_view payload) {
      if (kind == websocket::frame_type::close) return;  // reported by the read itself
      WsEvent ev;
      ev.kind = kind == websocket::frame_type::ping ? WsEventKind::Ping : WsEventKind::Pong;
      ev.data = std::string(payload);
      // A control event that finds the queue full is dropped: only a stalled reader fills it.
      events.try_send(boost::system::error_code{}, WsItem{WsItem::Event, std::move(ev), 0});
    });
  }

  Ws ws_;
};

}  // namespace orvelan::net::detail
