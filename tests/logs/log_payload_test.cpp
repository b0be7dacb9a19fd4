// The log payload of one line and the resume position recorded after it.
#include <gtest/gtest.h>

#include "core/base64.hpp"
#include "core/json.hpp"
#include "logs/log_payload.hpp"
#include "logs/log_positions.hpp"
#include "support/fake_engine.hpp"
#include "support/test_util.hpp"

using namespace orvelan;

namespace {
// The inner text carried by a payload.
std::string inner_text(const json::bj::value& payload) {
  const auto& o = payload.as_object();
  EXPECT_EQ(o.size(), 1u);
  auto text = base64::decode(std::string(o.at("payload").as_string()));
  EXPECT_TRUE(text.has_value());
  return text.value_or("");
}
}  // namespace

TEST(LogPayload, CarriesTheBodyAndTheMomentInNanoseconds) {
  EXPECT_EQ(json::serialize(logs::create_payload("hello", "1970-01-01T00:00:01Z")),
            R"({"payload":")" + base64::encode(R"({"body":"hello","createdAt":1000000000})") + R"("})");
  struct Case {
    const char* message;
    const char* timestamp;
    const char* inner;
  } cases[] = {
      {"x", "2024-05-01T14:00:00.123456789+02:00", R"({"body":"x","createdAt":1714564800123456789})"},
      {"x", "2024-05-01T12:00:00.123456789Z", R"({"body":"x","createdAt":1714564800123456789})"},
      {"", "2024-05-01T12:00:00Z", R"({"body":"","createdAt":1714564800000000000})"},
      {"say \"hi\" \\ now\n", "1970-01-01T00:00:00Z", R"({"body":"say \"hi\" \\ now\n","createdAt":0})"},
      {"far", "2300-01-01T00:00:00Z", R"({"body":"far","createdAt":null})"},
      {"early", "1600-01-01T00:00:00Z", R"({"body":"early","createdAt":null})"},
      {"bad", "yesterday", R"({"body":"bad","createdAt":null})"},
  };
  for (const auto& c : cases) {
    std::string inner = inner_text(logs::create_payload(c.message, c.timestamp));
    EXPECT_EQ(inner, c.inner) << c.timestamp;
    auto parsed = json::parse(inner);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->as_object().at("body").as_string(), c.message);
  }
}

class ResumePosition : public ::testing::Test {
 protected:
  test::TempDir dir;
  test::ScopedEnv env{"ORVELAN_PROGRAMS_DIR", dir.path().string()};
  std::string file_text(const std::string& id) const { return dir.read("log_positions/" + id + ".json"); }
  bool file_exists(const std::string& id) const { return std::filesystem::exists(dir / ("log_positions/" + id + ".json")); }
  void update(std::string id, std::string ts) { test::run(logs::update_log_position(std::move(id), std::move(ts))); }
};

TEST_F(ResumePosition, StoresTheLineMomentMinusSixtySecondsInMicroseconds) {
  struct Case {
    const char* timestamp;
    const char* stored;
  } cases[] = {
      {"2024-05-01T12:01:00.123456789Z", "1714564800123456"},
      {"2024-05-01T14:01:00.123456789+02:00", "1714564800123456"},
      {"1970-01-01T00:00:30Z", "-30000000"},
      {"1970-01-01T00:00:30.0000009Z", "-30000000"},  // sub-microsecond part dropped toward the past
  };
  for (const auto& c : cases) {
    update("P", c.timestamp);
    EXPECT_EQ(file_text("P"), fmt::format(R"({{"last_position":{{"P":{{"timestamp":"{}"}}}},"refresh_tailing":false}})",
                                          c.stored))
        << c.timestamp;
  }
}

TEST_F(ResumePosition, ClearsTheRefreshFlagAndReplacesABrokenFile) {
  dir.write("log_positions/P.json", R"({"last_position":{"P":{"timestamp":"1"}},"refresh_tailing":true})");
  update("P", "1970-01-01T00:01:00Z");
  EXPECT_EQ(file_text("P"), R"({"last_position":{"P":{"timestamp":"0"}},"refresh_tailing":false})");
  dir.write("log_positions/P.json", "{broken");
  update("P", "1970-01-01T00:01:00Z");
  EXPECT_EQ(file_text("P"), R"({"last_position":{"P":{"timestamp":"0"}},"refresh_tailing":false})");
}

TEST_F(ResumePosition, AnUnparsableTimestampLeavesTheFileUntouched) {
  test::LogCapture logs;
  const std::string before = R"({"last_position":{"P":{"timestamp":"42"}},"refresh_tailing":true})";
  dir.write("log_positions/P.json", before);
  update("P", "");
  update("P", "not a time");
  EXPECT_EQ(file_text("P"), before);
  update("Q", "");
  EXPECT_FALSE(file_exists("Q"));
  EXPECT_EQ(logs.count("DEBUG: Failed to parse log timestamp: \n"), 2u);
  EXPECT_TRUE(logs.contains("Failed to parse log timestamp: not a time"));
}

TEST_F(ResumePosition, AFailedSaveIsOnlyLogged) {
  test::LogCapture logs;
  update("a/b", "2024-05-01T12:00:00Z");
  EXPECT_TRUE(logs.contains("DEBUG: Error saving log positions for program a/b: program id is not a plain path component"));
  EXPECT_FALSE(std::filesystem::exists(dir / "log_positions"));
}
