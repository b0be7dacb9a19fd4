// RFC 3339 date-times: parsing into an exact instant, and the agent's two writing forms.
#pragma once
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace orvelan::time {

// An instant as whole seconds since the Unix epoch (UTC) plus nanoseconds (0..999999999).
struct Instant {
  std::int64_t seconds = 0;
  std::uint32_t nanos = 0;

  // Nanoseconds since the epoch, or nothing when that does not fit a signed 64-bit integer
  // (instants before 1677 or after 2262).
  std::optional<std::int64_t> unix_nanos() const;
  // Whole microseconds since the epoch, the sub-microsecond part dropped (toward the past).
  std::int64_t unix_micros() const;
  friend bool operator==(const Instant&, const Instant&) = default;
};

// "2024-05-01T12:00:00.123456789Z", "...+02:00"; "T"/"t" and "Z"/"z" accepted; up to nine
// fractional digits; the offset is applied. The error text says what is wrong.
std::expected<Instant, std::string> parse_rfc3339(std::string_view text);

// Whole seconds, UTC, "Z": "2026-01-31T08:15:02Z" (log lines).
std::string format_log_timestamp(std::chrono::system_clock::time_point tp);
// UTC with "+00:00" and 0, 3, 6 or 9 fractional digits, only as many as needed.
std::string format_rfc3339_auto(Instant instant);

Instant now();

}  // namespace orvelan::time
