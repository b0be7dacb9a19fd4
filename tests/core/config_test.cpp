// AgentConfig: getters, defaults, the device-name rewrite, and fatal paths (in child processes).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "core/config.hpp"
#include "core/errors.hpp"
#include "core/log.hpp"
#include "support/test_util.hpp"

using namespace orvelan;

namespace {
AgentConfig config_with(const test::TempDir& dir, const std::string& yaml) {
  dir.write("default.yml", yaml);
  return AgentConfig::load_from((dir / "default.yml").string());
}
}  // namespace

TEST(AgentConfig, HttpPortFallsBackTo8523) {
  test::TempDir dir;
  struct Case {
    std::string value;
    std::uint16_t port;
  } cases[] = {{"0", 8523}, {"70000", 8523}, {"-1", 8523}, {"abc", 8523}, {"65535", 65535},
               {"1", 1},    {"\"8080\"", 8523}, {"1.5", 8523}, {"[1]", 8523}};
  for (const auto& c : cases) {
    EXPECT_EQ(config_with(dir, "http_port: " + c.value + "\n").get_http_port(), c.port) << c.value;
  }
  EXPECT_EQ(config_with(dir, "agent_id: a\n").get_http_port(), 8523);
}

TEST(AgentConfig, ReadsIdentityAndDeviceName) {
  test::TempDir dir;
  auto c = config_with(dir, "agent_id: abc\nagent_secret: s3cret\ndevice_name: Press\n");
  EXPECT_EQ(c.get_agent_id(), "abc");
  EXPECT_EQ(c.get_agent_secret(), "s3cret");
  EXPECT_EQ(c.get_device_name(), "Press");
  EXPECT_FALSE(config_with(dir, "device_name: [1, 2]\n").get_device_name().has_value());
}

TEST(AgentConfig, SetDeviceNameKeepsEveryOtherKeyWithItsTypeAndTheFileMode) {
  test::TempDir dir;
  auto c = config_with(dir,
                       "# comment\nagent_id: abc\nagent_secret: \"123\"\nhttp_port: 9000\nratio: 1.5\nflag: true\n"
                       "nested:\n  list: [1, two]\n  map: {k: v}\n");
  ::chmod((dir / "default.yml").c_str(), 0600);
  c.set_device_name("Line 4 Press");
  auto again = AgentConfig::load_from((dir / "default.yml").string());
  EXPECT_EQ(again.get_device_name(), "Line 4 Press");
  EXPECT_EQ(again.get_agent_id(), "abc");
  EXPECT_EQ(again.get_agent_secret(), "123");
  EXPECT_EQ(again.get_http_port(), 9000);
  std::string text = dir.read("default.yml");
  EXPECT_NE(text.find("agent_secret: \"123\""), std::string::npos) << text;  // still text
  EXPECT_NE(text.find("http_port: 9000"), std::string::npos) << text;        // still an integer
  EXPECT_NE(text.find("flag: true"), std::string::npos) << text;
  EXPECT_NE(text.find("- two"), std::string::npos) << text;
  struct stat st {};
  ::stat((dir / "default.yml").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A name that looks like a number stays text.
  again.set_device_name("42");
  EXPECT_NE(dir.read("default.yml").find("device_name: \"42\""), std::string::npos);
}

TEST(AgentConfig, AConcurrentReaderNeverSeesAPartialFile) {
  test::TempDir dir;
  std::string big = "agent_id: abc\nagent_secret: s\npadding: \"" + std::string(200000, 'x') + "\"\n";
  auto c = config_with(dir, big);
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0}, reads{0};
  std::thread reader([&] {
    while (!stop) {
      std::string text = dir.read("default.yml");
      if (text.size() < 200000 || text.find("agent_id: abc") == std::string::npos) bad++;
      reads++;
    }
  });
  for (int i = 0; i < 30; ++i) c.set_device_name("name " + std::to_string(i));
  stop = true;
  reader.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_GT(reads.load(), 0);
}


TEST(AgentConfig, MissingFileOrKeysAreFatal) {
  test::TempDir dir;
  struct Case {
    std::optional<std::string> yaml;
    std::function<void(const AgentConfig&)> use;
    std::string record;
  } cases[] = {
      {std::nullopt, {}, "ERROR: Error: OVL-E10007 - The configuration YAML file is malformed or missing.\n"},
      {"agent_id: [unclosed\n", {}, "ERROR: Error: OVL-E10007 - The configuration YAML file is malformed or missing.\n"},
      {"agent_secret: s\n", [](const AgentConfig& c) { c.get_agent_id(); },
       "ERROR: Error: OVL-E10008 - The configuration YAML file is missing the agent ID key.\n"},
      {"agent_id: a\n", [](const AgentConfig& c) { c.get_agent_secret(); },
       "ERROR: Error: OVL-E10009 - The configuration YAML file is missing the Agent secret key.\n"},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(dir / "default.yml");
    if (c.yaml) dir.write("default.yml", *c.yaml);
    auto [status, text] = test::in_child([&] {
      auto cfg = AgentConfig::load_from((dir / "default.yml").string());
      if (c.use) c.use(cfg);
    });
    EXPECT_EQ(status, 1) << c.record;
    EXPECT_TRUE(text.ends_with(c.record)) << text;
    EXPECT_NE(text.find(" [Orvelan Agent] ERROR: "), std::string::npos);
  }
}

TEST(FatalError, GetsItsRecordOutWhileOtherThreadsLog) {
  for (int round = 0; round < 5; ++round) {
    auto [status, text] = test::in_child([] {
      std::vector<std::thread> noisy;
      for (int i = 0; i < 4; ++i)
        noisy.emplace_back([] {
          for (;;) log::info("quelton", "{}", std::string(300, 'n'));
        });
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      fatal_error("the end");
    });
    EXPECT_EQ(status, 1);
    ASSERT_FALSE(text.empty());
    EXPECT_TRUE(text.ends_with("ERROR: Error: the end\n")) << text.substr(text.size() > 400 ? text.size() - 400 : 0);
    // Every line is whole.
    size_t start = 0;
    while (start < text.size()) {
      size_t end = text.find('\n', start);
      ASSERT_NE(end, std::string::npos);
      std::string line = text.substr(start, end - start);
      EXPECT_TRUE(line.find(" [Orvelan Agent] INFO: ") == 20 || line.find(" [Orvelan Agent] ERROR: ") == 20) << line;
      start = end + 1;
    }
  }
}
