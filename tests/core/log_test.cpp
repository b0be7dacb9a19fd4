// Log line format and level selection.
#include <gtest/gtest.h>

#include <regex>

#include "core/errors.hpp"
#include "core/log.hpp"

using namespace orvelan;

TEST(Log, LineFormat) {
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
  for (const auto& c : cases) EXPECT_EQ(log::level_from_env_value(c.value), c.level) << (c.value ? c.value : "(unset)");
}

TEST(Log, ClientTargetsAreSilencedAtEveryLevel) {
  log::set_level(log::Level::Trace);
  EXPECT_TRUE(log::enabled(log::Level::Trace, "quelton::parts::cc"));
  EXPECT_FALSE(log::enabled(log::Level::Error, "quelton::net::http_client"));
  EXPECT_FALSE(log::enabled(log::Level::Error, "quelton::deploy::engine_client"));
  log::set_level(log::Level::Info);
  EXPECT_FALSE(log::enabled(log::Level::Debug, "quelton"));
}

TEST(ErrorCode, LabelsAndComposedTexts) {
  EXPECT_EQ(label(ErrorCode::AuthenticationError), "OVL-E10002");
  EXPECT_EQ(label(ErrorCode::WireguardConfigFetchFailed), "OVL-E10015");
  EXPECT_EQ(compose(ErrorCode::ConfigMalformedOrMissing), "OVL-E10007 - The configuration YAML file is malformed or missing.");
  EXPECT_EQ(compose(ErrorCode::IncompatibleOperatingSystem, "{} - {} You had {}.", "Darwin"),
            "OVL-E10004 - The operating system is compatible to run the binary but not compatible to proceed with Orvelan. You had Darwin.");
  EXPECT_EQ(compose(ErrorCode::LocalStateNotifyFailed, "{} - {}. Error: {}", "refused"),
            "OVL-E10011 - Cannot notify the server of the local system state.. Error: refused");
}
