// The fake cloud itself, as other tests rely on it: every endpoint answers with the credentials
// and refuses without them, and scripts take precedence in a fixed order.
#include <gtest/gtest.h>

#include "net/http_client.hpp"
#include "support/fake_cloud.hpp"

using namespace orvelan;
using test::Action;
using test::FakeCloud;

namespace {
// Sends one request straight to the fake cloud through the real HttpClient. The JSON headers
// always go out, the agent's credential headers only when asked. Only a POST carries the body, so
// a GET goes out empty.
std::expected<net::HttpResponse, net::HttpError> call(const FakeCloud& cloud, std::string method, const char* path,
                                                      bool with_credentials, std::string body = "{}") {
  net::HttpRequest req;
  req.method = std::move(method);
  req.url = cloud.base_url() + path;
  req.headers = {{"Content-Type", "application/json"}, {"Accept", "application/json"}};
  if (with_credentials) {
    req.headers.emplace_back("Agent-Id", cloud.agent_id());
    req.headers.emplace_back("Agent-Secret", cloud.agent_secret());
  }
  if (req.method == "POST") req.body = std::move(body);
  return test::run([](net::HttpRequest r) -> Task<std::expected<net::HttpResponse, net::HttpError>> {
    co_return co_await net::HttpClient().request(std::move(r));
  }(std::move(req)));
}
}  // namespace

// Each authenticated endpoint answers 200 with a body of the expected start when the headers carry
// the credentials, 401 with a fixed message without them, and 404 for the other method.
// Authenticate reads the credentials from the body instead: 200 with authorize_response_json() for
// the right pair, 401 for a wrong secret. Both attempts are recorded.
TEST(FakeCloud, EveryEndpointAnswersTheAgentAndRefusesOthers) {
  FakeCloud cloud;
  auto env = cloud.use();
  struct Case {
    const char* method;
    const char* path;
    const char* body_start;
  } cases[] = {
      {"GET", FakeCloud::kPrograms, R"({"programs":[])"},
      {"POST", FakeCloud::kAddBuildLog, "{}"},
      {"POST", FakeCloud::kBuildFailed, "{}"},
      {"POST", FakeCloud::kBuildCompleted, "{}"},
      {"POST", FakeCloud::kLocalState, "{}"},
      {"GET", FakeCloud::kCloudLinkConfig, R"({"wireguardConfigFile":")"},
      {"POST", FakeCloud::kRelaysNotify, "{}"},
      {"POST", FakeCloud::kReportStatus, "{}"},
      {"GET", FakeCloud::kChannels, "[]"},
  };
  for (const auto& c : cases) {
    auto ok = call(cloud, c.method, c.path, true);
    ASSERT_TRUE(ok.has_value()) << c.path << ": " << ok.error().message;
    EXPECT_EQ(ok->status, 200) << c.path;
    EXPECT_TRUE(ok->body.starts_with(c.body_start)) << c.path << ": " << ok->body;
    auto refused = call(cloud, c.method, c.path, false);
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(refused->status, 401) << c.path;
    EXPECT_EQ(refused->body, R"({"message":"Invalid agent credentials."})");
    // The wrong method is not served.
    EXPECT_EQ(call(cloud, std::string(c.method) == "GET" ? "POST" : "GET", c.path, true)->status, 404) << c.path;
  }

  auto good = call(cloud, "POST", FakeCloud::kAuthenticate, false,
                   R"({"agentId":"agent-7f3c","agentSecret":"s3cr3t-Agent-Secret"})");
  EXPECT_EQ(good->status, 200);
  EXPECT_EQ(good->body, cloud.authorize_response_json());
  auto bad = call(cloud, "POST", FakeCloud::kAuthenticate, false, R"({"agentId":"agent-7f3c","agentSecret":"x"})");
  EXPECT_EQ(bad->status, 401);
  EXPECT_EQ(cloud.requests(FakeCloud::kAuthenticate).size(), 2u);
}

// Scripts answer in an order different from registration. The sequence goes first, one entry per
// call, with the 401 after a 50 ms delay. The once answer comes next, then the standing
// always_status, which hides the handler registered earlier. reset clears standing answers and the
// handler alike, so the default 200 returns, and a handler set afterwards answers 418. All six
// calls are recorded.
TEST(FakeCloud, ScriptsComeBeforeTheDefaultInAFixedOrder) {
  FakeCloud cloud;
  auto env = cloud.use();
  auto status = [&] { return call(cloud, "GET", FakeCloud::kPrograms, true)->status; };
  cloud.handle(FakeCloud::kPrograms, [](const test::RecordedRequest&) { return Action::json(418, "{}"); });
  cloud.always_status(FakeCloud::kPrograms, 503);
  cloud.sequence(FakeCloud::kPrograms, {Action::json(500, "{}"), Action::json(401, "{}").after(std::chrono::milliseconds(50))});
  cloud.once(FakeCloud::kPrograms, Action::json(404, "{}"));
  EXPECT_EQ(status(), 500);
  EXPECT_EQ(status(), 401);
  EXPECT_EQ(status(), 404);
  EXPECT_EQ(status(), 503);
  cloud.always(FakeCloud::kPrograms, Action::json(503, "{}"));
  cloud.reset(FakeCloud::kPrograms);
  EXPECT_EQ(status(), 200);
  cloud.handle(FakeCloud::kPrograms, [](const test::RecordedRequest&) { return Action::json(418, "{}"); });
  EXPECT_EQ(status(), 418);
  EXPECT_EQ(cloud.request_count(FakeCloud::kPrograms), 6u);
}
