// The "ws://" stream of WebSocketClient, compiled apart from the TLS one.
#include "net/websocket_stream.hpp"

namespace orvelan::net::detail {

std::unique_ptr<WsLink> make_plain_link(const WsStrand& strand) { return std::make_unique<WsLinkOf<PlainWs>>(strand); }

}  // namespace orvelan::net::detail
