// Property checks of the fuzz targets: a failed property prints what differs and aborts, so that
// libFuzzer keeps the input as a finding.
#pragma once
#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace orvelan::fuzz {

template <typename... Args>
void check(bool holds, fmt::format_string<Args...> what, Args&&... args) {
  if (holds) return;
  fmt::print(stderr, "property failed: {}\n", fmt::format(what, std::forward<Args>(args)...));
  std::fflush(stderr);
  std::abort();
}

// Shows bytes with escapes, for messages.
inline std::string shown(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (c >= 0x20 && c < 0x7F && c != '\\') {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("\\x{:02x}", c);
    }
  }
  return out;
}

}  // namespace orvelan::fuzz
