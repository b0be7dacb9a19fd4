// Decoder of the engine's multiplexed log stream: 8-byte headers (stream kind, three zero bytes,
// big-endian payload length) each followed by that many payload bytes. Reads of the transport
// cut the stream anywhere, headers included, so the decoder keeps what it has not yet framed.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orvelan::deploy {

enum class LogStreamKind : std::uint8_t { Stdin = 0, Stdout = 1, Stderr = 2, System = 3 };

struct LogFrame {
  LogStreamKind kind = LogStreamKind::Stdout;
  std::string bytes;
  friend bool operator==(const LogFrame&, const LogFrame&) = default;
};

class LogFrameDecoder {
 public:
  // A frame announcing more than this is taken as a corrupt stream rather than buffered.
  static constexpr std::uint32_t kMaxFrame = 4u << 20;

  void feed(std::string_view bytes);
  // The next whole frame, nothing when more bytes are needed. An unknown stream kind or an
  // oversized length marks the stream corrupt (see error()).
  std::optional<LogFrame> next();
  // Set once the stream cannot be decoded any further.
  const std::optional<std::string>& error() const { return error_; }
  // Bytes received but not yet returned as a frame (a cut frame at the end of the stream).
  std::size_t pending() const { return buffer_.size() - start_; }

 private:
  std::string buffer_;
  std::size_t start_ = 0;
  std::optional<std::string> error_;
};

}  // namespace orvelan::deploy
