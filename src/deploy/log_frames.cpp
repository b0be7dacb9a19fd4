// Multiplexed log stream decoding.
#include "deploy/log_frames.hpp"

#include <fmt/format.h>

namespace orvelan::deploy {

void LogFrameDecoder::feed(std::string_view bytes) {
  // Compact only when the consumed prefix dominates, so long streams do not copy on every read.
  if (start_ > 0 && start_ >= buffer_.size() / 2) {
    // With 100 bytes held and 60 consumed, 60 >= 50 and the prefix is dropped; with 40 consumed
    // nothing moves.
    buffer_.erase(0, start_);
    start_ = 0;
  }
  buffer_.append(bytes);
}

std::optional<LogFrame> LogFrameDecoder::next() {
  // A set error is final: no frame is returned again, whatever is fed later.
  if (error_) return std::nullopt;
  const std::size_t avail = buffer_.size() - start_;
  if (avail < 8) return std::nullopt;
  const auto* h = reinterpret_cast<const unsigned char*>(buffer_.data() + start_);
  if (h[0] > 3) {
    error_ = fmt::format("unknown log stream kind {}", h[0]);
    return std::nullopt;
  }
  // Header bytes 1 to 3 go unchecked; bytes 00 00 01 02 at positions 4 to 7 give a length of 258.
  const std::uint32_t len = (std::uint32_t(h[4]) << 24) | (std::uint32_t(h[5]) << 16) | (std::uint32_t(h[6]) << 8) |
                            std::uint32_t(h[7]);
  if (len > kMaxFrame) {
    error_ = fmt::format("log frame of {} bytes exceeds the limit", len);
    return std::nullopt;
  }
  // A partial payload leaves start_ on the header, so the next call reads that header again.
  if (avail < 8 + std::size_t(len)) return std::nullopt;
  LogFrame f{static_cast<LogStreamKind>(h[0]), buffer_.substr(start_ + 8, len)};
  start_ += 8 + len;
  if (start_ == buffer_.size()) {
    buffer_.clear();
    start_ = 0;
  }
  return f;
}

}  // namespace orvelan::deploy
