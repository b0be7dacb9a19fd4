// Strict Base64: encoding round-trips every byte string; decoding agrees with a plain reference
// decoder, and what it accepts is the one encoding of its bytes.
#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "check.hpp"
#include "core/base64.hpp"

using namespace orvelan;
using fuzz::check;
using fuzz::shown;

namespace {
// The input fails for a length not divisible by 4, any character outside the alphabet (including
// '=' anywhere but the last two places), nonzero bits after the last whole byte, or padding that
// does not match those bits. With Q as 16 and R as 17, "QR==" gives the bits 010000 010001: the
// byte 01000001 plus 0001, which is rejected.
std::optional<std::string> reference_decode(std::string_view text, bool url) {
  const std::string_view alphabet = url ? "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"
                                        : "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t pad = 0;
  while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  std::string bits;  // one character per bit, for clarity over speed
  for (std::size_t i = 0; i < text.size() - pad; ++i) {
    std::size_t v = alphabet.find(text[i]);
    if (v == std::string_view::npos) return std::nullopt;
    for (int b = 5; b >= 0; --b) bits.push_back(((v >> b) & 1) ? '1' : '0');
  }
  const std::size_t bytes = bits.size() / 8;
  for (std::size_t i = bytes * 8; i < bits.size(); ++i) {
    if (bits[i] != '0') return std::nullopt;  // bits past the last byte must be zero
  }
  // One '=' follows 3 characters, 18 bits with 2 left over; two follow 2 characters, 12 bits with
  // 4 left over. Without padding the length makes the bits a multiple of 24, so nothing is left
  // over.
  if (pad > 0 && bits.size() - bytes * 8 != (pad == 1 ? 2u : 4u)) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < bytes; ++i) {
    unsigned v = 0;
    for (int b = 0; b < 8; ++b) v = v * 2 + (bits[i * 8 + b] == '1');
    out.push_back(static_cast<char>(v));
  }
  return out;
}
}  // namespace

// Each input goes through both the standard and the URL alphabet.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  for (bool url : {false, true}) {
    const std::string encoded = url ? base64::encode_url(in) : base64::encode(in);
    auto back = url ? base64::decode_url(encoded) : base64::decode(encoded);
    check(back.has_value() && *back == in, "encode then decode (url {}) of {}", url, shown(in));

    auto decoded = url ? base64::decode_url(in) : base64::decode(in);
    auto reference = reference_decode(in, url);
    check(decoded.has_value() == reference.has_value(), "decode (url {}) of {} accepted {} by the agent, {} by the reference",
          url, shown(in), decoded.has_value(), reference.has_value());
    if (decoded) {
      check(*decoded == *reference, "decode (url {}) of {} differs from the reference", url, shown(in));
      // Re-encoding back to the exact input shows the decoder accepts only the one canonical text
      // of its bytes.
      check((url ? base64::encode_url(*decoded) : base64::encode(*decoded)) == in, "decoded {} does not encode back", shown(in));
    }
  }
  return 0;
}
