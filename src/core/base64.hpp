// Strict Base64 (RFC 4648): the standard alphabet and the URL-safe one, always padded.
#pragma once
#include <array>
#include <cstddef>
#include <cstring>
#include <expected>
#include <string>
#include <string_view>

namespace orvelan::base64 {

std::string encode(std::string_view bytes);
std::string encode_url(std::string_view bytes);

// The pieces of the standard encoding, for encoders that write as their input arrives.
constexpr std::size_t encoded_size(std::size_t n) { return (n + 2) / 3 * 4; }
// The two characters of every 12-bit value: half the look-ups of one per character.
extern const std::array<char, 8192> kPairs;
// The four characters of three bytes.
inline void encode_group(const unsigned char* in, char* out) {
  const unsigned v = (unsigned{in[0]} << 16) | (unsigned{in[1]} << 8) | unsigned{in[2]};
  std::memcpy(out, kPairs.data() + 2 * (v >> 12), 2);
  std::memcpy(out + 2, kPairs.data() + 2 * (v & 0xfff), 2);
}
// The four characters, padding included, of the last one or two bytes.
void encode_last(const unsigned char* in, std::size_t n, char* out);

// Decoding requires correct "=" padding and rejects a non-zero trailing bit, a byte outside the
// alphabet, and any white space. The error text names the offending byte and its position.
std::expected<std::string, std::string> decode(std::string_view text);
std::expected<std::string, std::string> decode_url(std::string_view text);

}  // namespace orvelan::base64
