// Keep-alives and what arrives on the channels: a silent channel's re-position requests and its
// removal, pongs that keep a channel, text that withdraws the request, and a silent channel that
// holds up no other.
#include "channels/channel_test_fixture.hpp"

using namespace orvelan;
using namespace orvelan::channels;
using namespace std::chrono_literals;
using test::FakeChannelServer;

namespace {
using KeepAliveTest = test::ChannelManagerTest;
}

TEST_F(KeepAliveTest, ASilentChannelAsksForARepositionTwiceAndIsRemovedOnTheFourthPass) {
  server.set_mode("/s", FakeChannelServer::Mode::Silent);
  provider->set({grant("s")});
  ASSERT_TRUE(initialize());
  provider->set({});  // not opened again once removed
  ASSERT_TRUE(log.wait_for_records(
      "DEBUG: Channel 'program-log-channel-s' failed to respond after 3 pings. Removing it.", 1, 30s))
      << log.text();
  EXPECT_EQ(log.count_records("DEBUG: Instructed to re-position the logs for program_id s"), 2u);
  EXPECT_EQ(server.pings("/s"), 3u);
  EXPECT_TRUE(refresh_tailing("s"));
  EXPECT_FALSE(manager->has_program_channel("s"));
  EXPECT_TRUE(log.contains("| Channel               | Pings in flight |")) << log.text();
  EXPECT_TRUE(log.contains("| program-log-channel-s | 2               |")) << log.text();
  // The connection is let go and the channel's reader ends: only the two periodic tasks are left.
  EXPECT_TRUE(test::wait_until([&] { return server.open_connections("/s") == 0; }));
  EXPECT_TRUE(test::wait_until([&] { return runner.group().size() == 2; }));
}

TEST_F(KeepAliveTest, AChannelThatAnswersPingsStaysWithoutRepositionRequests) {
  provider->set({grant("p1")});
  ASSERT_TRUE(initialize());
  ASSERT_TRUE(test::wait_until([&] { return server.pings("/p1") >= 6; }, 30s));
  EXPECT_TRUE(manager->has_program_channel("p1"));
  EXPECT_FALSE(log.contains("Instructed to re-position")) << log.text();
  EXPECT_FALSE(log.contains("failed to respond")) << log.text();
  EXPECT_LE(manager->channels().front().pings_in_flight, 1);
  EXPECT_EQ(server.connections("/p1"), 1u);
}

TEST_F(KeepAliveTest, TextWithdrawsTheRepositionRequestAndOtherKindsAreReported) {
  provider->set({grant("p1")});
  ASSERT_TRUE(initialize());
  ASSERT_TRUE(runner.run(logs::modify_log_positions("p1", [](logs::LogPositions& p) { p.refresh_tailing = true; })));
  server.send_text("/p1", "ack");
  EXPECT_TRUE(test::wait_until([&] { return !refresh_tailing("p1"); }));
  server.send_binary("/p1", "\x01\x02");
  EXPECT_TRUE(log.wait_for_records("DEBUG: Unsupported message type received on channel program-log-channel-p1."));
  // A ping from the cloud is answered by the connection itself and reported the same way.
  server.send_ping("/p1");
  EXPECT_TRUE(log.wait_for_records("DEBUG: Unsupported message type received on channel program-log-channel-p1.", 2));
  EXPECT_TRUE(manager->has_program_channel("p1"));
}

TEST_F(KeepAliveTest, AnyFrameFromASilentPeerResetsItsCount) {
  server.set_mode("/s", FakeChannelServer::Mode::Silent);
  options.keep_alive_period = 400ms;
  provider->set({grant("s")});
  ASSERT_TRUE(initialize());
  // Talks now and then without ever answering a ping: it is never removed.
  for (int i = 0; i < 6; ++i) {
    ASSERT_TRUE(log.wait_for_records("DEBUG: Instructed to re-position the logs for program_id s", i + 1, 30s));
    server.send_text("/s", "ack");
    ASSERT_TRUE(test::wait_until([&] { return manager->channels().empty() || manager->channels()[0].pings_in_flight == 0; }));
  }
  EXPECT_FALSE(log.contains("failed to respond")) << log.text();
  EXPECT_TRUE(manager->has_program_channel("s"));
}

TEST_F(KeepAliveTest, ASilentChannelsPauseHoldsUpNoOtherChannel) {
  options.reposition_pause = 20s;
  server.set_mode("/s", FakeChannelServer::Mode::Silent);
  provider->set({grant("s"), grant("p1")});
  ASSERT_TRUE(initialize());
  ASSERT_TRUE(log.wait_for_records("DEBUG: Instructed to re-position the logs for program_id s", 1, 30s));
  // The silent channel's pause has begun: the other channel still sends and is still pinged.
  const auto pings = server.pings("/p1");
  auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(runner.run(manager->send_program_log("p1", "still here", "2024-05-01T10:00:00Z")));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  EXPECT_TRUE(server.wait_for_messages("/p1", 1));
  EXPECT_TRUE(test::wait_until([&] { return server.pings("/p1") >= pings + 2; }, 15s));
}

TEST_F(KeepAliveTest, AConnectionThePeerEndsIsRemovedByTheNextPingWithoutARecord) {
  provider->set({grant("dropped"), grant("closed")});
  ASSERT_TRUE(initialize());
  provider->set({});
  server.drop("/dropped");
  server.close("/closed", 1001);
  EXPECT_TRUE(test::wait_until([&] { return manager->channel_count() == 0; }, 15s));
  // The closing frame is reported as a frame of a kind the agent does not serve.
  EXPECT_EQ(log.count_records("DEBUG: Unsupported message type received on channel program-log-channel-closed."), 1u);
  EXPECT_FALSE(log.contains("failed to respond")) << log.text();
  EXPECT_TRUE(test::wait_until([&] { return runner.group().size() == 2; }));
}

TEST_F(KeepAliveTest, APositionStoreThatCannotBeWrittenStillCountsTheSilence) {
  programs.write("not-a-directory", "");
  test::ScopedEnv broken("ORVELAN_PROGRAMS_DIR", (programs / "not-a-directory").string());
  server.set_mode("/s", FakeChannelServer::Mode::Silent);
  provider->set({grant("s")});
  ASSERT_TRUE(initialize());
  provider->set({});
  ASSERT_TRUE(log.wait_for_records(
      "DEBUG: Channel 'program-log-channel-s' failed to respond after 3 pings. Removing it.", 1, 30s))
      << log.text();
  EXPECT_EQ(log.count_records("DEBUG: Instructed to re-position the logs for program_id s"), 2u);
  EXPECT_EQ(log.count("DEBUG: Error saving log positions for program s: "), 2u) << log.text();
}
