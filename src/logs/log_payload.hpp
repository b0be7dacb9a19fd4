// The payload that carries one container log line on a program's log channel, and the resume
// position recorded once a line has been handled.
#pragma once
#include <string>
#include <string_view>

#include "core/async.hpp"
#include "core/json.hpp"

namespace orvelan::logs {

// {"payload": base64 of {"body":message,"createdAt":nanoseconds}}. A timestamp that is not
// RFC 3339 gives "createdAt" null rather than losing the line.
json::bj::value create_payload(std::string_view message, std::string_view timestamp);

// Stores the line's moment minus 60 seconds (whole microseconds) as the program's position and
// clears its refresh flag. Never fails: every failure is logged at debug level and dropped.
Task<void> update_log_position(std::string program_id, std::string timestamp);

// The resume position after a delivered batch: the line's moment minus 60 seconds, stored only
// while the program's refresh flag is clear (a raised flag keeps the position where it was, so
// that the next pass sends again from there). One load and at most one save. True when the
// position was written; failures are logged at debug level like update_log_position's.
Task<bool> advance_log_position(std::string program_id, std::string timestamp);

}  // namespace orvelan::logs
