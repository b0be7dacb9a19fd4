// The channel manager against the fake channel server: opening the granted channels (and going on
// past the ones that fail), the refresh, the sends and their chunks, and the resume position
// recorded when a send cannot be made.
#include "channels/channel_test_fixture.hpp"
#include "core/json.hpp"
#include "logs/log_payload.hpp"

using namespace orvelan;
using namespace orvelan::channels;
using namespace std::chrono_literals;
using test::FakeChannelServer;

namespace {
using ChannelManagerTest = test::ChannelManagerTest;
}

// There are four grants. The server refuses "/refused", "odd" carries an unknown type, and "a" and
// "b" are good. Initialisation reports a connection error but still opens both good ones. The
// token in the refused grant's query must appear in neither the error nor the log.
TEST_F(ChannelManagerTest, AFailingGrantIsSkippedTheOthersOpenAndTheTasksStart) {
  server.set_mode("/refused", FakeChannelServer::Mode::Refuse);
  auto odd = grant("odd");
  odd.channel_type.type = "program-log-channel ";  // one blank too many
  provider->set({grant("a"), grant("refused", "token=secret-tok"), odd, grant("b")});

  // A failed initialisation still leaves the channels that did open in place.
  auto r = initialize();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ChannelProviderErrKind::WebSocketConnErr);
  EXPECT_TRUE(r.error().display().starts_with("WebSocket connection failed: ")) << r.error().display();
  EXPECT_EQ(r.error().display().find("secret-tok"), std::string::npos);
  EXPECT_TRUE(manager->has_program_channel("a"));
  EXPECT_TRUE(manager->has_program_channel("b"));
  EXPECT_FALSE(manager->has_program_channel("refused"));
  EXPECT_FALSE(manager->has_program_channel("odd"));
  // fresh is cleared because channels were added. In the next test, where none is added, it stays
  // set.
  EXPECT_FALSE(fresh->get());

  // The refresh and the keep-alive run: the refresh meets the same failures and says so.
  ASSERT_TRUE(log.wait_for("Failed to update managed channels: WebSocket connection failed: "));
  ASSERT_TRUE(log.wait_for("DEBUG: Pinging program channels."));
  EXPECT_EQ(log.text().find("secret-tok"), std::string::npos);
  EXPECT_EQ(server.connections("/a"), 1u);  // known names are not opened again
}

// The type is quoted as received, trailing blank included, with no trimming.
TEST_F(ChannelManagerTest, AnUnknownChannelTypeIsNamedWithItsExactText) {
  auto odd = grant("odd");
  odd.channel_type.type = "program-log-channel ";
  provider->set({odd});
  auto r = initialize();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "Unknown type of web socket returned: program-log-channel ");
  EXPECT_TRUE(fresh->get());
}

// The provider fails at start-up and during the first refreshes, every 200 ms. Once the failure is
// lifted, a later refresh opens p1 without a new initialisation.
TEST_F(ChannelManagerTest, AFailedFirstFetchStillStartsTheRefreshThatOpensTheChannelsLater) {
  options.refresh_period = 200ms;
  provider->fail = true;
  provider->set({grant("p1")});
  auto r = initialize();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().debug(),
            R"(NoGrants("Failed to retrieve channel grants during initialisation. The API returned no data."))");
  ASSERT_TRUE(log.wait_for_records(
      "DEBUG: Failed to update managed channels: No channel grants: No channel grants found."));
  provider->fail = false;
  // The manager is passed as a parameter, not captured, so that it lives in the coroutine frame.
  EXPECT_TRUE(runner.run([](std::shared_ptr<ChannelManager> m) -> Task<bool> {
    co_await m->wait_for_program_channel("p1");
    co_return true;
  }(manager)));
  EXPECT_TRUE(log.wait_for_records(
      "INFO: New channel with name program-log-channel-p1 discovered. Adding to managed list."));
  EXPECT_TRUE(test::wait_until([&] { return !fresh->get(); }));
}

// While autonomous the refresh does not ask the cloud at all (no request, no error record every
// period); back online, it asks at once, and only once for the time it spent waiting.
TEST_F(ChannelManagerTest, TheRefreshWaitsWhileAutonomousAndRunsAtOnceWhenOnline) {
  auto mode = make_connection_mode();
  options.mode = mode;
  options.refresh_period = 100ms;
  provider->fail = true;
  ASSERT_FALSE(initialize());  // the start-up fetch is made whatever the mode
  EXPECT_EQ(provider->calls, 1);
  // Ten refresh periods pass while not online, and the count stays at the single start-up call.
  std::this_thread::sleep_for(1s);  // ten periods
  EXPECT_EQ(provider->calls, 1);
  EXPECT_FALSE(log.contains("Failed to update managed channels"));

  provider->fail = false;
  provider->set({grant("p1")});
  mode->set(ConnectionMode::Online);
  EXPECT_TRUE(runner.run([](std::shared_ptr<ChannelManager> m) -> Task<bool> {
    co_await m->wait_for_program_channel("p1");
    co_return true;
  }(manager)));
  // Periodic again, without a burst making up for the periods spent waiting.
  ASSERT_TRUE(test::wait_until([&] { return provider->calls >= 4; }));
  // The counts are one at start-up, one at once on going online, then one each 100 ms. If the ten
  // periods spent waiting were made up in a burst, the count would pass 6 well before the wait
  // above ends.
  EXPECT_LE(provider->calls, 6);
}

// Calls 1 and 2 are initialisation and the refresh's immediate pass. The hour-long period means
// later calls come only from this test.
TEST_F(ChannelManagerTest, ARefreshOfKnownNamesChangesNothingAndANewNameIsAdded) {
  provider->set({grant("p1")});
  ASSERT_TRUE(initialize());
  // The refresh's first pass (at once) is over; the next is an hour away.
  ASSERT_TRUE(test::wait_until([&] { return provider->calls == 2 && log.contains("Pinging program channels."); }));
  // fresh is set by hand to see whether a refresh that finds only known names clears it. It does
  // not.
  fresh->set(true);
  const auto mark = log.records().size();
  ASSERT_TRUE(runner.run(manager->update_managed_channels(fresh)));
  EXPECT_EQ(provider->calls, 3);
  EXPECT_TRUE(fresh->get());
  // After the mark, only keep-alive records may appear: no discovery and no error.
  for (const auto& r : records_since(mark)) EXPECT_TRUE(r.starts_with("DEBUG: Pinging") || r.starts_with("DEBUG: \\n+")) << r;
  EXPECT_EQ(server.connections("/p1"), 1u);

  provider->set({grant("p1"), grant("p2"), grant("p2")});  // the second p2 is known by then
  ASSERT_TRUE(runner.run(manager->update_managed_channels(fresh)));
  EXPECT_FALSE(fresh->get());
  // p2 appears twice in the list but is discovered, logged and connected once.
  EXPECT_EQ(log.count_records("INFO: New channel with name program-log-channel-p2 discovered. Adding to managed list."),
            1u);
  EXPECT_EQ(server.connections("/p2"), 1u);
  EXPECT_EQ(manager->channel_count(), 2u);
}

// Two grants share the name of p1. The one opened later replaces the first under that name, and
// the first connection is closed.
TEST_F(ChannelManagerTest, TheSameNameTwiceAtStartUpKeepsTheLaterChannel) {
  auto first = grant("p1");
  auto second = grant("p2");
  second.channel_name = first.channel_name;
  provider->set({first, second});
  ASSERT_TRUE(initialize());
  ASSERT_EQ(manager->channel_count(), 1u);
  EXPECT_EQ(manager->channels().front().program_id, "p2");
  // The replaced connection is let go.
  EXPECT_TRUE(test::wait_until([&] { return server.open_connections("/p1") == 0; }));
}

// The stalled opening is cut at 300 ms. The error names the timeout, and the grant after it is
// still opened.
TEST_F(ChannelManagerTest, AStalledOpeningEndsAtItsBoundAndTheNextGrantIsStillOpened) {
  options.ws.open_timeout = 300ms;
  server.set_mode("/stalled", FakeChannelServer::Mode::Stall);
  provider->set({grant("stalled"), grant("p1")});
  auto started = std::chrono::steady_clock::now();
  auto r = initialize();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ChannelProviderErrKind::WebSocketConnErr);
  EXPECT_NE(r.error().text.find("timed out"), std::string::npos) << r.error().text;
  EXPECT_TRUE(manager->has_program_channel("p1"));
}

TEST_F(ChannelManagerTest, ALogLineTravelsAsItsPayload) {
  provider->set({grant("p1")});
  ASSERT_TRUE(initialize());
  // The timestamp keeps its fraction of a second in the payload and in the debug record.
  auto r = runner.run(manager->send_program_log("p1", "hello world", "2024-05-01T10:00:00.5Z"));
  ASSERT_TRUE(r);
  ASSERT_TRUE(server.wait_for_messages("/p1", 1));
  EXPECT_EQ(server.messages("/p1")[0].text,
            json::serialize(logs::create_payload("hello world", "2024-05-01T10:00:00.5Z")));
  EXPECT_EQ(log.count_records("DEBUG: sent PROGRAM_LOG: hello world with the timestamp: 2024-05-01T10:00:00.5Z"), 1u);
}

// The grant is named for p1 but serves program p2. The name is known, yet no channel serves p1, so
// the send fails.
TEST_F(ChannelManagerTest, ASocketOfAnotherProgramUnderTheNameIsNoChannelAndThePositionIsKept) {
  auto g = grant("p1");
  g.channel_type.program_id = "p2";
  provider->set({g});
  ASSERT_TRUE(initialize());
  EXPECT_TRUE(manager->has_program_channel("p1"));

  auto r = runner.run(manager->send_program_log("p1", "line", "2024-01-01T00:01:00Z"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().debug(), R"(NoChannelFound("p1"))");
  auto pos = logs::LogPositions::load("p1");
  ASSERT_TRUE(pos);
  // The send's time, 2024-01-01T00:01:00Z, minus one minute is 00:00:00Z. That is 1704067200
  // seconds since the epoch, stored in microseconds.
  EXPECT_EQ(pos->get_timestamp("p1"), "1704067200000000");  // one minute earlier

  // A batch meets the same refusal, and nothing reaches the server.
  auto b = runner.run(manager->send_program_batch_logs("p1", {"a", "b"}, ""));
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().kind, ChannelProviderErrKind::NoChannelFound);
  EXPECT_EQ(server.message_count("/p1"), 0u);
}

// 250 lines go as chunks of 100, 100 and 50. There is a 300 ms pause after each chunk, so at least
// 900 ms in all.
TEST_F(ChannelManagerTest, ABatchGoesInChunksOfAHundredWithAPauseAfterEach) {
  options.chunk_pause = 300ms;
  provider->set({grant("p1")});
  ASSERT_TRUE(initialize());
  std::vector<std::string> batch;
  for (int i = 0; i < 250; ++i) batch.push_back(fmt::format("m{}", i));
  auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(runner.run(manager->send_program_batch_logs("p1", batch, "")));
  // Three pauses, the last after the last chunk.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 900ms);
  ASSERT_TRUE(server.wait_for_messages("/p1", 250));
  auto got = server.messages("/p1");
  for (int i = 0; i < 250; ++i) ASSERT_EQ(got[i].text, batch[i]);
  // The gaps are checked against 250 ms rather than 300 to allow for timing slack. Messages 99 and
  // 199 end the first two chunks.
  EXPECT_GE(got[100].at - got[99].at, 250ms);
  EXPECT_GE(got[200].at - got[199].at, 250ms);
  EXPECT_EQ(log.count_records("DEBUG: Sent 250 logs for batching."), 1u);
}

TEST_F(ChannelManagerTest, WaitingForAChannelEndsWhenItIsAdded) {
  provider->set({});
  ASSERT_TRUE(initialize());
  // The wait runs as its own task. It must not finish while no grant names "late".
  auto waited = TaskHandle::spawn(runner.pool().get_executor(), manager->wait_for_program_channel("late"));
  EXPECT_FALSE(test::wait_until([&] { return waited.finished(); }, 300ms));
  provider->set({grant("late")});
  ASSERT_TRUE(runner.run(manager->update_managed_channels(fresh)));
  EXPECT_TRUE(test::wait_until([&] { return waited.finished(); }));
}

// A line is split at its first blank into a timestamp and its text. A line with no blank, or a
// program with no channel name, is skipped without error. A known name with no channel serving
// that program fails and is logged.
TEST_F(ChannelManagerTest, SendLogSplitsTheLineAtItsFirstBlank) {
  auto other = grant("p9");
  other.channel_type.program_id = "p8";  // named for p9, serving p8
  provider->set({grant("p1"), other});
  ASSERT_TRUE(initialize());
  ASSERT_TRUE(runner.run(send_log(*manager, "p1", "2024-05-01T10:00:00Z Deployed version 2", 0ms)));
  ASSERT_TRUE(server.wait_for_messages("/p1", 1));
  EXPECT_EQ(server.messages("/p1")[0].text,
            json::serialize(logs::create_payload("Deployed version 2", "2024-05-01T10:00:00Z")));
  // No blank, no channel: nothing sent, no error.
  EXPECT_TRUE(runner.run(send_log(*manager, "p1", "no-blank-here", 0ms)));
  EXPECT_TRUE(runner.run(send_log(*manager, "nobody", "2024-05-01T10:00:00Z x", 0ms)));
  auto r = runner.run(send_log(*manager, "p9", "2024-05-01T10:00:00Z x", 0ms));
  ASSERT_FALSE(r);
  EXPECT_EQ(log.count_records(
                R"(DEBUG: Failed to send log: 2024-05-01T10:00:00Z x to channel: p9, Error: NoChannelFound("p9"))"),
            1u);
  // Of all the sends above, only the first reached the server.
  EXPECT_EQ(server.message_count("/p1"), 1u);
}
