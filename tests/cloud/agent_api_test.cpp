// The cloud API client against the fake cloud through the real HTTP client: the authorization
// body and headers, device facts that cannot be had, each kind of answer and what it logs, the
// program list, build reports, and a cloud whose certificate does not verify.
#include <gtest/gtest.h>

#include "cloud/agent_api.hpp"
#include "cloud/cloud_fixture.hpp"
#include "core/build_settings.hpp"
#include "support/fake_cloud.hpp"

using namespace orvelan;
using namespace orvelan::cloud;
using test::Action;
using test::FakeCloud;

namespace {

// Each test gets a fresh fake cloud, fake device and work directory. SetUp makes the work
// directory current and puts the device's bin directory first on PATH. Members are destroyed in
// reverse order of declaration, so PATH, the cloud environment and the current directory are
// restored before the work directory and device files are removed, and the cloud goes last.
class AgentApiTest : public ::testing::Test {
 protected:
  // The options reach the FakeCloud before SetUp runs. UntrustedCloudTest uses this to choose its
  // certificate authority, and the other tests take the defaults.
  explicit AgentApiTest(FakeCloud::Options options = {}) : cloud(std::move(options)) {}

  void SetUp() override {
    // The configuration is written into the work directory before that directory is made current.
    // Each helper calls AgentConfig::load() afresh, so a test that rewrites config/default.yml
    // here, as WrongCredentials does, changes what the next call sends.
    cloud.write_config(work.path());
    cwd = std::make_unique<test::ScopedCwd>(work.path());
    env = cloud.use();
    // With the device's bin directory first, its scripted uname answers -a and -r in place of the
    // system's. A test may override this with its own ScopedEnv for one block.
    path = std::make_unique<test::ScopedEnv>("PATH", device.path_with_stand_ins());
  }

  // Builds a new AgentApi for each call and hands it the device's facts source. The source goes in
  // as a parameter of the captureless coroutine lambda, so the coroutine frame holds its own copy.
  // That copy shares the kernel_facts pointer, so what one run gathers stays in device.source for
  // later runs. test::run drives the task to its end and returns its value.
  std::optional<AuthorizeResponse> authorize() {
    return test::run([](DeviceFactsSource source) -> Task<std::optional<AuthorizeResponse>> {
      AgentApi api(AgentConfig::load(), net::HttpClient());
      api.set_device_facts_source(std::move(source));
      co_return co_await api.authorize();
    }(device.source));
  }
  // No facts source is set here: the program list sends the credentials from the loaded
  // configuration as headers and uses no device facts.
  std::optional<GetDeviceProgramsResponse> programs() {
    return test::run([]() -> Task<std::optional<GetDeviceProgramsResponse>> {
      AgentApi api(AgentConfig::load(), net::HttpClient());
      co_return co_await api.get_device_programs();
    }());
  }
  // Expects exactly one recorded request to the path and returns it. With none, it returns an
  // empty RecordedRequest, so the caller's checks fail instead of reading an empty vector.
  test::RecordedRequest only_request(const char* path) {
    auto r = cloud.requests(path);
    EXPECT_EQ(r.size(), 1u) << path;
    return r.empty() ? test::RecordedRequest{} : r.front();
  }
  // The expected authenticate body: eight string members in key order. deviceInfo and kernelConfig
  // pass through json::serialize, so quotes and newlines come out escaped, and get_machine_id
  // reads the machine id from the same source the client uses. Doubled braces are fmt's escape for
  // a literal brace. For example, auth_body("", "") yields "deviceInfo":"","kernelConfig":"".
  std::string auth_body(std::string_view device_info, std::string_view kernel_config) const {
    return fmt::format(
        R"({{"agentId":"agent-7f3c","agentSecret":"s3cr3t-Agent-Secret","agentVersion":"1.0.19",)"
        R"("architecture":"{}","deviceInfo":{},"kernelConfig":{},"machineId":"{}","operatingSystem":"linux"}})",
        settings::architecture(), json::serialize(json::bj::value(device_info)),
        json::serialize(json::bj::value(kernel_config)), get_machine_id(device.source));
  }
  // Searches the whole captured text, not single records, for both the secret value and the member
  // name that carries it in the authenticate body.
  void expect_no_secret(const test::LogCapture& log) {
    EXPECT_EQ(log.text().find(cloud.agent_secret()), std::string::npos) << log.text();
    EXPECT_EQ(log.text().find("agentSecret"), std::string::npos) << log.text();
  }

  FakeCloud cloud;
  test::FakeDevice device;
  test::TempDir work;
  std::unique_ptr<test::ScopedCwd> cwd;
  // Held through a pointer so it is created only in SetUp, after the configuration is written and
  // the directory changed, and released with the fixture.
  std::unique_ptr<FakeCloud::UseInProcess> env;
  std::unique_ptr<test::ScopedEnv> path;
};

}  // namespace

TEST_F(AgentApiTest, AuthorizeSendsTheSortedEightStringBodyAndReadsTheCredentials) {
  // Captured at Trace, so the empty-log check at the end covers every level.
  test::LogCapture log(log::Level::Trace);
  auto r = authorize();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->command_and_control_channel.channel, cloud.command_channel());
  EXPECT_EQ(r->command_and_control_channel.token, "cc-token-1");
  EXPECT_EQ(r->rudavuv_tunnel.consumer_token, "tunnel-consumer-token-1");
  EXPECT_EQ(r->rudavuv_tunnel.producer_token, "tunnel-producer-token-1");

  auto req = only_request(FakeCloud::kAuthenticate);
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.header("Content-Type"), "application/json");
  EXPECT_EQ(req.header("Accept"), "application/json");
  // The credentials travel in the body only.
  EXPECT_FALSE(req.header("Agent-Id").has_value());
  EXPECT_FALSE(req.header("Agent-Secret").has_value());
  // deviceInfo keeps uname's final newline; the release was trimmed to find the configuration.
  EXPECT_EQ(req.body, auth_body(test::FakeDevice::kUnameAll, test::FakeDevice::kKernelConfig));
  EXPECT_EQ(log.text(), "");
}

TEST_F(AgentApiTest, AuthorizeWithoutKernelFactsStillSendsEmptyMembers) {
  {
    test::LogCapture log(log::Level::Debug);
    // Without boot/config-<release>, the release from uname -r has no configuration file to match.
    // kernelConfig is therefore sent empty and one Debug record says so, while deviceInfo still
    // comes from uname -a.
    std::filesystem::remove(device.dir / "boot" / ("config-" + std::string(test::FakeDevice::kRelease)));
    ASSERT_TRUE(authorize().has_value());
    // back() takes the latest request, because the fixture's cloud keeps every request across both
    // blocks.
    EXPECT_EQ(cloud.requests(FakeCloud::kAuthenticate).back().body, auth_body(test::FakeDevice::kUnameAll, ""));
    EXPECT_EQ(log.records(), std::vector<std::string>{"DEBUG: Kernel config not found"});
  }
  {
    // uname is run only while nothing is kept yet: a device whose facts were never gathered.
    device.source.kernel_facts = std::make_shared<system_info::KernelFacts>();
    test::LogCapture log(log::Level::Debug);
    test::TempDir no_programs;
    // PATH now names only an empty directory, so uname cannot be started. deviceInfo and
    // kernelConfig are both empty, the failure is logged once at Debug, and the authorization
    // still succeeds.
    test::ScopedEnv bare_path("PATH", no_programs.path().string());
    ASSERT_TRUE(authorize().has_value());
    EXPECT_EQ(cloud.requests(FakeCloud::kAuthenticate).back().body, auth_body("", ""));
    EXPECT_EQ(log.records(),
              std::vector<std::string>{"DEBUG: Error fetching uname info: cannot start uname: No such file or directory"});
  }
}

// Each refusal runs at Info and at Debug: nothing is logged at Info, and the case's records appear
// at Debug. A 401 with a message logs that message. Any other status, 202 included, logs the
// status, the error code and the base URL. A non-JSON body, a 401 without a message member, a
// dropped connection and a body cut short of its Content-Length log nothing.
TEST_F(AgentApiTest, RefusedAuthorizationsAreLoggedAtDebugOnly) {
  // The fake cloud's base URL, which follows "Dest:" in the records for statuses other than 401.
  const std::string dest = cloud.base_url();
  struct Case {
    Action answer;
    std::vector<std::string> debug_records;
  } cases[] = {
      {Action::json(401, R"({"message":"Agent is disabled."})"), {"DEBUG: Error: Agent is disabled."}},
      {Action::json(500, R"({"message":"boom"})"),
       {"DEBUG: Error: 500, OVL-E10002 - Unhandled/unknown authentication error.. Dest: " + dest}},
      // Only 200 is success, even among the 2xx statuses.
      {Action::json(202, R"({})"),
       {"DEBUG: Error: 202, OVL-E10002 - Unhandled/unknown authentication error.. Dest: " + dest}},
      // Unreadable bodies and transport failures give no result and no record.
      {Action::json(401, "not json"), {}},
      {Action::json(401, R"({"reason":"x"})"), {}},
      {Action::drop(), {}},
      {Action::raw("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"commandAnd"), {}},
  };
  for (auto& c : cases) {
    for (auto level : {log::Level::Info, log::Level::Debug}) {
      // Standing answers: the client may retry once on a fresh connection when a reused one dies.
      cloud.always(FakeCloud::kAuthenticate, c.answer);
      test::LogCapture log(level);
      EXPECT_FALSE(authorize().has_value()) << c.answer.status;
      EXPECT_EQ(log.records(), level == log::Level::Info ? std::vector<std::string>{} : c.debug_records)
          << c.answer.status;
      // Checked at both levels, so the secret must not appear in any record.
      expect_no_secret(log);
    }
  }
}

// Rewrites the configuration with a secret the fake cloud rejects. The cloud's own 401 message is
// logged at Debug, and the wrong secret never shows in the log.
TEST_F(AgentApiTest, WrongCredentialsAreRefusedByTheCloud) {
  work.write("config/default.yml", "agent_id: agent-7f3c\nagent_secret: not-the-secret\n");
  test::LogCapture log(log::Level::Trace);
  EXPECT_FALSE(authorize().has_value());
  EXPECT_EQ(log.records(), std::vector<std::string>{"DEBUG: Error: Invalid agent credentials."});
  EXPECT_EQ(log.text().find("not-the-secret"), std::string::npos);
}

// A 200 answer is accepted only when both objects are complete: string channel and token under
// commandAndControlChannel, and both tokens under rudavuvTunnel. Unknown members such as ttl and
// extra are ignored. A missing object, a missing token, a number in place of a string and an empty
// body all give no result, and none of them logs anything even at Trace.
TEST_F(AgentApiTest, AuthorizeResponseShapes) {
  struct Case {
    std::string body;
    bool accepted;
  } cases[] = {
      {R"({"commandAndControlChannel":{"channel":"c","token":"t","ttl":5},"rudavuvTunnel":{"consumerToken":"a","producerToken":"b"},"extra":[1]})",
       true},
      {R"({"commandAndControlChannel":{"channel":"c","token":"t"}})", false},
      {R"({"commandAndControlChannel":{"channel":"c"},"rudavuvTunnel":{"consumerToken":"a","producerToken":"b"}})", false},
      {R"({"commandAndControlChannel":{"channel":"c","token":7},"rudavuvTunnel":{"consumerToken":"a","producerToken":"b"}})",
       false},
      {"", false},
  };
  for (const auto& c : cases) {
    // once scripts only the next answer, so each case uses up its own and leaves the default
    // behind.
    cloud.once(FakeCloud::kAuthenticate, Action::json(200, c.body));
    test::LogCapture log(log::Level::Trace);
    EXPECT_EQ(authorize().has_value(), c.accepted) << c.body;
    EXPECT_EQ(log.text(), "") << c.body;
  }
}

// An empty programs array is a valid result with no entries. An entry without hardRealtime rejects
// the whole list, as does a null or absent programs member. None of these logs at Info or above.
TEST_F(AgentApiTest, ProgramListWithItsHeadersAndShapes) {
  struct Case {
    std::string body;
    std::optional<std::size_t> programs;
  } cases[] = {
      {R"({"programs":[]})", 0},  // no programs assigned is a result
      {R"({"programs":[{"id":"p1","name":"Press","hardRealtime":true,"image":"x"},{"id":"p2","name":"Oven","hardRealtime":false}],"total":2})",
       2},
      {R"({"programs":[{"id":"p1","name":"Press"}]})", std::nullopt},
      {R"({"programs":null})", std::nullopt},
      {R"({})", std::nullopt},
  };
  for (const auto& c : cases) {
    cloud.once(FakeCloud::kPrograms, Action::json(200, c.body));
    test::LogCapture log(log::Level::Info);
    auto r = programs();
    ASSERT_EQ(r.has_value(), c.programs.has_value()) << c.body;
    if (r) {
      EXPECT_EQ(r->programs.size(), *c.programs);
    }
    EXPECT_EQ(log.text(), "");
  }
  // Replaces the fake cloud's default list. The once answers above are all used up, so this call
  // gets the default.
  cloud.set_programs({{"p1", "Press", true}});
  auto r = programs();
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(r->programs.size(), 1u);
  EXPECT_EQ(r->programs[0].id, "p1");
  EXPECT_EQ(r->programs[0].name, "Press");
  EXPECT_TRUE(r->programs[0].hard_realtime);

  // Unlike authorize, the program list is a GET with no body that carries the credentials in the
  // Agent-Id and Agent-Secret headers, yet it still sends the JSON content type.
  auto req = cloud.requests(FakeCloud::kPrograms).back();
  EXPECT_EQ(req.method, "GET");
  EXPECT_EQ(req.body, "");
  EXPECT_EQ(req.header("Content-Type"), "application/json");
  EXPECT_EQ(req.header("Accept"), "application/json");
  EXPECT_EQ(req.header("Agent-Id"), cloud.agent_id());
  EXPECT_EQ(req.header("Agent-Secret"), cloud.agent_secret());
}

// Program list refusals log at Error, not Debug. A 401 with a message logs that message; a 500
// with a non-JSON body, a 204 or a dropped connection log the generic error code; only a 401 whose
// body is not JSON logs nothing.
TEST_F(AgentApiTest, RefusedProgramListsAreLoggedAtErrorLevel) {
  const std::string e10002 = "ERROR: Error: OVL-E10002 - Unhandled/unknown authentication error.";
  struct Case {
    Action answer;
    std::vector<std::string> records;
  } cases[] = {
      {Action::json(401, R"({"message":"Agent is disabled."})"), {"ERROR: Error: Agent is disabled."}},
      {Action::json(500, "oops"), {e10002}},
      {Action::json(204, ""), {e10002}},
      {Action::drop(), {e10002}},
      {Action::json(401, "<html>"), {}},
  };
  for (auto& c : cases) {
    cloud.always(FakeCloud::kPrograms, c.answer);
    test::LogCapture log(log::Level::Info);
    EXPECT_FALSE(programs().has_value());
    EXPECT_EQ(log.records(), c.records) << c.answer.status;
    expect_no_secret(log);
  }
}

// An error line (last argument true) goes to the add-log endpoint with type error and the message
// prefixed by [Agent]. Once it is accepted, a second request marks the build failed. Exactly two
// requests go out in that order, both with the credential headers, and each success logs one Info
// record.
TEST_F(AgentApiTest, AnAcceptedErrorLineAlsoMarksTheBuildFailed) {
  test::LogCapture log(log::Level::Info);
  auto r = test::run(add_log_to_build_deployment(nullptr, "b-41", "Could not pull image.", true));
  ASSERT_TRUE(r.has_value()) << r.error();
  auto all = cloud.requests();
  // Counting requests on every path confirms that no authenticate call comes before the two.
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].path, FakeCloud::kAddBuildLog);
  EXPECT_EQ(all[0].method, "POST");
  EXPECT_EQ(all[0].body, R"({"buildId":"b-41","buildLogType":"error","message":"[Agent] Could not pull image."})");
  EXPECT_EQ(all[1].path, FakeCloud::kBuildFailed);
  EXPECT_EQ(all[1].method, "POST");
  EXPECT_EQ(all[1].body, R"({"buildId":"b-41"})");
  for (const auto& req : all) {
    EXPECT_EQ(req.header("Content-Type"), "application/json");
    EXPECT_EQ(req.header("Accept"), "application/json");
    EXPECT_EQ(req.header("Agent-Id"), cloud.agent_id());
    EXPECT_EQ(req.header("Agent-Secret"), cloud.agent_secret());
  }
  EXPECT_EQ(log.records(), (std::vector<std::string>{"INFO: Informed cloud of build log message: Could not pull image.",
                                                     "INFO: Informed cloud of build deployment failure."}));
}

TEST_F(AgentApiTest, BuildLogLinesThatAreRefusedOrNotSent) {
  {
    // A refused error line is only logged: one request, success, the build not marked failed.
    cloud.once(FakeCloud::kAddBuildLog, Action::json(500, R"({"error":"full"})"));
    test::LogCapture log(log::Level::Info);
    auto r = test::run(add_log_to_build_deployment(nullptr, "b-1", "Pulling image", true));
    EXPECT_TRUE(r.has_value());
    // Only one request in all: the refused line stops before any build-failed request.
    EXPECT_EQ(cloud.request_count(), 1u);
    EXPECT_EQ(log.records(), std::vector<std::string>{
                                 R"(ERROR: Could not inform cloud of build log message; 500, {"error":"full"}: Pulling image)"});
  }
  // Clearing the recorded requests between blocks lets each count start at zero.
  cloud.clear_requests();
  {
    // An info line: one request and no outcome.
    test::LogCapture log(log::Level::Info);
    // With the last argument false the type is info and no build-failed request follows.
    EXPECT_TRUE(test::run(add_log_to_build_deployment(nullptr, "b-1", "Pulling image", false)).has_value());
    ASSERT_EQ(cloud.request_count(), 1u);
    EXPECT_EQ(cloud.requests()[0].body, R"({"buildId":"b-1","buildLogType":"info","message":"[Agent] Pulling image"})");
    EXPECT_EQ(log.records(), std::vector<std::string>{"INFO: Informed cloud of build log message: Pulling image"});
  }
  cloud.clear_requests();
  {
    // Not sent at all: the error goes back, nothing is logged, no outcome is sent.
    cloud.always_drop(FakeCloud::kAddBuildLog);
    test::LogCapture log(log::Level::Info);
    EXPECT_FALSE(test::run(add_log_to_build_deployment(nullptr, "b-1", "x", true)).has_value());
    EXPECT_EQ(cloud.request_count(FakeCloud::kBuildFailed), 0u);
    EXPECT_EQ(log.text(), "");
    // Restores the default answer so the next block's log line is accepted.
    cloud.reset(FakeCloud::kAddBuildLog);
  }
  cloud.clear_requests();
  {
    // The failed outcome itself refused or lost: logged or dropped, never returned.
    cloud.once(FakeCloud::kBuildFailed, Action::json(503, "busy"));
    test::LogCapture log(log::Level::Info);
    EXPECT_TRUE(test::run(add_log_to_build_deployment(nullptr, "b-1", "x", true)).has_value());
    EXPECT_EQ(log.records(), (std::vector<std::string>{"INFO: Informed cloud of build log message: x",
                                                       "ERROR: Could not inform cloud of build deployment failure; 503, busy."}));
    // A dropped build-failed request also leaves the call successful, since that outcome is not
    // passed back to the caller.
    cloud.always_drop(FakeCloud::kBuildFailed);
    EXPECT_TRUE(test::run(add_log_to_build_deployment(nullptr, "b-1", "x", true)).has_value());
  }
}

// Completion succeeds with one request that carries the build id and credentials. A 404 still
// counts as success and logs its status and body at Error. A dropped connection returns the error
// and logs nothing, so the three calls give only two records.
TEST_F(AgentApiTest, BuildCompletion) {
  test::LogCapture log(log::Level::Info);
  EXPECT_TRUE(test::run(mark_build_deployment_as_completed(nullptr, "b-9")).has_value());
  auto req = only_request(FakeCloud::kBuildCompleted);
  EXPECT_EQ(req.body, R"({"buildId":"b-9"})");
  EXPECT_EQ(req.header("Agent-Secret"), cloud.agent_secret());

  cloud.once(FakeCloud::kBuildCompleted, Action::json(404, "no such build"));
  EXPECT_TRUE(test::run(mark_build_deployment_as_completed(nullptr, "b-9")).has_value());
  cloud.always_drop(FakeCloud::kBuildCompleted);
  EXPECT_FALSE(test::run(mark_build_deployment_as_completed(nullptr, "b-9")).has_value());
  EXPECT_EQ(log.records(), (std::vector<std::string>{
                               "INFO: Informed cloud of build deployment completion.",
                               "ERROR: Could not inform cloud of build deployment completion; 404, no such build."}));
}

namespace {
class UntrustedCloudTest : public AgentApiTest {
 protected:
  // The designated initializer selects a certificate authority the client does not trust; every
  // other option keeps its default.
  UntrustedCloudTest() : AgentApiTest(FakeCloud::Options{.ca = &test::TestCa::untrusted()}) {}
};
}  // namespace

TEST_F(UntrustedCloudTest, ACloudWhoseCertificateDoesNotVerifyIsRefused) {
  test::LogCapture log(log::Level::Trace);
  // All three calls fail, yet only the program list logs. authorize records its transport failure
  // at no level and completion returns its error unlogged, so there is one record even at Trace.
  EXPECT_FALSE(authorize().has_value());
  EXPECT_FALSE(programs().has_value());
  EXPECT_FALSE(test::run(mark_build_deployment_as_completed(nullptr, "b-1")).has_value());
  // The handshake failed: not one request reached the server.
  EXPECT_EQ(cloud.request_count(), 0u);
  EXPECT_EQ(log.records(), std::vector<std::string>{"ERROR: Error: OVL-E10002 - Unhandled/unknown authentication error."});
  expect_no_secret(log);
}
