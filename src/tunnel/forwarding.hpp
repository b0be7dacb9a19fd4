// Forwarding of one tunnel request to its target HTTP service, and the producer writer that sends
// the wrapped responses to the broker.
#pragma once
#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/async.hpp"
#include "net/http_client.hpp"
#include "net/websocket_client.hpp"
#include "tunnel/outgoing_queue.hpp"
#include "tunnel/tunnel_message.hpp"

namespace orvelan::tunnel {

inline constexpr std::string_view kTarget = "quelton::parts::rudavuv";

struct ForwardRequest {
  std::string request_id;
  std::string forward_url;
  std::string method;
  std::string path;
  HeaderMap headers;
  std::optional<std::string> body;  // standard Base64
};

struct ForwardOptions {
  // A target that has not answered in full by then gets a 502, so that forwarding tasks cannot
  // pile up behind targets that accept connections and never answer.
  std::chrono::milliseconds request_timeout = std::chrono::seconds(120);
  // The largest wrapped producer frame sent; a larger answer is replaced by a 502.
  std::size_t max_frame = 31457280;
};

// "forward_url" without its trailing slashes, then "path" as it stands.
std::string target_url(std::string_view forward_url, std::string_view path);
// The method in upper case, or nothing when it is not an HTTP token.
std::optional<std::string> normalize_method(std::string_view method);
// Whether a request header is left out when forwarding: host, connection, keep-alive and
// transfer-encoding, in any letter case.
bool is_dropped_request_header(std::string_view name);
// The answer's headers as the tunnel response carries them: names in lower case, values of tab
// and printable ASCII only (others left out), the last value of a repeated name.
HeaderMap response_headers(const net::Headers& headers);

// Performs the request and puts exactly one wrapped response on the queue (the target's answer,
// or a 400 or 502 made up here), unless the queue is closed.
Task<void> handle_forwarded_request(ForwardRequest request, QueueSender out, std::shared_ptr<net::HttpClient> http,
                                    ForwardOptions options = {});

// Fired once when a connection's writer ends; the tunnel's read on its consumer link is woken so
// that the tunnel notices at once.
class ProducerLost {
 public:
  void watch(std::weak_ptr<net::WebSocketClient> consumer);
  void fire();
  bool fired() const { return fired_; }

 private:
  std::atomic<bool> fired_{false};
  std::mutex m_;
  std::weak_ptr<net::WebSocketClient> consumer_;
};

struct WriterOptions {
  std::chrono::milliseconds ping_period = std::chrono::seconds(60);
  // Messages longer than this are announced before they are written.
  std::size_t large_message = 1000000;
};

// Writes the queued frames to the producer link, pings it, logs the broker's receipts and ends
// when the link or the queue is finished; then fires `lost`.
Task<void> run_producer_writer(std::shared_ptr<net::WebSocketClient> producer, QueueReceiver queue,
                               std::shared_ptr<ProducerLost> lost, WriterOptions options = {});

}  // namespace orvelan::tunnel
