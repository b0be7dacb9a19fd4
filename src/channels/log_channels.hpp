// What the log tailer and the deployment pipeline need of the program channels: whether a
// program's log channel is open, waiting until it is, and sending on it. The channel manager
// implements it; tests of the tailer stand in with their own.
#pragma once
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "core/async.hpp"

namespace orvelan::channels {

enum class ChannelProviderErrKind {
  WebSocketConnErr,
  UnknownWebSocketTypeReturned,
  CannotSendMsgErr,
  NoChannelFound,
  NoGrants,
  TimeoutErr,
  NoAcknowledgmentErr,
  SocketErr,
};

// The channel manager's error: a kind and one text.
struct ChannelProviderErr {
  ChannelProviderErrKind kind = ChannelProviderErrKind::SocketErr;
  std::string text;

  // "WebSocket connection failed: {}", "No channel found for the given parameter: {}", ...
  std::string display() const;
  // The kind's name and the quoted text: NoGrants("No channel grants found.")
  std::string debug() const;
};

// "program-log-channel-{}" with the program id: the name under which the cloud grants a
// program's log channel.
std::string program_log_channel_name(std::string_view program_id);

template <typename T = void>
using ChannelResult = std::expected<T, ChannelProviderErr>;

class ProgramLogChannels {
 public:
  virtual ~ProgramLogChannels() = default;

  // Whether a channel named program_log_channel_name(program_id) is open now. Never waits.
  virtual bool has_program_channel(std::string_view program_id) const = 0;
  // Completes once such a channel is open (at once when it already is). Awaits the channel
  // table's changes, never polls; ends early only by cancellation.
  virtual Task<void> wait_for_program_channel(std::string program_id) = 0;
  // One log line (its message and RFC 3339 timestamp) as one payload on the program's channel.
  virtual Task<ChannelResult<>> send_program_log(std::string program_id, std::string message,
                                                 std::string timestamp) = 0;
  // Ready-made text messages, in order, in chunks of at most 100 with a 10 ms pause after each.
  // Success only when every message was written. On failure `timestamp` is recorded as the
  // program's resume position (an empty text leaves the position as it is).
  virtual Task<ChannelResult<>> send_program_batch_logs(std::string program_id, std::vector<std::string> messages,
                                                        std::string timestamp) = 0;
};

}  // namespace orvelan::channels
