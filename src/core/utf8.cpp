// UTF-8 checks (RFC 3629: no overlongs, no surrogates, nothing above U+10FFFF).
#include "core/utf8.hpp"

#include <fmt/format.h>

namespace orvelan::utf8 {
namespace {
// Length of the valid sequence at s[i], 0 when invalid; `incomplete` is set when the input ends
// inside an otherwise valid prefix.
size_t valid_len(std::string_view s, size_t i, bool& incomplete, size_t& bad_len) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  incomplete = false;
  bad_len = 1;
  // A byte below 0x80 is a whole one-byte sequence; a bad_len of 1 is also what an invalid lead
  // byte reports.
  if (c < 0x80) return 1;
  size_t need;
  // lo and hi bound only the second byte: E0 and F0 raise it to reject overlong forms, ED lowers
  // it to reject surrogates, and F4 lowers it to stop above U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) need = 2;
  else if (c == 0xE0) { need = 3; lo = 0xA0; }
  else if (c >= 0xE1 && c <= 0xEC) need = 3;
  else if (c == 0xED) { need = 3; hi = 0x9F; }
  else if (c >= 0xEE && c <= 0xEF) need = 3;
  else if (c == 0xF0) { need = 4; lo = 0x90; }
  else if (c >= 0xF1 && c <= 0xF3) need = 4;
  else if (c == 0xF4) { need = 4; hi = 0x8F; }
  else return 0;
  for (size_t k = 1; k < need; ++k) {
    // The end counts as incomplete only when every byte before it fit, so a truncated but
    // otherwise valid prefix is told apart from a bad byte.
    if (i + k >= s.size()) {
      incomplete = true;
      return 0;
    }
    unsigned char n = b(i + k);
    unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (n < l || n > h) {
      // bad_len counts the lead byte plus the k-1 bytes that fit: E2 82 41 fails at k 2, so two
      // bytes are bad and the scan resumes at 41.
      bad_len = k;
      return 0;
    }
  }
  return need;
}
}  // namespace

std::expected<void, std::string> validate(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    bool incomplete;
    size_t bad;
    size_t n = valid_len(s, i, incomplete, bad);
    if (n == 0) {
      if (incomplete) return std::unexpected(fmt::format("incomplete utf-8 byte sequence from index {}", i));
      return std::unexpected(fmt::format("invalid utf-8 sequence of {} bytes from index {}", bad, i));
    }
    i += n;
  }
  return {};
}

std::string to_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    bool incomplete;
    size_t bad;
    size_t n = valid_len(s, i, incomplete, bad);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      // An incomplete tail is replaced once as a whole; otherwise each replacement skips bad_len
      // bytes.
      i += incomplete ? s.size() - i : bad;
      continue;
    }
    out.append(s, i, n);
    i += n;
  }
  return out;
}

}  // namespace orvelan::utf8
