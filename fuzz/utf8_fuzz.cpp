// UTF-8: validation agrees with a reference decoder that works on code points (position and kind
// of the first error included); the lossy conversion yields UTF-8; a log record's message is one
// line of UTF-8 without control characters, and unchanged when it already was.
#include <algorithm>
#include <cstdint>
#include <string>

#include "check.hpp"
#include "core/log.hpp"
#include "core/utf8.hpp"

using namespace orvelan;
using fuzz::check;
using fuzz::shown;

namespace {
struct Verdict {
  bool valid = true;
  std::size_t index = 0;
  bool incomplete = false;
  std::size_t bad_len = 0;
};

// Whether some sequence of `need` bytes starting with these `have` bytes is a valid encoding: the
// prefix fixes a range of code points, which must meet the valid ones of that length.
bool completable(std::string_view s, std::size_t at, std::size_t have, std::size_t need) {
  const unsigned char lead = static_cast<unsigned char>(s[at]);
  std::uint32_t v = need == 2 ? (lead & 0x1F) : need == 3 ? (lead & 0x0F) : (lead & 0x07);
  for (std::size_t k = 1; k < have; ++k) {
    const unsigned char c = static_cast<unsigned char>(s[at + k]);
    if ((c & 0xC0) != 0x80) return false;
    v = (v << 6) | (c & 0x3F);
  }
  const std::size_t missing = need - have;
  const std::uint32_t lo = v << (6 * missing);
  const std::uint32_t hi = lo | ((1u << (6 * missing)) - 1);
  const std::uint32_t min = need == 2 ? 0x80 : need == 3 ? 0x800 : 0x10000;
  const std::uint32_t max = need == 2 ? 0x7FF : need == 3 ? 0xFFFF : 0x10FFFF;
  const std::uint32_t a = std::max(lo, min), b = std::min(hi, max);
  if (a > b) return false;
  return !(a >= 0xD800 && b <= 0xDFFF);
}

Verdict reference(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    std::size_t need = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
    if (need == 1) {
      ++i;
      continue;
    }
    if (need == 0) return {false, i, false, 1};
    std::size_t have = 1;
    while (have < need && i + have < s.size() && completable(s, i, have + 1, need)) ++have;
    if (have == need) {
      i += need;
      continue;
    }
    if (!completable(s, i, 1, need)) return {false, i, false, 1};
    return {false, i, i + have == s.size(), have};
  }
  return {};
}

bool plain_utf8_line(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7F) return false;
  }
  return utf8::validate(s).has_value();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  auto result = utf8::validate(in);
  const Verdict ref = reference(in);
  check(result.has_value() == ref.valid, "{}: valid {} by the agent, {} by the reference", shown(in), result.has_value(), ref.valid);
  if (!result) {
    const std::string expected =
        ref.incomplete ? fmt::format("incomplete utf-8 byte sequence from index {}", ref.index)
                       : fmt::format("invalid utf-8 sequence of {} bytes from index {}", ref.bad_len, ref.index);
    check(result.error() == expected, "{}: \"{}\", the reference says \"{}\"", shown(in), result.error(), expected);
  }

  const std::string lossy = utf8::to_lossy(in);
  check(utf8::validate(lossy).has_value(), "to_lossy of {} is not UTF-8", shown(in));
  check((lossy == in) == ref.valid, "to_lossy of {} changed {} for a valid {}", shown(in), lossy != in, ref.valid);

  const std::string line = log::format_line(log::Level::Info, in);
  const std::size_t at = line.find(" [Orvelan Agent] INFO: ");
  check(at == 20, "record line {}", shown(line));
  const std::string_view message = std::string_view(line).substr(at + 23);
  check(plain_utf8_line(message), "record message {} for {}", shown(message), shown(in));
  if (plain_utf8_line(in)) check(message == in, "record message {} for the plain {}", shown(message), shown(in));
  return 0;
}
