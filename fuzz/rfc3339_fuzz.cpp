// RFC 3339: the parser agrees with a reference built on the C library's timegm, and every instant
// with a four-digit year is written in a form that parses back to the same instant.
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>

#include "check.hpp"
#include "core/rfc3339.hpp"

using namespace orvelan;
using fuzz::check;
using fuzz::shown;

namespace {
// `number` does no checking: callers first confirm the digits with `digits`.
bool digit(char c) { return c >= '0' && c <= '9'; }
int number(std::string_view s, std::size_t at, std::size_t n) {
  int v = 0;
  for (std::size_t k = 0; k < n; ++k) v = v * 10 + (s[at + k] - '0');
  return v;
}
// Fails rather than reading past the end, so it also bounds the index checks that follow it.
bool digits(std::string_view s, std::size_t at, std::size_t n) {
  if (at + n > s.size()) return false;
  for (std::size_t k = 0; k < n; ++k) {
    if (!digit(s[at + k])) return false;
  }
  return true;
}
// Seconds since the epoch in UTC; timegm normalises out-of-range fields instead of failing.
std::int64_t civil_seconds(int y, int mo, int d, int h, int mi, int se) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = se;
  return static_cast<std::int64_t>(::timegm(&tm));
}

// YYYY-MM-DD(T|t| )hh:mm:ss(.f{1,9})?(Z|z|(+|-)hh:mm)
std::optional<time::Instant> reference_parse(std::string_view s) {
  // 20 characters is the shortest accepted form, "YYYY-MM-DDThh:mm:ssZ", so every fixed index up
  // to 19 exists.
  if (!digits(s, 0, 4) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2) || s[7] != '-' || !digits(s, 8, 2)) return std::nullopt;
  if (s[10] != 'T' && s[10] != 't' && s[10] != ' ') return std::nullopt;
  if (!digits(s, 11, 2) || s[13] != ':' || !digits(s, 14, 2) || s[16] != ':' || !digits(s, 17, 2)) return std::nullopt;
  std::size_t i = 19;
  std::uint32_t nanos = 0;
  // One to nine fraction digits, scaled to nanoseconds: ".5" reads 5, then eight multiplications
  // by 10 give 500000000.
  if (i < s.size() && s[i] == '.') {
    std::size_t n = 0;
    ++i;
    while (i < s.size() && digit(s[i])) {
      if (++n > 9) return std::nullopt;
      nanos = nanos * 10 + static_cast<std::uint32_t>(s[i++] - '0');
    }
    if (n == 0) return std::nullopt;
    for (; n < 9; ++n) nanos *= 10;
  }
  int offset = 0;
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
    ++i;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    // `digits` already bounds the hour digits; the explicit size test guards the colon before it
    // is read.
    if (!digits(s, i + 1, 2) || i + 3 >= s.size() || s[i + 3] != ':' || !digits(s, i + 4, 2)) return std::nullopt;
    int oh = number(s, i + 1, 2), om = number(s, i + 4, 2);
    if (oh > 23 || om > 59) return std::nullopt;
    // A signed minute offset: "-05:30" gives -330, and subtracting -330*60 seconds below moves
    // 10:00 local to 15:30 UTC.
    offset = (s[i] == '-' ? -1 : 1) * (oh * 60 + om);
    i += 6;
  } else {
    return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  int y = number(s, 0, 4), mo = number(s, 5, 2), d = number(s, 8, 2);
  int h = number(s, 11, 2), mi = number(s, 14, 2), se = number(s, 17, 2);
  // Only the lower day bound is checked here; a too-large day is caught by the round trip through
  // timegm and gmtime_r.
  if (mo < 1 || mo > 12 || d < 1 || h > 23 || mi > 59 || se > 60) return std::nullopt;
  // The day exists when timegm does not carry it into the next month.
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = 12;
  std::time_t t = ::timegm(&tm);
  std::tm back{};
  ::gmtime_r(&t, &back);
  // A day that does not exist gets carried over: February 30 comes back as a day in March, so the
  // day or month differs and the text is refused.
  if (back.tm_mday != d || back.tm_mon != mo - 1) return std::nullopt;
  // A leap second maps to the last nanosecond of second 59, and any written fraction is dropped:
  // "23:59:60.5" gives 23:59:59.999999999.
  if (se == 60) se = 59, nanos = 999'999'999;
  return time::Instant{civil_seconds(y, mo, d, h, mi, se) - offset * 60, nanos};
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  auto parsed = time::parse_rfc3339(in);
  auto reference = reference_parse(in);
  check(parsed.has_value() == reference.has_value(), "{}: accepted {} by the agent, {} by the reference", shown(in),
        parsed.has_value(), reference.has_value());
  if (!parsed) return 0;
  check(*parsed == *reference, "{}: {}.{} by the agent, {}.{} by the reference", shown(in), parsed->seconds, parsed->nanos,
        reference->seconds, reference->nanos);
  // Compared in 128 bits so that the product itself cannot overflow.
  if (auto ns = parsed->unix_nanos()) {
    check(static_cast<__int128>(*ns) == static_cast<__int128>(parsed->seconds) * 1'000'000'000 + parsed->nanos,
          "{}: unix_nanos {}", shown(in), *ns);
  }
  // The first and last instants of years 0000 to 9999, computed once; only instants inside them
  // are written and read back.
  static const std::int64_t first = civil_seconds(0, 1, 1, 0, 0, 0);
  static const std::int64_t last = civil_seconds(9999, 12, 31, 23, 59, 59);
  if (parsed->seconds >= first && parsed->seconds <= last) {
    const std::string written = time::format_rfc3339_auto(*parsed);
    auto again = time::parse_rfc3339(written);
    check(again.has_value() && *again == *parsed, "{} written as {} does not read back", shown(in), written);
  }
  return 0;
}
