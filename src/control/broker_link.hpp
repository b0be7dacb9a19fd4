// The broker consumer link of command and control: the consumer URL, the frames the broker
// pushes, acknowledgements and keep-alive pings, and the task that owns the connection.
#pragma once
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/async.hpp"
#include "core/connection_mode.hpp"
#include "core/json.hpp"
#include "net/websocket_client.hpp"

namespace orvelan::control {

// What a successful authorization yields for the consumer link.
struct ApiSocketCreds {
  std::string channel;
  std::string token;
};
using Authenticator = std::function<Task<std::optional<ApiSocketCreds>>()>;

// One frame pushed by the broker; other members ("properties", "publishTime", …) are ignored.
struct MessageEnvelope {
  std::string message_id;  // "messageId", opaque, echoed in the acknowledgement
  std::string payload;     // standard Base64 of the message text
  static std::expected<MessageEnvelope, std::string> read(const json::bj::value& v);
  // The message text, or the error text to log.
  std::expected<std::string, std::string> decode_payload() const;
};

// Ten characters drawn uniformly from A-Z, a-z, 0-9; new for every connection attempt.
std::string get_subscription_name();
// application/x-www-form-urlencoded: letters, digits, "*-._" as they are, space as "+", every
// other byte as "%XX".
std::string form_urlencode(std::string_view text);
// endpoint "/" channel "/" subscription, then "?subscriptionType=Key_Shared&receiverQueueSize=50&
// token=…". The error says why the joined text is not a URL (it never contains the token).
std::expected<std::string, std::string> build_consumer_url(std::string_view endpoint, std::string_view channel,
                                                           std::string_view subscription, std::string_view token);
// {"ack":true,"messageId":"…"}
std::string ack_frame(std::string_view message_id);
// The id to acknowledge a frame with, even one whose envelope or payload is unreadable: its
// "messageId" when that is text in the standard Base64 alphabet (anything else would end the
// broker session), nothing otherwise.
std::optional<std::string> ackable_message_id(std::string_view frame_text);

struct ConsumerLinkOptions {
  // Pause after a failed or dropped connection, and the period of the keep-alive pings.
  std::chrono::milliseconds pause = std::chrono::seconds(2);
  // The ping after this many unanswered ones drops the connection.
  std::uint16_t max_unanswered_pings = 3;
  net::WsOptions ws;
  // The consumer endpoint; empty: the build setting (ORVELAN_BROKER_CONSUMER_URL), read per attempt.
  std::string endpoint;
};

using Dispatcher = std::function<Task<void>(std::string message_text)>;

// The link: connects while online (a fresh authorization and subscription name each time),
// dispatches each message one at a time in arrival order, acknowledges every frame once it has
// been handled (or found unreadable), pings, and drops a silent connection. The connection's
// owner goes on pinging and reading while a handler runs (frames that arrive meanwhile wait their
// turn), so a handler may take far longer than the broker's idle time-out. While autonomous the
// link does nothing but await the mode, keeping the connection for when it comes back. A failure
// inside one connection attempt drops that connection only; when the task is cancelled, the
// running handler is cancelled with it and the connection is closed with a close frame.
Task<void> run_consumer_link(SharedConnectionMode mode, Authenticator authenticate, Dispatcher dispatch,
                             ConsumerLinkOptions options = {});

// Starts the link in `tasks`.
void start_maxq_worker_loop(TaskGroup& tasks, SharedConnectionMode mode, Authenticator authenticate,
                            Dispatcher dispatch, ConsumerLinkOptions options = {});

}  // namespace orvelan::control
