// Base64 encoder and strict decoder.
#include "core/base64.hpp"

#include <array>
#include <fmt/format.h>

namespace orvelan::base64 {
namespace {
constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// The two characters of every 12-bit value of `alphabet`.
constexpr std::array<char, 8192> make_pairs(const char* alphabet) {
  std::array<char, 8192> t{};
  for (unsigned i = 0; i < 4096; ++i) {
    t[2 * i] = alphabet[i >> 6];
    t[2 * i + 1] = alphabet[i & 63];
  }
  return t;
}

constexpr std::array<char, 8192> kUrlPairs = make_pairs(kUrl);

// Handles a tail of one or two bytes. With one byte 0xFF, v is 0xFF0000, so the output is
// alphabet[63], alphabet[48], '=', '='; with two bytes, only the last place is '='.
void encode_last_with(const unsigned char* in, std::size_t n, char* out, const char* alphabet) {
  unsigned v = unsigned{in[0]} << 16;
  if (n == 2) v |= unsigned{in[1]} << 8;
  out[0] = alphabet[(v >> 18) & 63];
  out[1] = alphabet[(v >> 12) & 63];
  out[2] = n == 2 ? alphabet[(v >> 6) & 63] : '=';
  out[3] = '=';
}

std::string encode_with(std::string_view in, const std::array<char, 8192>& pairs, const char* alphabet) {
  // The output is sized up front by encoded_size, and each full 3-byte group is split into two
  // 12-bit halves, one pair lookup each.
  std::string out(encoded_size(in.size()), '\0');
  char* o = out.data();
  const auto* d = reinterpret_cast<const unsigned char*>(in.data());
  size_t i = 0;
  for (; i + 3 <= in.size(); i += 3, o += 4) {
    const unsigned v = (unsigned{d[i]} << 16) | (unsigned{d[i + 1]} << 8) | unsigned{d[i + 2]};
    std::memcpy(o, pairs.data() + 2 * (v >> 12), 2);
    std::memcpy(o + 2, pairs.data() + 2 * (v & 0xfff), 2);
  }
  if (i != in.size()) encode_last_with(d + i, in.size() - i, o, alphabet);
  return out;
}

std::array<int, 256> make_table(const char* alphabet) {
  std::array<int, 256> t{};
  // -1 marks every byte outside the alphabet, '=' included, so padding has to be handled apart
  // from the table.
  t.fill(-1);
  for (int k = 0; k < 64; ++k) t[static_cast<unsigned char>(alphabet[k])] = k;
  return t;
}

std::expected<std::string, std::string> decode_with(std::string_view in, const std::array<int, 256>& table) {
  auto invalid_byte = [&](size_t pos) {
    return std::unexpected(fmt::format("Invalid symbol {}, offset {}.", static_cast<unsigned>(static_cast<unsigned char>(in[pos])), pos));
  };
  // A length that is not a multiple of 4 is always rejected: "ab!" reports the byte at offset 2,
  // while a three-symbol input made only of alphabet symbols reports "Invalid input length 3."
  if (in.size() % 4 != 0) {
    // Find a bad byte first so that the error names it; otherwise the length is at fault.
    for (size_t k = 0; k < in.size(); ++k) {
      if (table[static_cast<unsigned char>(in[k])] < 0 && in[k] != '=') return invalid_byte(k);
    }
    return std::unexpected(fmt::format("Invalid input length {}.", in.size()));
  }
  std::string out;
  // Empty input is a success with empty output.
  if (in.empty()) return out;
  // The output is sized for full quanta and trimmed by the padding count at the end.
  out.resize(in.size() / 4 * 3);
  char* o = out.data();
  const auto* p = reinterpret_cast<const unsigned char*>(in.data());
  const size_t last = in.size() - 4;
  // Every quantum but the last: four symbols of the alphabet ("=" is not one of them).
  for (size_t i = 0; i < last; i += 4, o += 3) {
    const int a = table[p[i]], b = table[p[i + 1]], c = table[p[i + 2]], e = table[p[i + 3]];
    // OR-ing the four values is negative if any one is -1, so one test covers all four, and the
    // loop then finds which one to report. A '=' here is rejected too.
    if ((a | b | c | e) < 0) {
      for (size_t k = 0; k < 4; ++k) {
        if (table[p[i + k]] < 0) return invalid_byte(i + k);
      }
    }
    const unsigned bits = (unsigned(a) << 18) | (unsigned(b) << 12) | (unsigned(c) << 6) | unsigned(e);
    o[0] = static_cast<char>((bits >> 16) & 0xFF);
    o[1] = static_cast<char>((bits >> 8) & 0xFF);
    o[2] = static_cast<char>(bits & 0xFF);
  }
  // The last quantum, which may end in padding: only in its last two places, and only trailing.
  int v[4];
  int pad = 0;
  for (size_t k = 0; k < 4; ++k) {
    const char c = in[last + k];
    if (c == '=') {
      // '=' is allowed only in the last two places, and once padding has begun, any non-'=' symbol
      // after it is rejected.
      if (k < 2) return invalid_byte(last + k);
      ++pad;
      v[k] = 0;
      continue;
    }
    if (pad > 0) return invalid_byte(last + k);
    v[k] = table[static_cast<unsigned char>(c)];
    if (v[k] < 0) return invalid_byte(last + k);
  }
  const unsigned bits = (unsigned(v[0]) << 18) | (unsigned(v[1]) << 12) | (unsigned(v[2]) << 6) | unsigned(v[3]);
  // Strict decoding: with two pads, the low four bits of the second symbol must be zero; with one
  // pad, the low two bits of the third symbol must be zero; otherwise that symbol is reported.
  if (pad == 2 && (bits & 0xFFFF) != 0) return std::unexpected(fmt::format("Invalid last symbol {}, offset {}.", static_cast<unsigned>(static_cast<unsigned char>(in[last + 1])), last + 1));
  if (pad == 1 && (bits & 0xFF) != 0) return std::unexpected(fmt::format("Invalid last symbol {}, offset {}.", static_cast<unsigned>(static_cast<unsigned char>(in[last + 2])), last + 2));
  o[0] = static_cast<char>((bits >> 16) & 0xFF);
  o[1] = static_cast<char>((bits >> 8) & 0xFF);
  o[2] = static_cast<char>(bits & 0xFF);
  // One pad leaves two bytes of the last quantum, and two pads leave one.
  out.resize(out.size() - static_cast<size_t>(pad));
  return out;
}

// The decode tables are filled at static initialisation, while the encode pair tables are built at
// compile time.
const std::array<int, 256> kStdTable = make_table(kStd);
const std::array<int, 256> kUrlTable = make_table(kUrl);
}  // namespace

constinit const std::array<char, 8192> kPairs = make_pairs(kStd);

void encode_last(const unsigned char* in, std::size_t n, char* out) { encode_last_with(in, n, out, kStd); }

std::string encode(std::string_view bytes) { return encode_with(bytes, kPairs, kStd); }
std::string encode_url(std::string_view bytes) { return encode_with(bytes, kUrlPairs, kUrl); }
std::expected<std::string, std::string> decode(std::string_view text) { return decode_with(text, kStdTable); }
// The URL alphabet is decoded just as strictly, so unpadded URL-safe input whose length is not a
// multiple of 4 is rejected.
std::expected<std::string, std::string> decode_url(std::string_view text) { return decode_with(text, kUrlTable); }

}  // namespace orvelan::base64
