// The built agent forwards a real container's output to the program's log channel, in order and
// without gaps, and resumes from its stored position after it has been stopped and started again.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <random>
#include <regex>

#include "core/base64.hpp"
#include "core/json.hpp"
#include "deploy/engine_client.hpp"
#include "support/fake_broker.hpp"
#include "support/fake_channel_server.hpp"
#include "support/fake_cloud.hpp"
#include "support/test_ca.hpp"
#include "support/test_util.hpp"

using namespace orvelan;
using namespace orvelan::test;
using namespace std::chrono_literals;

namespace {

constexpr int kLines = 300;

// The line numbers carried by the channel's messages, in arrival order.
std::vector<int> line_numbers(const std::vector<FakeChannelServer::Message>& messages) {
  static const std::regex line(R"(^line-(\d+)\n$)");
  std::vector<int> out;
  for (const auto& m : messages) {
    auto outer = json::parse(m.text);
    EXPECT_TRUE(outer.has_value()) << m.text;
    if (!outer) continue;
    auto inner_text = base64::decode(std::string(outer->as_object().at("payload").as_string()));
    EXPECT_TRUE(inner_text.has_value());
    if (!inner_text) continue;
    auto inner = json::parse(*inner_text);
    EXPECT_TRUE(inner.has_value()) << *inner_text;
    if (!inner) continue;
    std::string body(inner->as_object().at("body").as_string());
    std::smatch m_;
    if (std::regex_match(body, m_, line)) {
      out.push_back(std::stoi(m_[1]));
    } else {
      ADD_FAILURE() << "unexpected body: " << body;
    }
  }
  return out;
}

struct Program {
  deploy::EngineClient engine;
  std::string id;

  explicit Program(const RealEngine& real)
      : engine(real.address), id(fmt::format("ovl-e2e-{:08x}", std::random_device{}())) {}
  ~Program() {
    test::run([](deploy::EngineClient e, std::string id) -> Task<void> {
      co_await e.remove_container(id, deploy::RemoveOptions{.force = true});
    }(engine, id));
  }

  // A container printing line-1 ... line-N, one every 50 ms, then idling.
  void start(const std::string& registry) {
    auto ok = test::run([](deploy::EngineClient e, std::string id, std::string registry) -> Task<std::string> {
      const std::string image = registry + "test/busy:1";
      // Named, not a temporary in the co_await expression: GCC 12 destroys such a temporary twice.
      deploy::RegistryAuth auth{"testuser", "testpass", registry};
      auto pulled = co_await e.create_image(image, auth);
      if (!pulled) co_return "pull: " + pulled.error().message;
      json::bj::object c;
      c["Image"] = image;
      c["Cmd"] = json::bj::array{"/bin/sh", "-c",
                                 fmt::format("trap 'exit 0' TERM; i=0; while [ $i -lt {} ]; do i=$((i+1)); "
                                             "echo line-$i; sleep 0.05; done; sleep 3600 & wait",
                                             kLines)};
      c["HostConfig"] = json::bj::object{{"NetworkMode", "host"}};
      auto made = co_await e.create_container(id, c);
      if (!made) co_return "create: " + made.error().message;
      auto started = co_await e.start_container(id);
      if (!started) co_return "start: " + started.error().message;
      co_return "";
    }(engine, id, registry));
    ASSERT_EQ(ok, "");
  }
};

}  // namespace

TEST(AgentLogs, ForwardsAContainersOutputInOrderAndResumesAfterARestart) {
  auto real = real_engine();
  if (!real) GTEST_SKIP() << "needs the real test engine (ORVELAN_TEST_ENGINE=1)";
  Program program(*real);
  program.start(real->registry);
  if (HasFatalFailure()) return;

  FakeCloud cloud;
  FakeBroker broker{FakeBroker::Options{TestCa::trusted().server_context(), "e2e-token", "localhost"}};
  FakeChannelServer channels;
  TempDir dir;
  const std::string path = "/channels/" + program.id;
  cloud.set_command_channel(FakeBroker::consumer_channel(), "e2e-token");
  cloud.set_programs({{program.id, "Counter", false}});
  cloud.set_channel_grants_json(fmt::format(
      R"([{{"url":"{}","channelName":"program-log-channel-{}","channelType":{{"type":"program-log-channel","programId":"{}"}}}}])",
      channels.url(path, "token=t0p"), program.id, program.id));
  cloud.write_config(dir.path());
  auto env = cloud.agent_env();
  env["ORVELAN_BROKER_CONSUMER_URL"] = broker.endpoint();
  env["DOCKER_HOST"] = real->address;
  env["ORVELAN_PROGRAMS_DIR"] = (dir.path() / "programs").string();
  env["LOG_FILTER_LEVEL"] = "info";

  std::size_t before_restart = 0;
  {
    AgentProcess agent({}, dir.path(), env);
    ASSERT_TRUE(agent.wait_for_stderr("INFO: Channel manager initialized successfully.")) << agent.stderr_text();
    // Some of the output has gone through; then the agent is stopped in order.
    ASSERT_TRUE(channels.wait_for_messages(path, 60, 60s)) << agent.stderr_text();
    agent.kill(SIGTERM);
    ASSERT_EQ(agent.wait(), 0) << agent.stderr_text();
    before_restart = channels.message_count(path);
    // The channel's access token never reaches the log.
    EXPECT_EQ(agent.stderr_text().find("t0p"), std::string::npos);
  }
  {
    AgentProcess agent({}, dir.path(), env);
    ASSERT_TRUE(wait_until(
        [&] {
          auto n = line_numbers(channels.messages(path));
          return !n.empty() && n.back() == kLines;
        },
        90s))
        << agent.stderr_text();
    agent.kill(SIGTERM);
    EXPECT_EQ(agent.wait(), 0) << agent.stderr_text();
  }

  // Before the restart: 1, 2, 3, ... in order. After it: a resumption from at or before where
  // the first run stopped (those lines all lie within the back-tracking minute), then in order
  // to the end. No line is missing.
  auto numbers = line_numbers(channels.messages(path));
  ASSERT_GE(numbers.size(), static_cast<std::size_t>(kLines));
  for (std::size_t i = 0; i < before_restart; ++i) ASSERT_EQ(numbers[i], static_cast<int>(i) + 1) << i;
  ASSERT_GT(numbers.size(), before_restart);
  EXPECT_LE(numbers[before_restart], static_cast<int>(before_restart) + 1);
  for (std::size_t i = before_restart + 1; i < numbers.size(); ++i) {
    ASSERT_EQ(numbers[i], numbers[i - 1] + 1) << "at message " << i;
  }
}
