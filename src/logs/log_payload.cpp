// Log payload building and the resume position written after each handled line.
#include "logs/log_payload.hpp"

#include <boost/json/serialize.hpp>

#include "core/base64.hpp"
#include "core/log.hpp"
#include "core/rfc3339.hpp"
#include "logs/log_positions.hpp"

namespace orvelan::logs {
namespace {
// Target name passed to every debug message this file logs.
constexpr std::string_view kTarget = "quelton::parts::cc::program_logs";
// Subtracted from the line's seconds before the position is stored, so the resume point lies a
// minute before the handled line; for example, seconds 1000 become 940 before the conversion to
// whole microseconds.
constexpr std::int64_t kResumeBackoffSeconds = 60;
}  // namespace

json::bj::value create_payload(std::string_view message, std::string_view timestamp) {
  json::bj::object inner;
  inner["body"] = message;
  auto instant = time::parse_rfc3339(timestamp);
  // An unparsable timestamp leaves nanos empty, which selects the null "createdAt" below.
  std::optional<std::int64_t> nanos = instant ? instant->unix_nanos() : std::nullopt;
  if (nanos) {
    inner["createdAt"] = *nanos;
  } else {
    inner["createdAt"] = nullptr;
  }
  json::bj::object outer;
  // The inner object is serialized to text and then base64-encoded, so "payload" is a string
  // rather than a nested object.
  outer["payload"] = base64::encode(json::bj::serialize(inner));
  return outer;
}

Task<void> update_log_position(std::string program_id, std::string timestamp) {
  // The timestamp is checked before the file is read, so that an unusable one leaves the file
  // exactly as it was.
  auto instant = time::parse_rfc3339(timestamp);
  if (!instant) {
    log::debug(kTarget, "Failed to parse log timestamp: {}", timestamp);
    co_return;
  }
  time::Instant resume = *instant;
  resume.seconds -= kResumeBackoffSeconds;
  const std::string position = std::to_string(resume.unix_micros());

  // The change runs under the program's lock inside one load-change-save. It clears
  // refresh_tailing unconditionally, unlike advance_log_position.
  auto saved = co_await modify_log_positions(program_id, [&](LogPositions& p) {
    p.last_position[program_id] = LogPositionData{position};
    p.refresh_tailing = false;
  });
  if (!saved) log::debug(kTarget, "Error saving log positions for program {}: {}", program_id, saved.error());
}

Task<bool> advance_log_position(std::string program_id, std::string timestamp) {
  auto instant = time::parse_rfc3339(timestamp);
  if (!instant) {
    log::debug(kTarget, "Failed to parse log timestamp: {}", timestamp);
    co_return false;
  }
  time::Instant resume = *instant;
  resume.seconds -= kResumeBackoffSeconds;
  const std::string position = std::to_string(resume.unix_micros());

  auto saved = co_await modify_log_positions_if(program_id, [&](LogPositions& p) {
    // A raised flag makes the change report false, so nothing is saved and the stored position
    // stays put.
    if (p.refresh_tailing) return false;
    p.last_position[program_id] = LogPositionData{position};
    return true;
  });
  if (!saved) {
    log::debug(kTarget, "Error saving log positions for program {}: {}", program_id, saved.error());
    co_return false;
  }
  // A successful call yields false when the flag blocked the write and true when the position was
  // saved.
  co_return *saved;
}

}  // namespace orvelan::logs
