// The tunnel's own message (an HTTP request from the cloud, or the agent's answer to one) and its
// wrapping in the broker's frames: consumer frames in, producer frames and acknowledgements out.
#pragma once
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>

namespace orvelan::tunnel {

// One value per name, no order.
using HeaderMap = std::unordered_map<std::string, std::string>;

struct TunnelRequest {
  std::string request_id;
  std::string guid;
  std::string forward_url;
  std::string method;  // any letter case
  std::string path;
  HeaderMap headers;
  std::optional<std::string> body;  // standard Base64; none when absent or null
};

struct TunnelResponse {
  std::string request_id;
  std::uint16_t status = 0;
  HeaderMap headers;
  std::optional<std::string> body;  // standard Base64; written as null when none
};

using TunnelMessage = std::variant<TunnelRequest, TunnelResponse>;

struct UnwrappedMessage {
  TunnelMessage message;
  std::string message_id;  // the consumer frame's "messageId"
};

// The compact JSON text of a message, "type" first and the members in their fixed order.
std::string to_json(const TunnelMessage& message);
// Reads the JSON text of a message ("type" anywhere, unknown members ignored).
std::expected<TunnelMessage, std::string> read_tunnel_message(std::string_view json_text);

// The producer frame {"payload":"<Base64 of the JSON>","context":"<context>"}.
std::string wrap_for_pulsar(const TunnelMessage& message, std::string_view context);
// A consumer frame's message and id; the error comes from the failing step.
std::expected<UnwrappedMessage, std::string> unwrap_from_pulsar(std::string_view text);
// {"messageId":"<id>"}
std::string ack_frame(std::string_view message_id);

// A response wrapped straight from the raw bytes of its body, with no intermediate copy of the
// JSON or of the body's Base64: the same frame as wrap_for_pulsar of the response whose "body"
// is the Base64 of `raw_body` (null when there is none). The frame's length is known from the
// body's length alone, so that a frame too large to send is refused before anything is built.
std::size_t wrapped_response_size(std::string_view request_id, std::uint16_t status, const HeaderMap& headers,
                                  std::optional<std::size_t> raw_body_size, std::string_view context);
std::string wrap_response_for_pulsar(std::string_view request_id, std::uint16_t status, const HeaderMap& headers,
                                     std::optional<std::string_view> raw_body, std::string_view context);

// The same frame built while the body arrives, so that no copy of the body is kept: the JSON up to
// the body is written at once, each piece is encoded as it comes (the body's Base64 inside the
// payload's, in one pass), and `finish` closes the frame. No piece at all gives a null "body".
// `expected_body` (the announced length) sizes the buffer once; without it the buffer grows.
class ResponseFrameBuilder {
 public:
  ResponseFrameBuilder(std::string_view request_id, std::uint16_t status, const HeaderMap& headers,
                       std::string_view context, std::optional<std::size_t> expected_body = std::nullopt);
  void append(std::string_view raw);
  std::size_t body_size() const { return body_size_; }
  std::string finish();

 private:
  struct Encoder;
  void ensure(std::size_t more);

  std::string buf_;
  std::size_t len_ = 0;
  std::string context_;
  std::size_t body_size_ = 0;
  unsigned char outer_carry_[3] = {0, 0, 0};  // payload bytes waiting for a group of three
  int outer_held_ = 0;
  unsigned char inner_carry_[3] = {0, 0, 0};  // body bytes waiting for a group of three
  int inner_held_ = 0;
};

}  // namespace orvelan::tunnel
