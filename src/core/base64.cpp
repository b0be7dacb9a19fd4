// Base64 encoder and strict decoder.
#include "core/base64.hpp"

#include <array>
#include <fmt/format.h>

namespace orvelan::base64 {
namespace {
constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string encode_with(std::string_view in, const char* alphabet) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  auto byte = [&](size_t k) { return static_cast<unsigned char>(in[k]); };
  for (; i + 3 <= in.size(); i += 3) {
    unsigned v = (byte(i) << 16) | (byte(i + 1) << 8) | byte(i + 2);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  size_t rest = in.size() - i;
  if (rest == 1) {
    unsigned v = byte(i) << 16;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += "==";
  } else if (rest == 2) {
    unsigned v = (byte(i) << 16) | (byte(i + 1) << 8);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

std::array<int, 256> make_table(const char* alphabet) {
  std::array<int, 256> t{};
  t.fill(-1);
  for (int k = 0; k < 64; ++k) t[static_cast<unsigned char>(alphabet[k])] = k;
  return t;
}

std::expected<std::string, std::string> decode_with(std::string_view in, const std::array<int, 256>& table) {
  auto invalid_byte = [&](size_t pos) {
    return std::unexpected(fmt::format("Invalid symbol {}, offset {}.", static_cast<unsigned>(static_cast<unsigned char>(in[pos])), pos));
  };
  if (in.size() % 4 != 0) {
    // Find a bad byte first so that the error names it; otherwise the length is at fault.
    for (size_t k = 0; k < in.size(); ++k) {
      if (table[static_cast<unsigned char>(in[k])] < 0 && in[k] != '=') return invalid_byte(k);
    }
    return std::unexpected(fmt::format("Invalid input length {}.", in.size()));
  }
  std::string out;
  out.reserve(in.size() / 4 * 3);
  for (size_t i = 0; i < in.size(); i += 4) {
    const bool last = i + 4 == in.size();
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      char c = in[i + k];
      if (c == '=') {
        // Padding only in the last quantum, only in its last two places, and only trailing.
        if (!last || k < 2) return invalid_byte(i + k);
        ++pad;
        v[k] = 0;
        continue;
      }
      if (pad > 0) return invalid_byte(i + k);
      v[k] = table[static_cast<unsigned char>(c)];
      if (v[k] < 0) return invalid_byte(i + k);
    }
    unsigned bits = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    if (pad == 2 && (bits & 0xFFFF) != 0) return std::unexpected(fmt::format("Invalid last symbol {}, offset {}.", static_cast<unsigned>(static_cast<unsigned char>(in[i + 1])), i + 1));
    if (pad == 1 && (bits & 0xFF) != 0) return std::unexpected(fmt::format("Invalid last symbol {}, offset {}.", static_cast<unsigned>(static_cast<unsigned char>(in[i + 2])), i + 2));
    out += static_cast<char>((bits >> 16) & 0xFF);
    if (pad < 2) out += static_cast<char>((bits >> 8) & 0xFF);
    if (pad < 1) out += static_cast<char>(bits & 0xFF);
  }
  return out;
}

const std::array<int, 256> kStdTable = make_table(kStd);
const std::array<int, 256> kUrlTable = make_table(kUrl);
}  // namespace

std::string encode(std::string_view bytes) { return encode_with(bytes, kStd); }
std::string encode_url(std::string_view bytes) { return encode_with(bytes, kUrl); }
std::expected<std::string, std::string> decode(std::string_view text) { return decode_with(text, kStdTable); }
std::expected<std::string, std::string> decode_url(std::string_view text) { return decode_with(text, kUrlTable); }

}  // namespace orvelan::base64
