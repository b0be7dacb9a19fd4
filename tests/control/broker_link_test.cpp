// The command-and-control consumer link against the fake broker: URL form, envelopes and
// acknowledgements, keep-alive and reconnection, and the link's behaviour across mode changes.
#include <gtest/gtest.h>

#include <boost/asio/strand.hpp>

#include <mutex>
#include <set>
#include <thread>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/thread_pool.hpp>
#include <regex>

#include "control/broker_link.hpp"
#include "core/base64.hpp"
#include "core/json.hpp"
#include "support/log_capture.hpp"
#include "support/fake_broker.hpp"
#include "support/test_util.hpp"

using namespace orvelan;
using namespace orvelan::control;
using test::FakeBroker;
using namespace std::chrono_literals;

TEST(ConsumerUrl, PairsInOrderAndFormEncodedToken) {
  auto url = build_consumer_url("wss://broker.example", "ws/v2/consumer/persistent/t/ns/topic", "AbCdE12345",
                                "a b/c+d=é");
  ASSERT_TRUE(url.has_value());
  EXPECT_EQ(*url,
            "wss://broker.example/ws/v2/consumer/persistent/t/ns/topic/AbCdE12345"
            "?subscriptionType=Key_Shared&receiverQueueSize=50&token=a+b%2Fc%2Bd%3D%C3%A9");
  EXPECT_EQ(form_urlencode("az09*-._~!"), "az09*-._%7E%21");
  auto bad = build_consumer_url("wss://bro ker", "x", "y", "secret-token");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().find("secret-token"), std::string::npos);
}

TEST(ConsumerUrl, SubscriptionNamesAreTenAlphanumericsAndVary) {
  std::set<std::string> names;
  for (int i = 0; i < 200; ++i) {
    auto n = get_subscription_name();
    EXPECT_TRUE(std::regex_match(n, std::regex("[A-Za-z0-9]{10}"))) << n;
    names.insert(n);
  }
  EXPECT_EQ(names.size(), 200u);
}

TEST(MessageEnvelope, DecodeAndAcknowledgementRules) {
  auto read = [](std::string_view text) { return json::read_text<MessageEnvelope>(text); };
  auto env = read(R"({"messageId":"CAcQAQ==","payload":"eyJ0eXBlIjoieCJ9","properties":{},"redeliveryCount":0})");
  ASSERT_TRUE(env.has_value());
  EXPECT_EQ(env->decode_payload().value(), R"({"type":"x"})");
  EXPECT_FALSE(read(R"({"payload":"eA=="})"));
  EXPECT_FALSE(read(R"({"messageId":"a"})"));
  EXPECT_FALSE(read(R"({"messageId":1,"payload":"eA=="})"));

  MessageEnvelope bad_b64{"id", "eA"};
  EXPECT_EQ(bad_b64.decode_payload().error().rfind("Message envelope base64 decode error: ", 0), 0u);
  MessageEnvelope bad_utf8{"id", base64::encode("\xff\xfe")};
  EXPECT_EQ(bad_utf8.decode_payload().error().rfind("Could not convert decoded bytes to utf8: ", 0), 0u);

  EXPECT_EQ(ack_frame("CAcQAQ=="), R"({"ack":true,"messageId":"CAcQAQ=="})");
  EXPECT_EQ(ack_frame("a\"b"), R"({"ack":true,"messageId":"a\"b"})");

  // Any frame with a usable id is acknowledged, readable or not; an id outside the standard
  // Base64 alphabet would end the broker session, so it is left alone.
  struct Case {
    const char* frame;
    std::optional<std::string> id;
  } cases[] = {{R"({"messageId":"CAcQAQ==","payload":"eA=="})", "CAcQAQ=="},
               {R"({"messageId":"CAcQAQ==","payload":5})", "CAcQAQ=="},
               {R"({"messageId":"CAcQAQ=="})", "CAcQAQ=="},
               {R"({"messageId":"CAc-AQ__"})", std::nullopt},
               {R"({"messageId":""})", std::nullopt},
               {R"({"messageId":7})", std::nullopt},
               {R"(["messageId"])", std::nullopt},
               {"not json", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(ackable_message_id(c.frame), c.id) << c.frame;
}

namespace {

// Runs the consumer link on its own pool against a fake broker, with a scripted authorization
// and a recording dispatcher.
class LinkFixture : public ::testing::Test {
 protected:
  void start(ConsumerLinkOptions opts = {}) {
    opts.endpoint = broker->endpoint();
    mode->set(ConnectionMode::Online);
    Authenticator auth = [this]() -> Task<std::optional<ApiSocketCreds>> { return authenticate(this); };
    Dispatcher dispatch = [this](std::string text) { return record(this, std::move(text)); };
    // On a strand, as the agent runs its tasks; the stop signal is emitted there too (a
    // cancellation state is read by its task without a lock).
    asio::co_spawn(strand, run_consumer_link(mode, auth, dispatch, opts),
                   asio::bind_cancellation_slot(stop_signal.slot(), [this](std::exception_ptr) { stopped = true; }));
    running = true;
  }
  static Task<std::optional<ApiSocketCreds>> authenticate(LinkFixture* f) {
    ++f->auth_calls;
    if (f->refuse_auth) co_return std::nullopt;
    std::lock_guard lk(f->m);
    co_return ApiSocketCreds{FakeBroker::consumer_channel(), f->token};
  }
  static Task<void> record(LinkFixture* f, std::string text) {
    ++f->handlers_started;
    if (f->hold_handlers) co_await test::async_wait_until([f] { return !f->hold_handlers.load(); });
    std::lock_guard lk(f->m);
    f->dispatched.push_back(std::move(text));
  }
  std::vector<std::string> messages() {
    std::lock_guard lk(m);
    return dispatched;
  }
  void set_token(std::string t) {
    std::lock_guard lk(m);
    token = std::move(t);
  }
  // The link runs for ever; tests end it by cancellation so that nothing outlives the pool.
  void TearDown() override {
    if (running) {
      asio::post(strand, [this] { stop_signal.emit(asio::cancellation_type::terminal); });
      EXPECT_TRUE(test::wait_until([this] { return stopped.load(); }));
    }
    pool.join();
  }

  test::LogCapture logs{log::Level::Info};
  std::unique_ptr<FakeBroker> broker = std::make_unique<FakeBroker>();
  SharedConnectionMode mode = make_connection_mode();
  std::mutex m;
  std::string token = broker->token();
  std::atomic<int> auth_calls{0};
  std::atomic<int> handlers_started{0};
  std::atomic<bool> refuse_auth{false};
  std::atomic<bool> hold_handlers{false};  // handlers wait while set
  std::vector<std::string> dispatched;
  std::atomic<bool> stopped{false};
  bool running = false;
  asio::thread_pool pool{2};
  asio::strand<asio::thread_pool::executor_type> strand = asio::make_strand(pool);
  // After the pool: the signal's handler holds a strand of the pool and must go first.
  asio::cancellation_signal stop_signal;
};

}  // namespace

TEST_F(LinkFixture, ConnectsWithTheConsumerUrlAndAcknowledgesHandledMessages) {
  token = "tok en/with+chars";
  broker = std::make_unique<FakeBroker>(FakeBroker::Options{nullptr, token, "127.0.0.1"});
  start();
  ASSERT_TRUE(logs.wait_for_records("INFO: Websocket connection created successfully"));
  auto conns = broker->connections();
  ASSERT_EQ(conns.size(), 1u);
  EXPECT_TRUE(std::regex_match(conns[0].target,
                               std::regex("/ws/v2/consumer/persistent/orvelan/devices/commands/[A-Za-z0-9]{10}"
                                          R"(\?subscriptionType=Key_Shared&receiverQueueSize=50&token=tok\+en%2Fwith%2Bchars)")))
      << conns[0].target;
  EXPECT_EQ(conns[0].subscription_type, "Key_Shared");
  EXPECT_EQ(logs.count_records("INFO: Connecting to command and control channel " + FakeBroker::consumer_channel() + " at " +
                       broker->endpoint()),
            1u);
  EXPECT_FALSE(logs.contains(token));

  auto unsupported = broker->publish(R"({"type":"no-such-type"})");
  auto remove = broker->publish(R"({"type":"request:remove-program","data":{"programId":"p1"}})");
  auto no_type = broker->publish(R"({"data":{}})");
  auto stop = broker->publish(R"({"type":"request:stop-program","data":{"programId":"p1"}})");
  ASSERT_TRUE(test::wait_until([&] { return messages().size() == 4; }));
  // Every message is acknowledged once handled, whatever its type (a removal included).
  ASSERT_TRUE(test::wait_until([&] { return broker->acked_ids().size() == 4; }));
  EXPECT_EQ(broker->acked_ids(), (std::vector<std::string>{unsupported, remove, no_type, stop}));
  std::vector<std::string> frames;
  for (const auto& id : {unsupported, remove, no_type, stop}) frames.push_back(R"({"ack":true,"messageId":")" + id + "\"}");
  EXPECT_EQ(broker->received_frames(), frames);
  EXPECT_EQ(messages()[1], R"({"type":"request:remove-program","data":{"programId":"p1"}})");
  // The record follows the write of the acknowledgement, which the broker may read first.
  EXPECT_TRUE(logs.wait_for_records("INFO: Sent ACK for message", 4));
  EXPECT_EQ(logs.count_records("INFO: Sent ACK for message"), 4u);
  EXPECT_EQ(broker->unacked(), 0u);
}

TEST_F(LinkFixture, UndecodableFramesAreLoggedNotDispatchedAndStillAcknowledged) {
  start();
  ASSERT_TRUE(logs.wait_for_records("INFO: Websocket connection created successfully"));
  auto bad_b64 = broker->publish_raw_payload("not base64!");
  auto bad_utf8 = broker->publish_raw_payload(base64::encode("\xc3\x28 bad"));
  broker->push_raw("not json");
  broker->push_raw(R"({"messageId":"CAcQAQ=="})");
  auto good = broker->publish(R"({"type":"x"})");
  ASSERT_TRUE(test::wait_until([&] { return broker->acked_ids().size() == 4; }));
  // The raw frames bypass the broker's queue, so only the set is certain.
  auto acked = broker->acked_ids();
  std::sort(acked.begin(), acked.end());
  std::vector<std::string> expected{bad_b64, bad_utf8, "CAcQAQ==", good};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(acked, expected);
  EXPECT_EQ(broker->unacked(), 0u);
  EXPECT_EQ(messages(), std::vector<std::string>{R"({"type":"x"})"});
  // The frame that is not JSON has no id to acknowledge: wait for its record itself.
  EXPECT_TRUE(logs.wait_for_records("INFO: Unable to decode JSON", 2)) << logs.text();
  auto text = logs.text();
  EXPECT_EQ(logs.count_records("INFO: Unable to decode JSON"), 2u) << text;
  EXPECT_NE(text.find("INFO: Error: Message envelope base64 decode error: "), std::string::npos) << text;
  EXPECT_NE(text.find("INFO: Error: Could not convert decoded bytes to utf8: "), std::string::npos) << text;
}

TEST_F(LinkFixture, ABurstIsHandledAtOnceInArrivalOrder) {
  start();
  ASSERT_TRUE(logs.wait_for_records("INFO: Websocket connection created successfully"));
  std::vector<std::string> expected;
  for (int i = 0; i < 50; ++i) {
    expected.push_back(fmt::format(R"({{"type":"burst","n":{}}})", i));
    broker->publish(expected.back());
  }
  auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(test::wait_until([&] { return broker->acked_ids().size() == 50; }));
  // One message per read turn would take seconds; frames are read as they come.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
  EXPECT_EQ(messages(), expected);
}

// The broker pushes at most 50 unacknowledged messages to a consumer: unreadable ones and
// removals that were never acknowledged would stop the link for good after the fiftieth.
TEST_F(LinkFixture, UnreadableFramesAndRemovalsNeverStarveTheLink) {
  start();
  ASSERT_TRUE(logs.wait_for_records("INFO: Websocket connection created successfully"));
  for (int i = 0; i < 40; ++i) broker->publish_raw_payload("not base64!");
  for (int i = 0; i < 20; ++i) broker->publish(R"({"type":"request:remove-program","data":{"programId":"p"}})");
  broker->publish(R"({"type":"after"})");
  ASSERT_TRUE(test::wait_until([&] { return broker->acked_ids().size() == 61; }));
  EXPECT_EQ(messages().size(), 21u);
  EXPECT_EQ(messages().back(), R"({"type":"after"})");
  EXPECT_EQ(broker->unacked(), 0u);
  EXPECT_EQ(broker->connections().size(), 1u);
}

TEST_F(LinkFixture, SilentBrokerIsDroppedAfterTheFourthPingAndTheLinkReconnects) {
  broker->set_withhold_pongs(true);
  ConsumerLinkOptions opts;
  opts.pause = 200ms;
  start(opts);
  ASSERT_TRUE(logs.wait_for_records("INFO: Maximum pings of 3 lost"));
  broker->set_withhold_pongs(false);
  ASSERT_TRUE(logs.wait_for_records("INFO: Websocket connection created successfully", 2));
  auto conns = broker->connections();
  ASSERT_GE(conns.size(), 2u);
  EXPECT_NE(conns[0].subscription, conns[1].subscription);
  EXPECT_GE(auth_calls.load(), 2);
  EXPECT_EQ(logs.count_records("INFO: Reconnecting"), static_cast<std::size_t>(auth_calls.load()));
}

TEST_F(LinkFixture, AnsweredPingsKeepTheConnection) {
  ConsumerLinkOptions opts;
  opts.pause = 100ms;
  start(opts);
  ASSERT_TRUE(test::wait_until([&] { return broker->pings_received() >= 8; }));
  EXPECT_EQ(broker->connections().size(), 1u);
  EXPECT_EQ(broker->open_consumers(), 1u);
  EXPECT_EQ(logs.count_records("INFO: Maximum pings of 3 lost"), 0u);
}

// Each connection subscribes under a new name, so a message whose acknowledgement was lost with
// the old connection stays with the old subscription (as on the real broker) and is not handled
// twice.
TEST_F(LinkFixture, DroppedConnectionIsReopenedWithFreshCredentialsUnderANewSubscription) {
  ConsumerLinkOptions opts;
  opts.pause = 200ms;
  hold_handlers = true;
  start(opts);
  ASSERT_TRUE(logs.wait_for_records("INFO: Websocket connection created successfully"));
  broker->publish(R"({"type":"slow"})");
  // The handler is still running when the connection goes: its acknowledgement cannot be sent.
  ASSERT_TRUE(test::wait_until([&] { return handlers_started.load() == 1; }));
  broker->drop_consumers();
  ASSERT_TRUE(test::wait_until([&] { return broker->open_consumers() == 0; }));
  hold_handlers = false;
  ASSERT_TRUE(logs.wait_for_records("INFO: Websocket connection created successfully", 2));
  auto next = broker->publish(R"({"type":"next"})");
  ASSERT_TRUE(test::wait_until([&] { return broker->acked_ids().size() == 1; }));
  EXPECT_EQ(broker->acked_ids()[0], next);
  EXPECT_EQ(messages(), (std::vector<std::string>{R"({"type":"slow"})", R"({"type":"next"})"}));
  // The first subscription lives on at the broker with both messages unacknowledged.
  EXPECT_EQ(broker->unacked(), 2u);
  EXPECT_EQ(auth_calls.load(), 2);
  auto conns = broker->connections();
  ASSERT_EQ(conns.size(), 2u);
  EXPECT_NE(conns[0].subscription, conns[1].subscription);
}

TEST_F(LinkFixture, FailedAttemptsAreLoggedAndRetriedAfterThePause) {
  refuse_auth = true;
  ConsumerLinkOptions opts;
  opts.pause = 100ms;
  start(opts);
  ASSERT_TRUE(logs.wait_for_records("ERROR: Cannot connect to API to open command and control link.", 2));
  set_token("wrong-token");
  refuse_auth = false;
  ASSERT_TRUE(test::wait_until([&] { return logs.contains("ERROR: Could not create web socket connection: HTTP error: 401"); }));
  EXPECT_FALSE(logs.contains("wrong-token"));
  set_token(broker->token());
  ASSERT_TRUE(logs.wait_for_records("INFO: Websocket connection created successfully"));
}

TEST_F(LinkFixture, AutonomousModeLeavesTheConnectionUnreadAndUnpinged) {
  ConsumerLinkOptions opts;
  opts.pause = 100ms;
  start(opts);
  ASSERT_TRUE(logs.wait_for_records("INFO: Websocket connection created successfully"));
  auto pings_before = broker->pings_received();
  mode->set(ConnectionMode::Autonomous);
  broker->publish(R"({"type":"while-away"})");
  // A ping already under way may still land; nothing more may happen.
  EXPECT_FALSE(test::wait_until([&] { return !messages().empty() || broker->pings_received() > pings_before + 1; }, 800ms));
  EXPECT_EQ(broker->open_consumers(), 1u);
  mode->set(ConnectionMode::Online);
  ASSERT_TRUE(test::wait_until([&] { return broker->acked_ids().size() == 1; }));
  EXPECT_EQ(messages(), std::vector<std::string>{R"({"type":"while-away"})"});
  EXPECT_EQ(broker->connections().size(), 1u);
  EXPECT_EQ(auth_calls.load(), 1);
}

// A handler may run for many minutes (an image pull): the link keeps pinging meanwhile, so that
// the broker's idle time-out does not end it, and the frames that arrive are handled afterwards,
// in order, each acknowledged only once its own handler has ended.
TEST_F(LinkFixture, PingsGoOnWhileAHandlerOutlastsTheIdleTimeOut) {
  broker = std::make_unique<FakeBroker>(FakeBroker::Options{nullptr, "broker-token", "127.0.0.1", 2000ms});
  token = broker->token();
  ConsumerLinkOptions opts;
  opts.pause = 200ms;
  hold_handlers = true;
  start(opts);
  ASSERT_TRUE(logs.wait_for_records("INFO: Websocket connection created successfully"));
  std::vector<std::string> ids{broker->publish(R"({"type":"long","n":0})")};
  ASSERT_TRUE(test::wait_until([&] { return handlers_started.load() == 1; }));
  for (int i = 1; i < 4; ++i) ids.push_back(broker->publish(fmt::format(R"({{"type":"long","n":{}}})", i)));
  // Well past the idle time-out: pings every pause, nothing else.
  auto pings = broker->pings_received();
  ASSERT_TRUE(test::wait_until([&] { return broker->pings_received() >= pings + 16; }, 30s));
  EXPECT_EQ(handlers_started.load(), 1);
  EXPECT_TRUE(broker->acked_ids().empty());
  EXPECT_EQ(broker->open_consumers(), 1u);
  hold_handlers = false;
  ASSERT_TRUE(test::wait_until([&] { return broker->acked_ids().size() == 4; }));
  EXPECT_EQ(broker->acked_ids(), ids);
  std::vector<std::string> expected;
  for (int i = 0; i < 4; ++i) expected.push_back(fmt::format(R"({{"type":"long","n":{}}})", i));
  EXPECT_EQ(messages(), expected);
  EXPECT_EQ(broker->connections().size(), 1u);
  EXPECT_EQ(auth_calls.load(), 1);
  EXPECT_EQ(logs.count_records("INFO: Maximum pings of 3 lost"), 0u);
}

namespace {
// Records, at the end of each handler, how many acknowledgements the broker had received.
class AckOrderFixture : public LinkFixture {
 protected:
  static Task<void> record_acks(AckOrderFixture* f, std::string text) {
    co_await sleep_for(50ms);
    std::lock_guard lk(f->m);
    f->acks_at_end.push_back(f->broker->acked_ids().size());
    f->dispatched.push_back(std::move(text));
  }
  std::vector<std::size_t> acks_at_end;
};
}  // namespace

TEST_F(AckOrderFixture, EachAcknowledgementFollowsItsHandler) {
  mode->set(ConnectionMode::Online);
  ConsumerLinkOptions opts;
  opts.endpoint = broker->endpoint();
  Authenticator auth = [this]() -> Task<std::optional<ApiSocketCreds>> { return authenticate(this); };
  Dispatcher dispatch = [this](std::string text) { return record_acks(this, std::move(text)); };
  asio::co_spawn(strand, run_consumer_link(mode, auth, dispatch, opts),
                 asio::bind_cancellation_slot(stop_signal.slot(), [this](std::exception_ptr) { stopped = true; }));
  running = true;
  ASSERT_TRUE(logs.wait_for_records("INFO: Websocket connection created successfully"));
  for (int i = 0; i < 5; ++i) broker->publish(fmt::format(R"({{"n":{}}})", i));
  ASSERT_TRUE(test::wait_until([&] { return broker->acked_ids().size() == 5; }));
  std::lock_guard lk(m);
  ASSERT_EQ(acks_at_end.size(), 5u);
  // The broker may read an acknowledgement late, never early.
  for (std::size_t i = 0; i < 5; ++i) EXPECT_LE(acks_at_end[i], i) << i;
}

// The orderly stop ends a handler that would run for ever, and closes the connection with a
// close frame as before.
TEST_F(LinkFixture, StopCancelsTheRunningHandler) {
  std::atomic<bool> handler_cancelled{false};
  mode->set(ConnectionMode::Online);
  ConsumerLinkOptions opts;
  opts.endpoint = broker->endpoint();
  opts.pause = 200ms;
  Authenticator auth = [this]() -> Task<std::optional<ApiSocketCreds>> { return authenticate(this); };
  Dispatcher dispatch = [&](std::string) -> Task<void> {
    ++handlers_started;
    try {
      co_await sleep_for(std::chrono::hours(1));
    } catch (const std::exception& e) {
      if (is_cancellation(e)) handler_cancelled = true;
      throw;
    }
  };
  asio::co_spawn(strand, run_consumer_link(mode, auth, dispatch, opts),
                 asio::bind_cancellation_slot(stop_signal.slot(), [this](std::exception_ptr) { stopped = true; }));
  running = true;
  ASSERT_TRUE(logs.wait_for_records("INFO: Websocket connection created successfully"));
  broker->publish(R"({"type":"forever"})");
  ASSERT_TRUE(test::wait_until([&] { return handlers_started.load() == 1; }));
  auto pings = broker->pings_received();
  ASSERT_TRUE(test::wait_until([&] { return broker->pings_received() >= pings + 2; }));
  asio::post(strand, [this] { stop_signal.emit(asio::cancellation_type::terminal); });
  ASSERT_TRUE(test::wait_until([this] { return stopped.load(); }));
  running = false;
  EXPECT_TRUE(handler_cancelled.load());
  EXPECT_TRUE(test::wait_until([&] {
    auto conns = broker->connections();
    return conns.size() == 1 && conns[0].closed_by_client;
  })) << logs.text();
  EXPECT_TRUE(broker->acked_ids().empty());
}

// Frames that pile up behind a long handler beyond what the link queues are left unread until
// the handler has taken some: none is lost, and all are handled in order afterwards.
TEST_F(LinkFixture, FramesBeyondTheQueueWaitUnreadAndAreNotLost) {
  hold_handlers = true;
  start();
  ASSERT_TRUE(logs.wait_for_records("INFO: Websocket connection created successfully"));
  broker->publish(R"({"n":-1})");
  ASSERT_TRUE(test::wait_until([&] { return handlers_started.load() == 1; }));
  // Raw frames bypass the broker's flow control, so more arrive than it would ever push.
  std::vector<std::string> expected{R"({"n":-1})"};
  for (int i = 0; i < 260; ++i) {
    expected.push_back(fmt::format(R"({{"n":{}}})", i));
    broker->push_raw(fmt::format(R"({{"messageId":"CAcQAQ==","payload":"{}"}})", base64::encode(expected.back())));
  }
  hold_handlers = false;
  ASSERT_TRUE(test::wait_until([&] { return messages().size() == expected.size(); }, 30s)) << messages().size();
  EXPECT_EQ(messages(), expected);
  EXPECT_EQ(broker->connections().size(), 1u);
}
