// WebSocketClient: one outbound WebSocket link ("ws://" or "wss://") on Beast, used by the broker
// links and the program channels. Reads never lose a frame to a deadline or a cancelled wait.
#pragma once
#include <boost/asio/ssl/context.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/async.hpp"

namespace orvelan::net {

struct WsLimits {
  // Incoming: a message (and so every frame of it) larger than this ends the link; Beast refuses
  // a frame from its header, before reading the payload.
  std::size_t max_message_size = 64u << 20;
  // Outgoing messages are split into frames of at most this size; an incoming frame is bounded
  // by max_message_size (Beast has no separate hook for single frames).
  std::size_t max_frame_size = 16u << 20;
};

struct WsOptions {
  WsLimits limits;
  // Bounds name resolution, TCP, TLS and the opening handshake together, so that a peer that
  // accepts TCP and never answers cannot hold a link for ever.
  std::chrono::milliseconds open_timeout = std::chrono::seconds(30);
  // Bounds each write (a message, ping, pong or close): a peer that keeps the connection open but
  // stops reading would otherwise hold the writer until TCP gives up, which with a zero window is
  // never. A write that runs out drops the connection and fails.
  std::chrono::milliseconds write_timeout = std::chrono::seconds(60);
  // For "wss://": when empty, the peer is verified against the system's trusted certificates
  // (SSL_CERT_FILE / SSL_CERT_DIR honoured). Peer and host-name verification are always on.
  std::shared_ptr<asio::ssl::context> tls;
};

enum class WsEventKind { Text, Binary, Ping, Pong, Close, End, Error, Timeout };

struct WsEvent {
  WsEventKind kind = WsEventKind::End;
  // Text or binary payload, control-frame payload, close reason, or error text.
  std::string data;
  std::uint16_t close_code = 0;
};

std::string_view to_string(WsEventKind k);

class WebSocketClient {
 public:
  ~WebSocketClient();  // drops the TCP connection without a closing handshake
  WebSocketClient(const WebSocketClient&) = delete;
  WebSocketClient& operator=(const WebSocketClient&) = delete;

  // Opens the link: the URL is used as it stands (host and port from it, path and query as the
  // request target) and no header is added to the opening handshake. Error texts never carry
  // the URL's path or query (they may hold a token).
  static Task<std::expected<std::unique_ptr<WebSocketClient>, std::string>> connect(std::string url,
                                                                                    WsOptions opts = {});

  Task<std::expected<void, std::string>> send_text(std::string text);
  // Several text messages in order, as one write turn (one hand-over to the link, one bound for
  // all): what a batch of log lines costs is then mostly the bytes. Stops at the first failure.
  Task<std::expected<void, std::string>> send_texts(std::vector<std::string> texts);
  Task<std::expected<void, std::string>> ping(std::string payload = {});
  Task<std::expected<void, std::string>> pong(std::string payload = {});
  // The closing handshake; ends when the peer has answered it.
  Task<std::expected<void, std::string>> close(std::uint16_t code = 1000, std::string reason = {});

  // The next frame or link event. With a deadline, Timeout when nothing came in time; a frame
  // that arrives afterwards is handed out by the next read. Once the link has ended (Close, End
  // or Error), every later read returns End at once. One reader at a time. Cancelling a read
  // from outside may lose the frame it was about to return: end a wait with a deadline or
  // wake() instead.
  Task<WsEvent> read(std::optional<std::chrono::steady_clock::duration> deadline = {});
  // Ends the current read, or the next one if none is waiting, with Timeout. Any thread.
  void wake();

  struct Impl;

 private:
  explicit WebSocketClient(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace orvelan::net
