// Base64, RFC 3339 and UTF-8 tables.
#include <gtest/gtest.h>

#include "core/base64.hpp"
#include "core/rfc3339.hpp"
#include "core/utf8.hpp"

using namespace orvelan;

// Each case is checked both ways: encoding gives the expected text, and decoding that text gives
// the input back. With 1 and 2 input bytes, "==" and "=" fill out the last four-character group; 3
// bytes fill it exactly and need no padding.
TEST(Base64, EncodesWithPaddingInBothAlphabets) {
  struct Case {
    std::string in, std, url;
  } cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg=="},
      {"fo", "Zm8=", "Zm8="},
      {"foo", "Zm9v", "Zm9v"},
      {"\xfb\xff\xfe", "+//+", "-__-"},
      {"{\"username\":\"u\",\"password\":\"p>?~\"}", "eyM7q8AzeeDoUKI0AlHhDQGdTQLsu11pZWY4UcV+D81ysI==",
       "eyJ1c2VybmFtZSI6InUiLCJwYXNzd29yZCI6InA-P34ifQ=="},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base64::encode(c.in), c.std) << c.in;
    EXPECT_EQ(base64::encode_url(c.in), c.url) << c.in;
    // value() throws if decoding fails, so a round trip that is refused fails the test as well.
    EXPECT_EQ(base64::decode(c.std).value(), c.in);
    EXPECT_EQ(base64::decode_url(c.url).value(), c.in);
  }
}

// Decoding is strict. Padding must be present and complete, and it may appear only at the end.
// Unused low bits in the last symbol must be zero. White space and the other alphabet's symbols
// are refused.
TEST(Base64, DecodingIsStrict) {
  const char* bad[] = {
      "Zg",       // padding missing
      "Zg=",      // padding short
      "Zh==",     // non-zero trailing bits
      "Zm9=",     // non-zero trailing bits with one pad
      "Zm 9v",    // white space
      "Zm9v\n",   // line break
      "=Zm9",     // padding first
      "Zg==Zg==", // padding in the middle
      "-__-",     // URL-safe bytes in the standard alphabet
      "Z===",
  };
  for (const char* b : bad) EXPECT_FALSE(base64::decode(b).has_value()) << b;
  // The URL-safe decoder likewise refuses the symbols of the standard alphabet.
  EXPECT_FALSE(base64::decode_url("+//+").has_value());
  // The error text names the cause, here the "$" that belongs to neither alphabet.
  EXPECT_NE(base64::decode("ab$d").error().find("Invalid symbol"), std::string::npos);
}

// Seconds are floored and the nanoseconds are always non-negative. 1969-12-31T23:59:59.9Z is
// therefore -1 s plus 900000000 ns. The offset is subtracted: 14:00:00+02:00 is 12:00:00Z, both
// 1714564800. Likewise 00:00-00:30 is 00:30Z, which is 1709166600. A lower-case "t" or "z" is
// accepted.
TEST(Rfc3339, ParsesOffsetsAndFractions) {
  struct Case {
    const char* text;
    std::int64_t seconds;
    std::uint32_t nanos;
  } cases[] = {
      {"1970-01-01T00:00:01Z", 1, 0},
      {"1970-01-01T00:00:00.123456789Z", 0, 123456789},
      {"2024-05-01T14:00:00.5+02:00", 1714564800, 500000000},
      {"2024-05-01T12:00:00.5Z", 1714564800, 500000000},
      {"2024-05-01t12:00:00z", 1714564800, 0},
      {"1969-12-31T23:59:59.9Z", -1, 900000000},
      {"2024-02-29T00:00:00-00:30", 1709166600, 0},
  };
  for (const auto& c : cases) {
    auto r = time::parse_rfc3339(c.text);
    ASSERT_TRUE(r.has_value()) << c.text << ": " << r.error();
    EXPECT_EQ(r->seconds, c.seconds) << c.text;
    EXPECT_EQ(r->nanos, c.nanos) << c.text;
  }
}

TEST(Rfc3339, RejectsMalformedText) {
  // Rejected inputs: no time zone, month 13, February 29 in a non-leap year, a dot with no digits,
  // ten fraction digits, trailing text, hour 24, and a one-digit offset hour.
  const char* bad[] = {"", "2024-05-01", "2024-05-01T12:00:00", "2024-13-01T00:00:00Z", "2023-02-29T00:00:00Z",
                       "2024-05-01T12:00:00.Z", "2024-05-01T12:00:00.1234567890Z", "2024-05-01T12:00:00Z ",
                       "2024-05-01T24:00:00Z", "2024-05-01T12:00:00+2:00", "not a time"};
  for (const char* b : bad) EXPECT_FALSE(time::parse_rfc3339(b).has_value()) << b;
}

// unix_nanos returns an empty optional when the count does not fit in int64, instead of wrapping.
// The accepted edges are exactly INT64_MAX and INT64_MIN, one nanosecond inside each overflow.
TEST(Rfc3339, NanosOutOfRangeAreReportedNotWrapped) {
  EXPECT_EQ(time::parse_rfc3339("2262-04-11T23:47:16.854775807Z")->unix_nanos(), INT64_MAX);
  EXPECT_FALSE(time::parse_rfc3339("2262-04-11T23:47:16.854775808Z")->unix_nanos().has_value());
  EXPECT_FALSE(time::parse_rfc3339("1677-09-21T00:12:43.145224191Z")->unix_nanos().has_value());
  EXPECT_EQ(time::parse_rfc3339("1677-09-21T00:12:43.145224192Z")->unix_nanos(), INT64_MIN);
  // The value 100 ns before the epoch is -0.1 µs, and it floors to -1 rather than truncating to 0.
  EXPECT_EQ(time::parse_rfc3339("1969-12-31T23:59:59.9999999Z")->unix_micros(), -1);
}

TEST(Rfc3339, WritesBothForms) {
  using namespace std::chrono;
  // The log timestamp drops the 999 ms instead of rounding up to the next second.
  EXPECT_EQ(time::format_log_timestamp(system_clock::time_point(seconds(1769847302)) + milliseconds(999)),
            "2026-01-31T08:15:02Z");
  struct Case {
    time::Instant t;
    const char* text;
  } cases[] = {
      {{1714564800, 0}, "2024-05-01T12:00:00+00:00"},
      {{1714564800, 120000000}, "2024-05-01T12:00:00.120+00:00"},
      {{1714564800, 123456000}, "2024-05-01T12:00:00.123456+00:00"},
      {{1714564800, 123456789}, "2024-05-01T12:00:00.123456789+00:00"},
      {{-1, 0}, "1969-12-31T23:59:59+00:00"},
  };
  for (const auto& c : cases) {
    // The fraction is written with 3, 6 or 9 digits, the fewest that hold it. So 120000000 ns
    // becomes ".120" and 123456000 ns becomes ".123456", while whole seconds get no fraction at
    // all. Parsing the text back must give the same instant.
    EXPECT_EQ(time::format_rfc3339_auto(c.t), c.text);
    EXPECT_EQ(time::parse_rfc3339(c.text).value(), c.t);
  }
}

TEST(Utf8, ValidatesAndReplaces) {
  EXPECT_TRUE(utf8::validate("plain \xc3\xa9 \xf0\x9f\x98\x80").has_value());
  // The index is the byte offset where the bad sequence starts: "ab" occupies 0 and 1, so the
  // sequence starts at 2.
  EXPECT_EQ(utf8::validate("ab\xff").error(), "invalid utf-8 sequence of 1 bytes from index 2");
  // A sequence that begins at index 1 is cut short by the end of the input, which is reported
  // differently from an invalid byte.
  EXPECT_EQ(utf8::validate("a\xe2\x82").error(), "incomplete utf-8 byte sequence from index 1");
  EXPECT_FALSE(utf8::validate("\xc0\xaf").has_value());      // overlong
  EXPECT_FALSE(utf8::validate("\xed\xa0\x80").has_value());  // surrogate
  // Each invalid byte is replaced by one three-byte sequence. The valid bytes around it are kept
  // as they are.
  EXPECT_EQ(utf8::to_lossy("a\xffz"), "a\xef\xbf\xbdz");
}
