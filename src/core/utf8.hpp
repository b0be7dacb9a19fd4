// UTF-8 validation and lossy conversion.
#pragma once
#include <expected>
#include <string>
#include <string_view>

namespace orvelan::utf8 {

// Error text: "invalid utf-8 sequence of {n} bytes from index {i}" or
// "incomplete utf-8 byte sequence from index {i}".
std::expected<void, std::string> validate(std::string_view bytes);
// Invalid sequences are replaced by U+FFFD.
std::string to_lossy(std::string_view bytes);

}  // namespace orvelan::utf8
