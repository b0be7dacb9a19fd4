// The agent's numbered error codes, their fixed labels and descriptions, and fatal_error, the
// single path by which the agent ends itself.
//
// How errors travel in this code base:
// - An operation that can fail for a reason the caller logs or reports returns
//   std::expected<T, E>; E is the error text (or a small error type such as HttpError) exactly as
//   it goes into the record. The text never holds a secret: no token, no query, no body that
//   could quote one.
// - An operation whose only failure is "nothing there" (a missing key, no such container) returns
//   std::optional<T>; the caller decides whether that is an error.
// - Exceptions are for the unexpected only (allocation failure, a library that throws). They
//   never cross a task boundary: every long-running loop catches what one round throws, logs it
//   and goes on with its next round, and the task group logs what still escapes a task. The one
//   exception that is expected is a task's cancellation (is_cancellation()), which every catch
//   lets pass so that the orderly stop can end the task.
// - fatal_error ends the process and is called only at the edges: start-up, and the thin
//   configuration getters and device-identity checks whose failure the agent cannot run without
//   (each ends the agent with its own code and record). Each of them is a wrapper over a reader
//   that returns std::expected, and the code below them returns error values, so that tests check
//   every failure in-process; only the few tests of the exact fatal record run in a child.
#pragma once
#include <fmt/format.h>

#include <string>
#include <string_view>

namespace orvelan {

// Members are numbered from 0; the label of member n is "OVL-E" followed by 10000 + n.
enum class ErrorCode {
  Reserved0 = 0,
  Reserved1 = 1,
  AuthenticationError = 2,
  Reserved3 = 3,
  IncompatibleOperatingSystem = 4,
  OperatingSystemUndetected = 5,
  MachineFingerprintFailed = 6,
  ConfigMalformedOrMissing = 7,
  ConfigMissingAgentId = 8,
  ConfigMissingAgentSecret = 9,
  Reserved10 = 10,
  LocalStateNotifyFailed = 11,
  WireguardDownFailed = 12,
  WireguardUpFailed = 13,
  WireguardExistenceCheckFailed = 14,
  WireguardConfigFetchFailed = 15,
};

// "OVL-E10002" for member 2.
std::string_view label(ErrorCode code);
// The member's display form: its description text without the label.
std::string_view description(ErrorCode code);
// "{} - {}": label, then description.
std::string compose(ErrorCode code);

// Fills a site template whose first two placeholders take the label and the description, and any
// further placeholder the site's detail ("{} - {}. Error: {}").
template <typename... Args>
std::string compose(ErrorCode code, fmt::format_string<std::string_view, std::string_view, Args...> tmpl,
                    Args&&... detail) {
  return fmt::format(tmpl, label(code), description(code), std::forward<Args>(detail)...);
}

// Writes "Error: {}" at error level (target "quelton::parts::errors") and ends the process with
// exit status 1 at once. Safe from any thread; no clean-up runs.
[[noreturn]] void fatal_error(std::string_view message);

}  // namespace orvelan
