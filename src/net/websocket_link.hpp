// Internal to WebSocketClient: one WebSocket stream, plain or TLS, behind an interface, so that
// each of Beast's two heavy stream types is compiled in a translation unit of its own
// (websocket_plain.cpp, websocket_tls.cpp). Only src/net includes this header.
#pragma once
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/strand.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "core/async.hpp"
#include "net/websocket_client.hpp"

namespace orvelan::net::detail {

using WsStrand = asio::strand<asio::any_io_executor>;

// What the client's event channel carries: a link event, or a marker that ends one read early
// (its deadline or a wake-up), tagged so that a marker left over from an earlier read is recognised.
struct WsItem {
  enum Kind { Event, Deadline, Wake } kind = Event;
  WsEvent ev;
  std::uint64_t read_no = 0;
};
using WsEventChannel = asio::experimental::concurrent_channel<void(boost::system::error_code, WsItem)>;

struct WsTarget {
  bool tls = false;
  std::string host;          // for resolution, SNI and certificate checks
  std::string port;
  std::string host_header;   // host[:port] as written in the URL
  std::string request_target;
};

// Every operation runs on the link's strand, one read and one write at a time.
class WsLink {
 public:
  virtual ~WsLink() = default;
  // Resolution, TCP, TLS (for wss) and the opening handshake. Ping and pong frames that arrive
  // later go into `events` as they come.
  virtual Task<std::expected<void, std::string>> open(const WsTarget& t, const WsLimits& limits,
                                                      WsEventChannel& events) = 0;
  // One message, or how the link ended (Close, End, Error).
  virtual Task<WsEvent> read() = 0;
  // Sends the message in pieces and adds each piece's length to `*written` once it is sent, so
  // that a bound on the write can tell a slow peer from one that takes nothing.
  virtual Task<boost::system::error_code> write_text(const std::string& data, std::size_t* written) = 0;
  virtual Task<boost::system::error_code> ping(const std::string& data) = 0;
  virtual Task<boost::system::error_code> pong(const std::string& data) = 0;
  virtual Task<boost::system::error_code> close(std::uint16_t code, const std::string& reason) = 0;
  // Drops the TCP connection without a closing handshake.
  virtual void drop() = 0;
};

std::unique_ptr<WsLink> make_plain_link(const WsStrand& strand);
std::unique_ptr<WsLink> make_tls_link(const WsStrand& strand, asio::ssl::context& tls);

}  // namespace orvelan::net::detail
