// The "wss://" stream of WebSocketClient, compiled apart from the plain one.
#include "net/websocket_stream.hpp"

namespace orvelan::net::detail {

std::unique_ptr<WsLink> make_tls_link(const WsStrand& strand, asio::ssl::context& tls) {
  return std::make_unique<WsLinkOf<TlsWs>>(strand, tls);
}

}  // namespace orvelan::net::detail
