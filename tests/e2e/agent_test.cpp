// The built agent end to end: authorization, the switch to online, a command through the broker
// and the program-state report, against the fake cloud, the fake broker and the fake engine.
#include <gtest/gtest.h>

#include <csignal>

#include "support/fake_broker.hpp"
#include "support/fake_cloud.hpp"
#include "support/fake_engine.hpp"
#include "support/test_ca.hpp"
#include "support/test_util.hpp"

using namespace orvelan;
using namespace orvelan::test;
using namespace std::chrono_literals;

namespace {
struct Doubles {
  FakeCloud cloud;
  FakeBroker broker{FakeBroker::Options{TestCa::trusted().server_context(), "e2e-token", "localhost"}};
  FakeEngine engine;
  TempDir dir;

  Doubles() {
    cloud.set_command_channel(FakeBroker::consumer_channel(), "e2e-token");
    cloud.write_config(dir.path());
  }
  std::map<std::string, std::string> env() const {
    auto e = cloud.agent_env();
    e["ORVELAN_BROKER_CONSUMER_URL"] = broker.endpoint();
    e["DOCKER_HOST"] = engine.address();
    e["ORVELAN_PROGRAMS_DIR"] = (dir.path() / "programs").string();
    e["LOG_FILTER_LEVEL"] = "info";
    return e;
  }
};
}  // namespace

TEST(Agent, GoesOnlineTakesACommandAndReportsProgramState) {
  Doubles d;
  d.engine.add_container({.names = {"/prog-a"}, .state = "running", .created = 1714564800});
  d.cloud.set_programs({{"prog-a", "Program A", false}, {"prog-b", "Program B", false}});
  AgentProcess agent({}, d.dir.path(), d.env());

  ASSERT_TRUE(agent.wait_for_stderr("INFO: Transitioning from autonomous mode to online mode.")) << agent.stderr_text();
  ASSERT_TRUE(agent.wait_for_stderr("INFO: Websocket connection created successfully")) << agent.stderr_text();
  EXPECT_NE(agent.stderr_text().find("INFO: Agent version 1.0.19"), std::string::npos);

  // A start command reaches the engine and is acknowledged after it.
  std::string id = d.broker.publish(R"({"type":"request:start-program","data":{"programId":"prog-a"}})");
  ASSERT_TRUE(wait_until([&] {
    auto acked = d.broker.acked_ids();
    return std::find(acked.begin(), acked.end(), id) != acked.end();
  })) << agent.stderr_text();
  EXPECT_NE(agent.stderr_text().find("INFO: Attempting to start program 'prog-a'."), std::string::npos);
  EXPECT_FALSE(d.engine.requests_matching("POST", "/containers/prog-a/start").empty());

  // The periodic report lists the cloud's programs with the engine's view of them.
  ASSERT_TRUE(d.cloud.wait_for_requests(FakeCloud::kReportStatus, 1)) << agent.stderr_text();
  EXPECT_EQ(d.cloud.requests(FakeCloud::kReportStatus).front().body,
            R"({"programs":[{"id":"prog-a","name":"Program A","state":"running","createdAt":1714564800},)"
            R"({"id":"prog-b","name":"Program B","state":"not-deployed","createdAt":null}]})");

  // The secret never reaches the log.
  EXPECT_EQ(agent.stderr_text().find(FakeCloud::Options{}.agent_secret), std::string::npos);
}

TEST(Agent, StaysAutonomousAndQuietWhileTheCloudRefusesIt) {
  Doubles d;
  d.cloud.always_status(FakeCloud::kAuthenticate, 500);
  AgentProcess agent({}, d.dir.path(), d.env());
  ASSERT_TRUE(agent.wait_for_stderr("INFO: Agent version 1.0.19")) << agent.stderr_text();
  ASSERT_TRUE(d.cloud.wait_for_requests(FakeCloud::kAuthenticate, 2, 15s));
  std::string err = agent.stderr_text();
  EXPECT_EQ(err.find("Transitioning"), std::string::npos) << err;
  EXPECT_EQ(d.broker.connections().size(), 0u);
  EXPECT_EQ(d.cloud.request_count(FakeCloud::kReportStatus), 0u);
  EXPECT_FALSE(agent.wait(100ms).has_value());  // still running

  // Once the cloud answers, the agent goes online by itself.
  d.cloud.reset(FakeCloud::kAuthenticate);
  ASSERT_TRUE(agent.wait_for_stderr("INFO: Transitioning from autonomous mode to online mode.", 15s)) << agent.stderr_text();
}

TEST(Agent, StopsInOrderOnSigtermClosingTheBrokerLink) {
  Doubles d;
  AgentProcess agent({}, d.dir.path(), d.env());
  ASSERT_TRUE(agent.wait_for_stderr("INFO: Websocket connection created successfully")) << agent.stderr_text();
  agent.kill(SIGTERM);
  auto status = agent.wait(5s);
  ASSERT_TRUE(status.has_value()) << agent.stderr_text();
  EXPECT_EQ(*status, 0) << agent.stderr_text();
  std::string err = agent.stderr_text();
  EXPECT_TRUE(err.ends_with("INFO: Agent stopped\n")) << err;
  EXPECT_NE(err.find("INFO: Stopping the agent (SIGTERM)"), std::string::npos) << err;
  EXPECT_EQ(err.find("did not stop in time"), std::string::npos) << err;
  // The command link (the tunnel's links, refused here for their tokens, are not its concern).
  auto command_links = [&] {
    auto conns = d.broker.connections();
    std::erase_if(conns, [](const FakeBroker::Connection& c) { return c.target.find("rudavuv") != std::string::npos; });
    return conns;
  };
  ASSERT_EQ(command_links().size(), 1u);
  EXPECT_TRUE(wait_until([&] { return d.broker.open_consumers() == 0; }));
  EXPECT_TRUE(command_links()[0].closed_by_client);
}

TEST(Agent, OutlivesItsLogReaderAndStillStopsWithStatusZero) {
  Doubles d;
  d.cloud.always_status(FakeCloud::kAuthenticate, 500);
  auto env = d.env();
  env["LOG_FILTER_LEVEL"] = "debug";  // a record on every refused authorization
  AgentProcess agent({}, d.dir.path(), env);
  ASSERT_TRUE(agent.wait_for_stderr("INFO: Agent version 1.0.19")) << agent.stderr_text();
  agent.close_stderr();
  auto before = d.cloud.request_count(FakeCloud::kAuthenticate);
  // Records keep being written into the closed pipe meanwhile.
  ASSERT_TRUE(d.cloud.wait_for_requests(FakeCloud::kAuthenticate, before + 2, 15s));
  EXPECT_FALSE(agent.wait(100ms).has_value());
  agent.kill(SIGINT);
  EXPECT_EQ(agent.wait(5s), std::optional<int>(0));
}
