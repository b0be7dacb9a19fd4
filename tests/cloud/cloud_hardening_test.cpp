// The bounds every cloud call keeps: its time, the size of the answer it reads, the part of a
// refusal it logs, the origin its credentials go to; and the start-up warning on cleartext URLs.
#include <gtest/gtest.h>

#include "cloud/agent_api.hpp"
#include "cloud/cleartext_urls.hpp"
#include "cloud/cloud_fixture.hpp"
#include "support/fake_cloud.hpp"

using namespace orvelan;
using namespace orvelan::cloud;
using test::Action;
using test::FakeCloud;
using namespace std::chrono_literals;

namespace {

// Unlike AgentApiTest, this fixture has no device and no PATH change. Only the redirect test needs
// device facts, and it makes its own FakeDevice.
class CloudBoundsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cloud.write_config(work.path());
    cwd = std::make_unique<test::ScopedCwd>(work.path());
    env = cloud.use();
  }
  // The third AgentApi argument is the time bound for each call; it defaults to kApiCallTimeout.
  std::optional<GetDeviceProgramsResponse> programs(std::chrono::milliseconds bound = kApiCallTimeout) {
    return test::run([](std::chrono::milliseconds bound) -> Task<std::optional<GetDeviceProgramsResponse>> {
      AgentApi api(AgentConfig::load(), net::HttpClient(), bound);
      co_return co_await api.get_device_programs();
    }(bound));
  }

  FakeCloud cloud;
  test::TempDir work;
  std::unique_ptr<test::ScopedCwd> cwd;
  std::unique_ptr<FakeCloud::UseInProcess> env;
};

}  // namespace

// With all three endpoints stalled and a 300 ms bound, each call ends in its failure path instead
// of hanging. The program list logs the generic error, the log line's error names the add-log
// path, and completion returns an error.
TEST_F(CloudBoundsTest, ACloudThatNeverAnswersEndsInTheCallsFailurePath) {
  cloud.always_stall(FakeCloud::kPrograms);
  cloud.always_stall(FakeCloud::kAddBuildLog);
  cloud.always_stall(FakeCloud::kBuildCompleted);
  test::LogCapture log(log::Level::Info);
  EXPECT_FALSE(programs(300ms).has_value());
  EXPECT_EQ(log.records(), std::vector<std::string>{"ERROR: Error: OVL-E10002 - Unhandled/unknown authentication error."});

  auto line = test::run(add_log_to_build_deployment(nullptr, "b-1", "x", false, 300ms));
  ASSERT_FALSE(line.has_value());
  EXPECT_NE(line.error().find("/agent/authenticated/builds/add-log"), std::string::npos) << line.error();
  auto done = test::run(mark_build_deployment_as_completed(nullptr, "b-1", 300ms));
  EXPECT_FALSE(done.has_value());

  // The default bound and the one each request carries.
  AgentApi api(AgentConfig::load(), net::HttpClient());
  // make_request only builds the request, so its timeout field can be checked without sending
  // anything; the default bound is 120 seconds.
  EXPECT_EQ(api.make_request("GET", "/agent/authenticated/programs").timeout, kApiCallTimeout);
  EXPECT_EQ(kApiCallTimeout, std::chrono::seconds(120));
}

TEST_F(CloudBoundsTest, AnAnswerOverTheBoundFailsTheCall) {
  // The wrapper adds 15 bytes, 13 before the spaces and 2 after. This answer is therefore
  // kMaxApiAnswer + 15 bytes, over the bound.
  const std::string huge_list = R"({"programs":[)" + std::string(kMaxApiAnswer, ' ') + "]}";
  struct Case {
    const char* name;
    Action answer;
  } cases[] = {
      {"announced length", Action::json(200, huge_list)},
      {"chunked, no length", Action::chunks(200, {{"Content-Type", "application/json"}}, {huge_list.substr(0, 1 << 20), huge_list.substr(1 << 20)})},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    cloud.always(FakeCloud::kPrograms, c.answer);
    test::LogCapture log(log::Level::Info);
    EXPECT_FALSE(programs().has_value());
    EXPECT_EQ(log.records(), std::vector<std::string>{"ERROR: Error: OVL-E10002 - Unhandled/unknown authentication error."});
  }
  // Just under the bound is read.
  cloud.always(FakeCloud::kPrograms, Action::json(200, R"({"programs":[)" + std::string(kMaxApiAnswer - 20, ' ') + "]}"));
  auto fits = programs();
  ASSERT_TRUE(fits.has_value());
  EXPECT_TRUE(fits->programs.empty());
}

TEST_F(CloudBoundsTest, ARefusalBodyIsLoggedOnOneLineAndCut) {
  // The two calls use the two scripted answers in order. Control characters are written as escapes
  // so the record stays on one line, and the 5000-byte body is cut to kMaxLoggedBody bytes
  // followed by an ellipsis. The refused info line still returns success.
  cloud.once(FakeCloud::kAddBuildLog, Action::json(500, "first\r\nsecond\x1b[31m\tend"));
  cloud.once(FakeCloud::kAddBuildLog, Action::json(500, std::string(5000, 'x')));
  test::LogCapture log(log::Level::Info);
  EXPECT_TRUE(test::run(add_log_to_build_deployment(nullptr, "b-1", "x", false)).has_value());
  EXPECT_TRUE(test::run(add_log_to_build_deployment(nullptr, "b-1", "x", false)).has_value());
  auto records = log.records();
  ASSERT_EQ(records.size(), 2u) << log.text();
  EXPECT_EQ(records[0], R"(ERROR: Could not inform cloud of build log message; 500, first\r\nsecond\x1b[31m\tend: x)");
  EXPECT_EQ(records[1], "ERROR: Could not inform cloud of build log message; 500, " + std::string(kMaxLoggedBody, 'x') +
                            "…: x");
}

// body_for_log escapes ASCII controls, DEL and two-byte C1 controls as \x escapes, keeps other
// valid UTF-8 and replaces a byte that is not valid UTF-8. It cuts at the bound without splitting
// a character or an escape. A body of exactly kMaxLoggedBody bytes is kept whole with no ellipsis.
// In the last case the escaped newline would make kMaxLoggedBody + 1 bytes, so it is dropped whole
// and the ellipsis added.
TEST(BodyForLog, EscapesControlsAndCutsWithinTheBoundOnACharacterBoundary) {
  auto repeat = [](const std::string& unit, std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += unit;
    return s;
  };
  const std::string euro = "\xE2\x82\xAC";  // three bytes
  struct Case {
    std::string body;
    std::string shown;
  } cases[] = {
      {"", ""},
      {"plain text", "plain text"},
      {"a\nb\rc\td\x7f" "e\x01", R"(a\nb\rc\td\x7fe\x01)"},
      {"c1 \xC2\x85 kept: \xC3\xA9", "c1 \\x85 kept: \xC3\xA9"},
      {"bad \xFF byte", "bad \xEF\xBF\xBD byte"},
      {repeat("y", kMaxLoggedBody), repeat("y", kMaxLoggedBody)},
      // 1 + 170 * 3 = 511 bytes fit; the next euro sign would pass the bound and is not split.
      {"z" + repeat(euro, 200), "z" + repeat(euro, 170) + "…"},
      // An escape is not split either.
      {repeat("y", kMaxLoggedBody - 1) + "\n", repeat("y", kMaxLoggedBody - 1) + "…"},
  };
  // Only the first 40 bytes of a body go into the failure message.
  for (const auto& c : cases) EXPECT_EQ(body_for_log(c.body), c.shown) << c.body.substr(0, 40);
}

// For a 302, 307 or 308 whose Location points at another origin (here the same host on another
// port), the call fails and the other server receives no request. Neither header nor body
// credentials leave the API's origin. A redirect to a path on the same origin is followed, and the
// credentials are sent again.
TEST_F(CloudBoundsTest, CredentialsNeverFollowARedirectToAnotherOrigin) {
  test::HttpTestServer elsewhere(test::HttpTestServer::tls());  // same host, another port
  elsewhere.set_fallback([](const test::RecordedRequest&) { return Action::json(200, R"({"programs":[]})"); });
  const std::string away = elsewhere.url("/agent/authenticated/programs");
  struct Case {
    const char* path;
    int status;
  } cases[] = {{FakeCloud::kPrograms, 302}, {FakeCloud::kPrograms, 307}, {FakeCloud::kAuthenticate, 307},
               {FakeCloud::kAuthenticate, 308}};
  test::FakeDevice device;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + std::to_string(c.status));
    cloud.always(c.path, Action::respond(c.status, "", {{"Location", away}}));
    auto ok = test::run([](std::string path, DeviceFactsSource facts) -> Task<bool> {
      AgentApi api(AgentConfig::load(), net::HttpClient());
      api.set_device_facts_source(std::move(facts));
      if (path == FakeCloud::kPrograms) co_return (co_await api.get_device_programs()).has_value();
      co_return (co_await api.authorize()).has_value();
    }(c.path, device.source));
    EXPECT_FALSE(ok);
    EXPECT_EQ(elsewhere.request_count(), 0u);
    // Returns to the default answer before the next case scripts its own.
    cloud.reset(c.path);
  }
  // Within the API's own origin a redirect is followed, credentials and all.
  cloud.always(FakeCloud::kCloudLinkConfig, Action::respond(307, "", {{"Location", FakeCloud::kPrograms}}));
  auto moved = test::run([]() -> Task<std::expected<net::HttpResponse, net::HttpError>> {
    AgentApi api(AgentConfig::load(), net::HttpClient());
    // http().request with make_request's request returns the raw response reached after the
    // redirect.
    co_return co_await api.http().request(api.make_request("GET", FakeCloud::kCloudLinkConfig));
  }());
  ASSERT_TRUE(moved.has_value()) << moved.error().message;
  EXPECT_EQ(moved->status, 200);
  EXPECT_EQ(cloud.requests(FakeCloud::kPrograms).back().header("Agent-Secret"), cloud.agent_secret());
}

TEST(CleartextUrls, EachUnencryptedEndpointIsNamedWithoutItsPathOrQuery) {
  struct Case {
    std::string api, consumer, producer;
    std::vector<std::string> warned;  // the settings named
  } cases[] = {
      {"https://api.example", "wss://broker.example", "wss://broker.example", {}},
      {"http://10.0.0.5:8080", "wss://broker.example", "WS://broker.example:8080", {"ORVELAN_API_URL", "ORVELAN_BROKER_PRODUCER_URL"}},
      {"https://api.example", "ws://user:pw@broker.example/ws?token=t0k3n", "wss://b", {"ORVELAN_BROKER_CONSUMER_URL"}},
  };
  for (const auto& c : cases) {
    test::ScopedEnv api("ORVELAN_API_URL", c.api);
    test::ScopedEnv consumer("ORVELAN_BROKER_CONSUMER_URL", c.consumer);
    test::ScopedEnv producer("ORVELAN_BROKER_PRODUCER_URL", c.producer);
    auto warnings = cleartext_url_warnings();
    ASSERT_EQ(warnings.size(), c.warned.size()) << c.api;
    for (std::size_t i = 0; i < warnings.size(); ++i) {
      EXPECT_TRUE(warnings[i].starts_with(c.warned[i] + " is not encrypted")) << warnings[i];
      EXPECT_EQ(warnings[i].find("t0k3n"), std::string::npos) << warnings[i];
      EXPECT_EQ(warnings[i].find("pw"), std::string::npos) << warnings[i];
    }
    test::LogCapture log(log::Level::Warn);
    warn_if_cleartext_urls();
    EXPECT_EQ(log.records().size(), c.warned.size());
  }
}
