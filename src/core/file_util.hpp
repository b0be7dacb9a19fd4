// Crash-safe whole-file writes: a temporary file in the same directory, flushed and renamed over
// the old one, so a reader sees the old content or the new, never a partial file.
#pragma once
#include <expected>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace orvelan::files {

// Writes `content` to `path` atomically; the final file has exactly `mode`. The error text names
// the failing step and the system error.
std::expected<void, std::string> write_atomic(const std::string& path, std::string_view content, mode_t mode);

// Reads a whole file; the error text is the system error.
std::expected<std::string, std::string> read_all(const std::string& path);

}  // namespace orvelan::files
