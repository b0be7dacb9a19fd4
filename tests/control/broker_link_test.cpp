// The command-and-control consumer link against the fake broker: URL form, envelopes and
// acknowledgements, keep-alive and reconnection, and the link's behaviour across mode changes.
#include <gtest/gtest.h>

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

  struct Case {
    const char* text;
    bool ack;
  } cases[] = {{R"({"type":"unknown"})", true},
               {R"({"type":"request:stop-program","data":{}})", true},
               {R"({"type":"request:remove-program","data":{"programId":"p"}})", false},
               {R"({"data":{}})", false},
               {R"({"type":5})", false},
               {R"(["type"])", false},
               {"not json", false}};
  for (const auto& c : cases) EXPECT_EQ(should_acknowledge(c.text), c.ack) << c.text;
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
    asio::co_spawn(pool, run_consumer_link(mode, auth, dispatch, opts),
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
    if (f->handler_delay.count() > 0) co_await sleep_for(f->handler_delay);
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
      asio::post(pool, [this] { stop_signal.emit(asio::cancellation_type::terminal); });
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
  std::chrono::milliseconds handler_delay{0};
  std::vector<std::string> dispatched;
  asio::cancellation_signal stop_signal;
  std::atomic<bool> stopped{false};
  bool running = false;
  asio::thread_pool pool{2};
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
  ASSERT_TRUE(test::wait_until([&] { return broker->acked_ids().size() == 2; }));
  EXPECT_EQ(broker->acked_ids(), (std::vector<std::string>{unsupported, stop}));
  EXPECT_EQ(broker->received_frames(),
            (std::vector<std::string>{R"({"ack":true,"messageId":")" + unsupported + "\"}",
                                      R"({"ack":true,"messageId":")" + stop + "\"}"}));
  EXPECT_EQ(messages()[1], R"({"type":"request:remove-program","data":{"programId":"p1"}})");
  EXPECT_EQ(logs.count_records("INFO: Sent ACK for message"), 2u);
  (void)remove;
  (void)no_type;
}

TEST_F(LinkFixture, UndecodableFramesAreLoggedAndNeitherDispatchedNorAcknowledged) {
  start();
  ASSERT_TRUE(logs.wait_for_records("INFO: Websocket connection created successfully"));
  broker->publish_raw_payload("not base64!");
  broker->publish_raw_payload(base64::encode("\xc3\x28 bad"));
  broker->push_raw("not json");
  broker->push_raw(R"({"messageId":"CAcQAQ=="})");
  auto good = broker->publish(R"({"type":"x"})");
  ASSERT_TRUE(test::wait_until([&] { return broker->acked_ids().size() == 1; }));
  EXPECT_EQ(broker->acked_ids()[0], good);
  EXPECT_EQ(messages(), std::vector<std::string>{R"({"type":"x"})"});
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

TEST_F(LinkFixture, DroppedConnectionIsReopenedWithFreshCredentialsAndUnackedMessagesReturn) {
  ConsumerLinkOptions opts;
  opts.pause = 200ms;
  handler_delay = 2s;
  start(opts);
  ASSERT_TRUE(logs.wait_for_records("INFO: Websocket connection created successfully"));
  auto id = broker->publish(R"({"type":"slow"})");
  // The handler is still running when the connection goes: its acknowledgement cannot be sent.
  ASSERT_TRUE(test::wait_until([&] { return handlers_started.load() == 1; }));
  broker->drop_consumers();
  ASSERT_TRUE(logs.wait_for_records("INFO: Websocket connection created successfully", 2));
  ASSERT_TRUE(test::wait_until([&] { return broker->acked_ids().size() == 1; }, 15s));
  EXPECT_EQ(broker->acked_ids()[0], id);
  EXPECT_EQ(messages().size(), 2u);  // delivered once per connection
  EXPECT_EQ(broker->deliveries()[0].redelivery_count, 1);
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
  mode->set(ConnectionMode::Autonomous);
  // A ping already under way may still land; after that nothing more may happen.
  std::this_thread::sleep_for(100ms);
  auto pings_before = broker->pings_received();
  broker->publish(R"({"type":"while-away"})");
  EXPECT_FALSE(test::wait_until([&] { return !messages().empty() || broker->pings_received() != pings_before; }, 800ms));
  EXPECT_EQ(broker->open_consumers(), 1u);
  mode->set(ConnectionMode::Online);
  ASSERT_TRUE(test::wait_until([&] { return broker->acked_ids().size() == 1; }));
  EXPECT_EQ(messages(), std::vector<std::string>{R"({"type":"while-away"})"});
  EXPECT_EQ(broker->connections().size(), 1u);
  EXPECT_EQ(auth_calls.load(), 1);
}
