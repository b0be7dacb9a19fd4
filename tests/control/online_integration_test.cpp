// Command and control end to end in process: the real authorization against the fake cloud, the
// consumer link over TLS to the fake broker, and the mode moving with the cloud's answers.
#include <gtest/gtest.h>

#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "control/command_control.hpp"
#include "support/log_capture.hpp"
#include "support/fake_broker.hpp"
#include "support/fake_cloud.hpp"
#include "support/test_ca.hpp"
#include "support/task_runner.hpp"
#include "support/test_util.hpp"

using namespace orvelan;
using namespace orvelan::control;
using namespace std::chrono_literals;
using test::FakeBroker;
using test::FakeCloud;

TEST(CommandControlOnline, FollowsTheCloudAndServesTheBrokerOverTls) {
  test::LogCapture logs(log::Level::Info);
  FakeCloud cloud;
  const std::string token = "cc token/1";  // a blank and a slash travel form-encoded
  cloud.set_command_channel(FakeBroker::consumer_channel(), token);
  FakeBroker broker(FakeBroker::Options{test::TestCa::trusted().server_context(), token, "localhost"});
  test::TempDir work;
  cloud.write_config(work.path());
  test::ScopedCwd cwd(work.path());
  auto env = cloud.use();
  test::ScopedEnv consumer_url("ORVELAN_BROKER_CONSUMER_URL", broker.endpoint());

  std::atomic<int> vpn_refreshes{0};
  CommandControlHooks hooks;
  hooks.vpn_refresh = [&vpn_refreshes]() -> Task<void> {
    ++vpn_refreshes;
    co_return;
  };
  hooks.online_check_period = 300ms;
  hooks.consumer_link.pause = 200ms;
  auto cc = CommandControl::create(std::move(hooks));
  auto mode = make_connection_mode();
  test::TaskRunner runner;
  ASSERT_TRUE(runner.run(cc.initialize(runner.group(), mode, make_program_logs_fresh())));

  ASSERT_TRUE(logs.wait_for_records("INFO: Websocket connection created successfully"));
  EXPECT_EQ(mode->get(), ConnectionMode::Online);
  auto id = broker.publish(R"({"type":"not-handled-here"})");
  ASSERT_TRUE(test::wait_until([&] { return broker.acked_ids() == std::vector<std::string>{id}; }));

  // The cloud refuses: autonomous; it answers again: online, the same broker connection.
  cloud.always_status(FakeCloud::kAuthenticate, 503);
  ASSERT_TRUE(logs.wait_for_records("INFO: Transitioning from online mode to autonomous mode."));
  // The record may come just before the mode is published.
  EXPECT_TRUE(test::wait_until([&] { return mode->get() == ConnectionMode::Autonomous; }));
  cloud.reset();
  ASSERT_TRUE(logs.wait_for_records("INFO: Transitioning from autonomous mode to online mode.", 2));
  // Each transition starts a VPN refresh of its own, just after its record.
  EXPECT_TRUE(test::wait_until([&] { return vpn_refreshes.load() == 2; })) << vpn_refreshes.load();
  EXPECT_EQ(broker.connections().size(), 1u);
  EXPECT_EQ(broker.open_consumers(), 1u);
  EXPECT_FALSE(logs.contains("cc token"));
  EXPECT_FALSE(logs.contains("cc+token"));
}
