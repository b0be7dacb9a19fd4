// The channel-grant client against the fake cloud through the real HTTP client: what each kind of
// answer gives and logs, the request's headers, and the call's time bound.
#include <gtest/gtest.h>

#include "channels/channel_api.hpp"
#include "support/fake_cloud.hpp"
#include "support/log_capture.hpp"
#include "support/test_util.hpp"

using namespace orvelan;
using namespace orvelan::channels;
using test::Action;
using test::FakeCloud;

namespace {

// A grant with members the client does not read: "other" at the top and "extra" inside
// channelType. The cases below show that neither stops it from being read.
constexpr const char* kGrant =
    R"({"url":"wss://channels.example/p1?token=abc","channelName":"program-log-channel-p1",)"
    R"("channelType":{"type":"program-log-channel","programId":"p1","extra":1},"other":true})";

// SetUp writes the fake cloud's config into a temporary directory and then makes that directory
// the working directory. AgentConfig::load() in grants() therefore runs where that config lies.
// Each test gets its own directory.
class ChannelApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cloud.write_config(work.path());
    cwd = std::make_unique<test::ScopedCwd>(work.path());
    env = cloud.use();
  }
  // A new client is made for each call, with the given time bound, and run to the end. The bound
  // is passed as a parameter rather than captured. A coroutine frame copies its parameters, but
  // not the lambda object, which is a temporary that ends before the task does.
  std::optional<std::vector<ChannelGrant>> grants(std::chrono::milliseconds timeout = kGrantsCallTimeout) {
    return test::run([](std::chrono::milliseconds t) -> Task<std::optional<std::vector<ChannelGrant>>> {
      ChannelApiClient client(AgentConfig::load(), nullptr, t);
      co_return co_await client.get_channel_grants();
    }(timeout));
  }

  FakeCloud cloud;
  test::TempDir work;
  // Both are made in SetUp. As members declared after work, they are destroyed before it, so the
  // working directory is restored and the environment undone before the temporary directory is
  // removed.
  std::unique_ptr<test::ScopedCwd> cwd;
  std::unique_ptr<FakeCloud::UseInProcess> env;
};

}  // namespace

// Each case queues one answer and checks two things: whether a list comes back, with its size, and
// the single error record left, if any.
TEST_F(ChannelApiTest, EachAnswerGivesItsListOrNothingWithItsRecord) {
  struct Case {
    const char* name;
    Action answer;
    std::optional<std::size_t> count;  // nothing: no list
    std::string record;                // the error record it leaves, empty for none
  };
  // A 204 has no body to parse, so it fails like a malformed one. In the fifth case the second
  // grant's channelType lacks programId, and the whole answer gives nothing. A non-2xx answer
  // names its status and reason, then its body as sent.
  std::vector<Case> cases{
      {"empty array", Action::json(200, "[]"), 0, ""},
      {"grant with extra members", Action::json(200, fmt::format("[{}]", kGrant)), 1, ""},
      {"any 2xx is read", Action::json(201, fmt::format("[{},{}]", kGrant, kGrant)), 2, ""},
      {"204 without body", Action::respond(204), std::nullopt, "ERROR: Failed to deserialize response: "},
      {"one bad grant hides all",
       Action::json(200, fmt::format(R"([{},{{"url":"wss://x","channelName":"n","channelType":{{"type":"t"}}}}])", kGrant)),
       std::nullopt, "ERROR: Failed to deserialize response: "},
      {"401 with its body",
       Action::json(401, R"({"message":"Invalid credentials"})"), std::nullopt,
       R"(ERROR: Get channel grants API call failed with status 401 Unauthorized: Response body: {"message":"Invalid credentials"})"},
      {"404 plain text", Action::respond(404, "no such route"), std::nullopt,
       "ERROR: Get channel grants API call failed with status 404 Not Found: Response body: no such route"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A capture per case, so records from an earlier case are not counted.
    test::LogCapture log;
    cloud.once(FakeCloud::kChannels, c.answer);
    auto r = grants();
    ASSERT_EQ(r.has_value(), c.count.has_value());
    if (c.count) {
      EXPECT_EQ(r->size(), *c.count);
    }
    auto records = log.records();
    if (c.record.empty()) {
      EXPECT_TRUE(records.empty()) << log.text();
    } else {
      ASSERT_EQ(records.size(), 1u) << log.text();
      // Only the prefix is fixed: the parser's text after it is not pinned.
      EXPECT_TRUE(records[0].starts_with(c.record)) << records[0];
    }
    // Whatever the answer, the agent's secret never reaches the log.
    EXPECT_EQ(log.text().find(cloud.agent_secret()), std::string::npos);
  }
}

TEST_F(ChannelApiTest, AGrantReadsItsFourFields) {
  cloud.set_channel_grants_json(fmt::format("[{}]", kGrant));
  auto r = grants();
  ASSERT_TRUE(r && r->size() == 1);
  const auto& g = r->front();
  EXPECT_EQ(g.url, "wss://channels.example/p1?token=abc");
  EXPECT_EQ(g.channel_name, "program-log-channel-p1");
  EXPECT_EQ(g.channel_type.type, "program-log-channel");
  EXPECT_EQ(g.channel_type.program_id, "p1");
}

// Only the three headers of interest are collected, in the order sent, so any others the HTTP
// client adds do not change the result.
TEST_F(ChannelApiTest, SendsAcceptThenTheCredentialsAndNoContentType) {
  ASSERT_TRUE(grants().has_value());  // the fake refuses a request without the right credentials
  auto reqs = cloud.requests(FakeCloud::kChannels);
  ASSERT_EQ(reqs.size(), 1u);
  const auto& req = reqs.front();
  EXPECT_EQ(req.method, "GET");
  EXPECT_TRUE(req.body.empty());
  EXPECT_FALSE(req.header("Content-Type"));
  std::vector<std::string> order;
  for (const auto& [name, value] : req.headers) {
    if (name == "Accept" || name == "Agent-ID" || name == "Agent-Secret") order.push_back(name + ": " + value);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"Accept: application/json", "Agent-ID: " + cloud.agent_id(),
                                             "Agent-Secret: " + cloud.agent_secret()}));
}

// The fake never answers, and the call is bounded at 500 ms. The 20 s ceiling leaves room for a
// slow machine but still catches a call with no bound.
TEST_F(ChannelApiTest, AServerThatNeverAnswersEndsTheCallAtItsBound) {
  test::LogCapture log;
  cloud.once(FakeCloud::kChannels, Action::stall());
  auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(grants(std::chrono::milliseconds(500)).has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
  auto records = log.records();
  ASSERT_EQ(records.size(), 1u) << log.text();
  EXPECT_TRUE(records[0].starts_with("ERROR: Failed to send request: ")) << records[0];
}
