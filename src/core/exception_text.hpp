// The text of an exception that ended a task, for its record.
#pragma once
#include <exception>
#include <optional>
#include <string>

namespace orvelan {

// Nothing for a task that ended normally; the exception's text (or "unknown error") otherwise.
inline std::optional<std::string> exception_text(std::exception_ptr e) {
  if (!e) return std::nullopt;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown error";
  }
}

}  // namespace orvelan
