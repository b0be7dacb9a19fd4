// Strict Base64 (RFC 4648): the standard alphabet and the URL-safe one, always padded.
#pragma once
#include <expected>
#include <string>
#include <string_view>

namespace orvelan::base64 {

std::string encode(std::string_view bytes);
std::string encode_url(std::string_view bytes);

// Decoding requires correct "=" padding and rejects a non-zero trailing bit, a byte outside the
// alphabet, and any white space. The error text names the offending byte and its position.
std::expected<std::string, std::string> decode(std::string_view text);
std::expected<std::string, std::string> decode_url(std::string_view text);

}  // namespace orvelan::base64
