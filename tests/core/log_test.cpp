// Log line format and level selection.
#include <gtest/gtest.h>

#include <unistd.h>

#include <regex>

#include "core/errors.hpp"
#include "core/log.hpp"

using namespace orvelan;

TEST(Log, LineFormat) {
  // The braces in the message are written as they are, not filled in as a format pattern.
  std::string line = log::format_line(log::Level::Warn, "hello {}");
  EXPECT_TRUE(std::regex_match(line, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ \[Orvelan Agent\] WARN: hello \{\})"))) << line;
}

TEST(Log, LevelFromEnvironmentIsExactLowerCase) {
  struct Case {
    const char* value;
    log::Level level;
  } cases[] = {{"error", log::Level::Error}, {"warn", log::Level::Warn},   {"info", log::Level::Info},
               {"debug", log::Level::Debug}, {"trace", log::Level::Trace}, {"DEBUG", log::Level::Info},
               {"Debug", log::Level::Info},  {"off", log::Level::Info},    {"", log::Level::Info},
               {nullptr, log::Level::Info},  {" debug", log::Level::Info}};
  // Only the five exact lower-case names select a level. Anything else falls back to Info: upper
  // or mixed case, "off", empty, a leading space, or an unset variable passed as null.
  for (const auto& c : cases) EXPECT_EQ(log::level_from_env_value(c.value), c.level) << (c.value ? c.value : "(unset)");
}

TEST(Log, ClientTargetsAreSilencedAtEveryLevel) {
  // The level is global state, so it is set back to Info at the end for the tests that follow.
  log::set_level(log::Level::Trace);
  EXPECT_TRUE(log::enabled(log::Level::Trace, "quelton::parts::cc"));
  // These two targets stay disabled even for Error while the level is Trace; other targets follow
  // the level.
  EXPECT_FALSE(log::enabled(log::Level::Error, "quelton::net::http_client"));
  EXPECT_FALSE(log::enabled(log::Level::Error, "quelton::deploy::engine_client"));
  log::set_level(log::Level::Info);
  // At Info, Debug is off for an ordinary target.
  EXPECT_FALSE(log::enabled(log::Level::Debug, "quelton"));
}

TEST(ErrorCode, LabelsAndComposedTexts) {
  EXPECT_EQ(label(ErrorCode::AuthenticationError), "OVL-E10002");
  EXPECT_EQ(label(ErrorCode::WireguardConfigFetchFailed), "OVL-E10015");
  // With no pattern given, the text is the label and the message joined by " - ".
  EXPECT_EQ(compose(ErrorCode::ConfigMalformedOrMissing), "OVL-E10007 - The configuration YAML file is malformed or missing.");
  // In a custom pattern the first two placeholders take the label and the message, and the third
  // takes the argument.
  EXPECT_EQ(compose(ErrorCode::IncompatibleOperatingSystem, "{} - {} You had {}.", "Darwin"),
            "OVL-E10004 - The operating system is compatible to run the binary but not compatible to proceed with Orvelan. You had Darwin.");
  // The doubled period arises because the message ends with one and the pattern adds another.
  EXPECT_EQ(compose(ErrorCode::LocalStateNotifyFailed, "{} - {}. Error: {}", "refused"),
            "OVL-E10011 - Cannot notify the server of the local system state.. Error: refused");
}

// A message from outside (a device name, an error body) must not break its record or make another.
TEST(Log, MessagesStayOnTheirRecordsLine) {
  struct Case {
    std::string message;
    std::string written;
  } cases[] = {
      {"plain text", "plain text"},
      {"a\n2026-01-31T08:15:02Z [Orvelan Agent] ERROR: forged", "a\\n2026-01-31T08:15:02Z [Orvelan Agent] ERROR: forged"},
      {"cr\rlf\r\n", "cr\\rlf\\r\\n"},
      {"tab\there", "tab\\there"},
      {std::string("nul\0esc\x1b[31mdel\x7f", 16), "nul\\x00esc\\x1b[31mdel\\x7f"},
      {"Z\xC3\xBCrich \xE6\x9D\xB1\xE4\xBA\xAC \xF0\x9F\x98\x80", "Z\xC3\xBCrich \xE6\x9D\xB1\xE4\xBA\xAC \xF0\x9F\x98\x80"},
      {"bad \xff \xC3( \xE6\x9D \xED\xA0\x80 \xC0\xAF end\xE6", "bad \\xff \\xc3( \\xe6\\x9d \\xed\\xa0\\x80 \\xc0\\xaf end\\xe6"},
      {"back\\slash {}", "back\\slash {}"},
  };
  for (const auto& c : cases) {
    std::string line = log::format_line(log::Level::Info, c.message);
    // substr(20) skips the timestamp: four year digits, then month, day, hour, minute and second
    // in two digits each, plus the separators and Z, which make 20 characters. Newlines, carriage
    // returns and tabs become \n, \r and \t, so a forged record stays inside the real one. Other
    // control bytes and rejected bytes become lowercase \xNN, while backslashes are not doubled.
    EXPECT_EQ(line.substr(20), " [Orvelan Agent] INFO: " + c.written) << line;
  }

  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  // Records are redirected to the pipe. Output is set back to fd 2 before the write end is closed,
  // so later records never go to a closed descriptor.
  log::set_output_fd(p[1]);
  log::write(log::Level::Error, "quelton", "name\nTue [Orvelan Agent] INFO: fake\r\n");
  log::set_output_fd(2);
  ::close(p[1]);
  std::string out;
  char buf[512];
  // The read loop ends at end of file, which comes only because the write end was closed.
  for (ssize_t n; (n = ::read(p[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  ::close(p[0]);
  // The single newline is the record's own terminator; the embedded \n and \r\n are escaped.
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
  EXPECT_TRUE(out.ends_with(" [Orvelan Agent] ERROR: name\\nTue [Orvelan Agent] INFO: fake\\r\\n\n")) << out;
}
