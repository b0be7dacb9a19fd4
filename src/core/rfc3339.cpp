// RFC 3339 parsing and formatting on proleptic Gregorian civil dates.
#include "core/rfc3339.hpp"

#include <fmt/format.h>

namespace orvelan::time {
namespace {
// Days since 1970-01-01 of a civil date (Howard Hinnant's algorithm).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // Shifts to a year that starts in March so the leap day falls at the year's end; for 1970-01-01
  // the year becomes 1969, era 4, year of era 369, day of year 306, day of era 135080, and
  // 4*146097+135080-719468 gives 0.
  y -= m <= 2;
  // Floor division by 400 for negative years keeps the year of era in 0..399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // Maps March..February to 0..11 and counts days from March 1 with the 153-days-per-five-months
  // rule.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

struct Civil {
  std::int64_t y;
  unsigned m, d;
};
Civil civil_from_days(std::int64_t z) {
  // Inverse of days_from_civil: the 719468 shift makes day 0 the March 1 that opens a 400-year
  // era, and the era is found by floor division so negative days work.
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  // Turns the March-based month back into 1..12; the return then moves January and February into
  // the next civil year.
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return {y + (m <= 2), m, d};
}

bool leap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }
// The month must be 1..12 here; the parser checks that range before calling.
unsigned days_in_month(std::int64_t y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && leap(y) ? 29 : kDays[m - 1];
}

std::string format_civil(std::int64_t seconds) {
  // Floor division keeps the second of day in 0..86399 for negative times: -1 gives day -1 and
  // second 86399, that is 1969-12-31T23:59:59.
  std::int64_t days = seconds >= 0 ? seconds / 86400 : (seconds - 86399) / 86400;
  std::int64_t sod = seconds - days * 86400;
  Civil c = civil_from_days(days);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", c.y, c.m, c.d, sod / 3600, (sod / 60) % 60, sod % 60);
}
}  // namespace

std::optional<std::int64_t> Instant::unix_nanos() const {
  // Negative instants are computed from the next whole second down, so that the most negative
  // representable value is reached without an intermediate overflow.
  std::int64_t s = seconds, n = nanos, r;
  // Example: seconds -1 and nanos 500000000 become 0 and -500000000, which gives -500000000
  // without first multiplying -1 by a billion.
  if (s < 0 && n > 0) {
    s += 1;
    n -= 1'000'000'000;
  }
  // Each builtin returns true when the exact result does not fit, and that becomes an empty
  // result.
  if (__builtin_mul_overflow(s, std::int64_t{1'000'000'000}, &r)) return std::nullopt;
  if (__builtin_add_overflow(r, n, &r)) return std::nullopt;
  return r;
}

std::int64_t Instant::unix_micros() const { return seconds * 1'000'000 + nanos / 1000; }

std::expected<Instant, std::string> parse_rfc3339(std::string_view s) {
  size_t i = 0;
  // Reads exactly n ASCII digits at i and moves i past them only on success; what names the field
  // in the error text.
  auto digits = [&](size_t n, const char* what) -> std::expected<int, std::string> {
    if (i + n > s.size()) return std::unexpected(fmt::format("premature end of input in {}", what));
    int v = 0;
    for (size_t k = 0; k < n; ++k) {
      char c = s[i + k];
      if (c < '0' || c > '9') return std::unexpected(fmt::format("invalid character in {}", what));
      v = v * 10 + (c - '0');
    }
    i += n;
    return v;
  };
  auto expect = [&](char c, const char* what) -> std::expected<void, std::string> {
    if (i >= s.size()) return std::unexpected(fmt::format("premature end of input in {}", what));
    if (s[i] != c) return std::unexpected(fmt::format("invalid character in {}", what));
    ++i;
    return {};
  };
// TRY binds var_r to the result and returns its error at once, so later code reads each field as
// *year_r, *month_r and so on.
#define TRY(var, expr)        \
  auto var##_r = (expr);      \
  if (!var##_r) return std::unexpected(var##_r.error());
  TRY(year, digits(4, "year"));
  TRY(d1, expect('-', "date"));
  TRY(month, digits(2, "month"));
  TRY(d2, expect('-', "date"));
  TRY(day, digits(2, "day"));
  // The date and time may be separated by T, t or a space.
  if (i >= s.size()) return std::unexpected(std::string("premature end of input in time"));
  if (s[i] != 'T' && s[i] != 't' && s[i] != ' ') return std::unexpected(std::string("invalid date-time separator"));
  ++i;
  TRY(hour, digits(2, "hour"));
  TRY(c1, expect(':', "time"));
  TRY(minute, digits(2, "minute"));
  TRY(c2, expect(':', "time"));
  TRY(second, digits(2, "second"));
  std::uint32_t nanos = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    size_t start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    size_t n = i - start;
    if (n == 0) return std::unexpected(std::string("invalid fraction of a second"));
    if (n > 9) return std::unexpected(std::string("fraction of a second has more than nine digits"));
    // The fraction digits are padded on the right to nine: ".5" gives 500000000 and ".000123"
    // gives 123000.
    for (size_t k = 0; k < 9; ++k) nanos = nanos * 10 + (k < n ? static_cast<std::uint32_t>(s[start + k] - '0') : 0);
  }
  if (i >= s.size()) return std::unexpected(std::string("premature end of input in offset"));
  int offset_minutes = 0;
  if (s[i] == 'Z' || s[i] == 'z') {
    ++i;
  } else if (s[i] == '+' || s[i] == '-') {
    int sign = s[i] == '-' ? -1 : 1;
    ++i;
    TRY(oh, digits(2, "offset hour"));
    TRY(c3, expect(':', "offset"));
    TRY(om, digits(2, "offset minute"));
    if (*oh_r > 23 || *om_r > 59) return std::unexpected(std::string("offset out of range"));
    // These minutes are later subtracted from the local time: "+02:00" gives 120, so 12:00+02:00
    // becomes 10:00 UTC.
    offset_minutes = sign * (*oh_r * 60 + *om_r);
  } else {
    return std::unexpected(std::string("invalid offset"));
  }
#undef TRY
  // The whole syntax is checked before any range check, so a malformed string reports its syntax
  // error even when its fields are also out of range.
  if (i != s.size()) return std::unexpected(std::string("trailing input"));
  int y = *year_r, mo = *month_r, d = *day_r, h = *hour_r, mi = *minute_r, se = *second_r;
  if (mo < 1 || mo > 12) return std::unexpected(std::string("month out of range"));
  // days_in_month uses the parsed year, so a February 29 passes only in leap years.
  if (d < 1 || static_cast<unsigned>(d) > days_in_month(y, static_cast<unsigned>(mo))) return std::unexpected(std::string("day out of range"));
  if (h > 23 || mi > 59) return std::unexpected(std::string("time out of range"));
  if (se > 60) return std::unexpected(std::string("second out of range"));
  if (se == 60) se = 59, nanos = 999'999'999;  // a leap second is held at the last instant of its minute
  std::int64_t secs = days_from_civil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * 86400 + h * 3600 + mi * 60 + se -
                      static_cast<std::int64_t>(offset_minutes) * 60;
  return Instant{secs, nanos};
}

std::string format_log_timestamp(std::chrono::system_clock::time_point tp) {
  // floor rounds time points before the epoch down, which is what format_civil expects.
  auto secs = std::chrono::floor<std::chrono::seconds>(tp).time_since_epoch().count();
  return format_civil(secs) + "Z";
}

std::string format_rfc3339_auto(Instant t) {
  std::string out = format_civil(t.seconds);
  // Picks the shortest exact form among 0, 3, 6 or 9 digits: 123000000 prints ".123" and 123456000
  // prints ".123456".
  if (t.nanos == 0) {
  } else if (t.nanos % 1'000'000 == 0) {
    out += fmt::format(".{:03}", t.nanos / 1'000'000);
  } else if (t.nanos % 1000 == 0) {
    out += fmt::format(".{:06}", t.nanos / 1000);
  } else {
    out += fmt::format(".{:09}", t.nanos);
  }
  return out + "+00:00";
}

Instant now() {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // Floor division keeps nanos in 0..999999999 before the epoch: -1 ns gives seconds -1 and nanos
  // 999999999.
  std::int64_t s = ns >= 0 ? ns / 1'000'000'000 : (ns - 999'999'999) / 1'000'000'000;
  return Instant{s, static_cast<std::uint32_t>(ns - s * 1'000'000'000)};
}

}  // namespace orvelan::time
