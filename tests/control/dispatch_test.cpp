// Message dispatch: which handler each message reaches, with which record, and what is logged
// for malformed, unknown and unreadable messages.
#include <gtest/gtest.h>

#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include <filesystem>
#include <mutex>
#include <random>

#include "control/broker_link.hpp"
#include "control/dispatch.hpp"
#include "deploy/deployment_service.hpp"
#include "support/fake_broker.hpp"
#include "support/fake_cloud.hpp"
#include "support/fake_engine.hpp"
#include "support/http_test_server.hpp"
#include "support/log_capture.hpp"
#include "support/task_runner.hpp"
#include "support/test_util.hpp"

using namespace orvelan;
using namespace orvelan::control;
using namespace std::chrono_literals;

namespace {

// Records each handler call as one string, so a case can compare the calls it caused with a list.
struct Recorder {
  // Guards calls, since the VPN handler can run on tasks of the runner's group while the test
  // thread reads.
  std::mutex m;
  std::vector<std::string> calls;
  std::atomic<int> vpn_running{0};
  std::atomic<int> vpn_max{0};
  std::atomic<bool> vpn_release{false};

  void add(std::string call) {
    std::lock_guard lk(m);
    calls.push_back(std::move(call));
  }
  // Returns the calls and clears them, so each case sees only what its own message caused.
  std::vector<std::string> taken() {
    std::lock_guard lk(m);
    return std::exchange(calls, {});
  }
  static Task<void> program(Recorder* r, std::string what, std::string id, ProgramLogsFresh fresh) {
    // The " (no flag)" suffix marks a handler that got an empty ProgramLogsFresh; with the flag
    // passed by the test it never appears.
    r->add(what + " " + id + (fresh ? "" : " (no flag)"));
    co_return;
  }
  static Task<void> deploy(Recorder* r, deploy::DeploymentManifest m) {
    // Writes a missing app icon as "-", so "deploy b1 p1 -" is the object manifest, which has no
    // icon.
    r->add(fmt::format("deploy {} {} {}", m.build_id, m.program.id, m.accessibility.app_icon.value_or("-")));
    co_return;
  }
  static Task<void> simple(Recorder* r, std::string what) {
    r->add(what);
    co_return;
  }
  // Stays running until vpn_release is set, or for at most 10 seconds, so refreshes that overlap
  // raise vpn_max above one.
  static Task<void> vpn(Recorder* r) {
    int now = ++r->vpn_running;
    int prev = r->vpn_max.load();
    // The same high-water loop as in the program-logs test: on failure prev is reloaded, and the
    // loop ends once vpn_max is at least now.
    while (now > prev && !r->vpn_max.compare_exchange_weak(prev, now)) {
    }
    r->add("vpn");
    co_await test::async_wait_until([r] { return r->vpn_release.load(); }, 10s);
    --r->vpn_running;
  }

  // Every entry captures this, so the Recorder must outlive the table and any task still running
  // one of its handlers.
  std::shared_ptr<const MessageHandlers> handlers() {
    auto h = std::make_shared<MessageHandlers>();
    h->deploy = [this](deploy::DeploymentManifest m, ProgramLogsFresh) { return deploy(this, std::move(m)); };
    h->start_program = [this](std::string id, ProgramLogsFresh f) { return program(this, "start", std::move(id), f); };
    h->stop_program = [this](std::string id, ProgramLogsFresh f) { return program(this, "stop", std::move(id), f); };
    h->remove_program = [this](std::string id, ProgramLogsFresh f) { return program(this, "remove", std::move(id), f); };
    h->program_overview = [this] { return simple(this, "overview"); };
    h->vpn_refresh = [this] { return vpn(this); };
    return h;
  }
};

}  // namespace

// Object form of a manifest whose accessibility has no app icon.
const std::string kManifest =
    R"({"deviceName":"dev","buildId":"b1","registry":{"host":"r","username":"u","password":"pw"},)"
    R"("program":{"id":"p1","name":"n","bundleUrl":"u","imageName":"i"},)"
    R"("accessibility":{"isVisibleOnDeviceAppScreen":true}})";

// The cases show that extra fields are ignored and that a program id must be a non-empty string
// naming one plain path component. Type names match exactly, with case and blanks counting. Text
// that is not JSON logs a malformed message, while JSON without an object and a string type is
// dropped without a record. The positional deploy form reads the icon as the third accessibility
// item.
TEST(Dispatch, EachMessageReachesItsHandlerOrItsLogRecord) {
  struct Case {
    std::string message;
    std::vector<std::string> calls;
    std::string record;  // "" when nothing may be logged
  };
  const std::string cc = "quelton::parts::cc";
  const std::vector<Case> cases = {
      {R"({"type":"request:start-program","data":{"programId":"p1","extra":true}})", {"start p1"}, ""},
      {R"({"type":"request:stop-program","data":{"programId":"p2"}})", {"stop p2"}, ""},
      {R"({"type":"request:remove-program","data":{"programId":"p3"}})", {"remove p3"}, ""},
      {R"({"type":"request:start-program","data":{"programId":5}})", {},
       "ERROR: Got an advisory to start a program but could not deserialize the request."},
      {R"({"type":"request:stop-program"})", {},
       "ERROR: Got an advisory to stop a program but could not deserialize the request."},
      {R"({"type":"request:remove-program","data":{}})", {},
       "ERROR: Got an advisory to remove a docker program but could not deserialize the request."},
      // The id names a container, a directory and a file: one plain path component only.
      {R"({"type":"request:start-program","data":{"programId":"../etc"}})", {},
       "ERROR: Got an advisory to start a program but could not deserialize the request."},
      {R"({"type":"request:stop-program","data":{"programId":"a/b"}})", {},
       "ERROR: Got an advisory to stop a program but could not deserialize the request."},
      {R"({"type":"request:remove-program","data":{"programId":".."}})", {},
       "ERROR: Got an advisory to remove a docker program but could not deserialize the request."},
      {R"({"type":"request:remove-program","data":{"programId":""}})", {},
       "ERROR: Got an advisory to remove a docker program but could not deserialize the request."},
      {R"({"type":"request:start-program","data":{"programId":"p\u0000x"}})", {},
       "ERROR: Got an advisory to start a program but could not deserialize the request."},
      {R"({"type":"request:program-overview"})", {"overview"}, ""},
      {R"({"type":"request:program-overview","data":[1,2]})", {"overview"}, ""},
      {R"({"type":"deploy:advise","data":)" + kManifest + "}", {"deploy b1 p1 -"},
       "INFO: Parsing manifest as part of advisory to start deployment."},
      {R"({"type":"deploy:advise","data":["dev","b2",["h","u","pw"],["p2","n","u","i"],[true,null,"ic"]]})",
       {"deploy b2 p2 ic"}, "INFO: Parsing manifest as part of advisory to start deployment."},
      {R"({"type":"deploy:advise","data":"nope"})", {},
       "ERROR: Got an advisory to start deployment but could not deserialize the request."},
      // No build log, no deployment: the advisory is only logged (without the record's values).
      {R"({"type":"deploy:advise","data":{"buildId":"b1"}})", {},
       "ERROR: Got an advisory to start deployment but could not deserialize the request."},
      {R"({"type":"deploy:advise"})", {},
       "ERROR: Got an advisory to start deployment but could not deserialize the request."},
      {R"({"type":"Request:Start-Program","data":{"programId":"p1"}})", {},
       "ERROR: A message with an unsupported type arrived."},
      {R"({"type":" request:stop-program","data":{"programId":"p1"}})", {},
       "ERROR: A message with an unsupported type arrived."},
      {R"({"type":"anything"})", {}, "ERROR: A message with an unsupported type arrived."},
      {"{not json", {}, "ERROR: A malformed message arrived."},
      {R"(["type"])", {}, ""},
      {R"("request:program-overview")", {}, ""},
      {R"({"data":{"programId":"p1"}})", {}, ""},
      {R"({"type":7})", {}, ""},
  };
  // One Recorder serves every case; taken clears it between them.
  Recorder rec;
  auto handlers = rec.handlers();
  auto fresh = make_program_logs_fresh();
  for (const auto& c : cases) {
    // A fresh capture per case, so its text holds only the records of this message.
    test::LogCapture logs;
    // Runs the dispatch to completion before its calls and records are checked.
    test::run(parse_and_switch_message(c.message, handlers, fresh));
    EXPECT_EQ(rec.taken(), c.calls) << c.message;
    auto text = logs.text();
    if (c.record.empty()) {
      EXPECT_EQ(text, "") << c.message;
    } else {
      EXPECT_EQ(logs.count_records(c.record), 1u) << c.message << "\n" << text;
      // Exactly one newline means the expected record was the only line logged.
      EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << c.message << "\n" << text;
    }
  }
}

TEST(Dispatch, VpnRefreshRunsOnItsOwnTaskAndTwoRequestsOverlap) {
  test::LogCapture logs;
  Recorder rec;
  test::TaskRunner runner;
  // A copy of the table, so tasks can be set without changing what rec.handlers() returns.
  auto table = std::make_shared<MessageHandlers>(*rec.handlers());
  // With a task group set, the dispatcher runs the VPN refresh in the group instead of awaiting
  // it.
  table->tasks = &runner.group();
  std::shared_ptr<const MessageHandlers> handlers = table;
  auto fresh = make_program_logs_fresh();
  auto dispatch_twice = [](std::shared_ptr<const MessageHandlers> h, ProgramLogsFresh f) -> Task<void> {
    co_await parse_and_switch_message(R"({"type":"wireguard:let-latest-config"})", h, f);
    // Null data still reaches the handler, as the second refresh shows.
    co_await parse_and_switch_message(R"({"type":"wireguard:let-latest-config","data":null})", h, f);
  };
  // Both dispatches return while the refreshes still run.
  runner.run(dispatch_twice(handlers, fresh));
  EXPECT_TRUE(test::wait_until([&] { return rec.vpn_running == 2; }));
  EXPECT_EQ(logs.count_records("INFO: Responding to request to get latest Wireguard config."), 2u);
  rec.vpn_release = true;
  EXPECT_TRUE(test::wait_until([&] { return rec.vpn_running == 0; }));
  // Two at once shows that the second request did not wait for the first.
  EXPECT_EQ(rec.vpn_max, 2);
}

TEST(Dispatch, AFailingHandlerIsContained) {
  test::LogCapture logs;
  auto h = std::make_shared<MessageHandlers>();
  h->program_overview = []() -> Task<void> {
    // The throw comes before any co_return, so the handler fails as soon as it runs.
    throw std::runtime_error("engine gone");
    co_return;
  };
  // test::run returning, with the error text in the log, shows the failure did not escape the
  // dispatch.
  test::run(parse_and_switch_message(R"({"type":"request:program-overview"})", h, make_program_logs_fresh()));
  EXPECT_TRUE(logs.contains("engine gone"));
}

// ---------------------------------------------------------------------------------------------
// A deployment advisory from the broker to a running program: the link hands it to the
// dispatcher, which reads the manifest and runs the deployment, and the broker gets its
// acknowledgement once the build is reported complete. The deployment outlasts the broker's idle
// time-out; the link's pings keep the connection. Against the fake engine always, against the
// real engine and registry when ORVELAN_TEST_ENGINE=1.

namespace {

enum class Backend { Fake, Real };
// Lets gtest print the parameter by name in its messages.
void PrintTo(Backend b, std::ostream* os) { *os << (b == Backend::Fake ? "Fake" : "Real"); }

// A ZIP archive without entries: the bundle of a program whose code is all in its image.
const std::string kEmptyZip = std::string("PK\x05\x06", 4) + std::string(18, '\0');

// Each run gets its own temporary work directory, cloud, bundle server, broker and engine. Members
// are built in declaration order and destroyed in reverse, so the runner, declared last, stops its
// tasks before everything they use is torn down.
class AdvisoryTest : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    if (GetParam() == Backend::Real) {
      auto real = test::real_engine();
      // The Real backend is skipped unless a real engine is configured.
      if (!real) GTEST_SKIP() << "no real engine (ORVELAN_TEST_ENGINE unset)";
      address = real->address;
      // Drops the last character of the registry string.
      registry_host = real->registry.substr(0, real->registry.size() - 1);
    } else {
      fake_engine.emplace();
      fake_engine->add_registry_user("testuser", "testpass");
      // The fake engine knows the user and the image that the advisory names, under the default
      // registry host.
      fake_engine->add_registry_image(registry_host + "/test/busy:1");
      address = fake_engine->address();
    }
    std::random_device rd;
    // A random id keeps runs from matching other containers on a shared real engine.
    program_id = fmt::format("ova-{:08x}{:08x}", rd(), rd());
    std::filesystem::create_directories(work.path() / "programs");
    cloud.write_config(work.path());
    // The process works in the directory where the cloud config was written, for the rest of the
    // test.
    cwd.emplace(work.path());
    cloud.set_programs({{program_id, "Advised", false}});
    bundles.route("GET", "/bundle.zip", [](const test::RecordedRequest&) {
      return test::Action::respond(200, kEmptyZip, {{"Content-Type", "application/zip"}});
    });
  }
  void TearDown() override {
    // An empty address means SetUp skipped or stopped early; only the real engine keeps a
    // container that must be removed.
    if (address.empty() || GetParam() != Backend::Real) return;
    test::run([](std::string a, std::string n) -> Task<void> {
      (void)co_await deploy::EngineClient(a).remove_container(n);
    }(address, program_id));
  }

  std::string advisory() const {
    // The object form of a manifest, with a null screen URL, which the labels below show as
    // "none".
    json::bj::object data{
        {"deviceName", "advised-device"},
        {"buildId", "build-7"},
        {"registry", json::bj::object{{"host", registry_host}, {"username", "testuser"}, {"password", "testpass"}}},
        {"program", json::bj::object{{"id", program_id},
                                     {"name", "Advised"},
                                     {"bundleUrl", bundles.url("/bundle.zip")},
                                     {"imageName", "test/busy:1"}}},
        {"accessibility", json::bj::object{{"isVisibleOnDeviceAppScreen", false}, {"deviceScreenAppUrl", nullptr}}}};
    return json::serialize(json::bj::object{{"type", "deploy:advise"}, {"data", std::move(data)}});
  }

  std::optional<test::FakeEngine> fake_engine;
  std::string address;
  std::string registry_host = "127.0.0.1:5055";
  std::string program_id;
  test::TempDir work;
  // Declared after work, so the directory exists when this member is built.
  test::ScopedEnv programs_env{"ORVELAN_PROGRAMS_DIR", (work.path() / "programs").string()};
  test::FakeCloud cloud;
  std::unique_ptr<test::FakeCloud::UseInProcess> use_cloud = cloud.use();
  std::optional<test::ScopedCwd> cwd;
  test::HttpTestServer bundles;
  test::FakeBroker broker{test::FakeBroker::Options{nullptr, "broker-token", "127.0.0.1", 2000ms}};
  // Info level, so debug records are not captured in this test.
  test::LogCapture logs{log::Level::Info};
  test::TaskRunner runner;
};

// Suffixes each test name with its backend.
std::string backend_name(const ::testing::TestParamInfo<Backend>& info) {
  return info.param == Backend::Fake ? "Fake" : "Real";
}

}  // namespace

TEST_P(AdvisoryTest, AnAdvisoryFromTheBrokerDeploysAndIsAcknowledgedOnceDone) {
  auto mode = make_connection_mode();
  // Online from the start, so the consumer link connects at once.
  mode->set(ConnectionMode::Online);
  auto fresh = make_program_logs_fresh();
  auto handlers = std::make_shared<MessageHandlers>();
  // Bound as start-up binds it, with a pause after the start longer than the broker's idle
  // time-out.
  handlers->deploy = [this](deploy::DeploymentManifest m, ProgramLogsFresh f) {
    // A new service for each advisory, with a 3000ms settle pause that outlasts the broker's idle
    // time-out.
    deploy::DeploymentService service(nullptr, deploy::DockerManager(deploy::EngineClient(address), 20ms), nullptr,
                                      deploy::ZipManager(), {.tasks = &runner.group(), .settle_pause = 3000ms});
    return service.deploy(std::move(m), std::move(f));
  };
  Authenticator auth = [this]() -> Task<std::optional<ApiSocketCreds>> {
    co_return ApiSocketCreds{test::FakeBroker::consumer_channel(), broker.token()};
  };
  Dispatcher dispatch = [handlers, fresh](std::string text) {
    return parse_and_switch_message(std::move(text), handlers, fresh);
  };
  ConsumerLinkOptions opts;
  opts.endpoint = broker.endpoint();
  opts.pause = 300ms;
  runner.spawn(run_consumer_link(mode, auth, dispatch, opts), "consumer link");
  ASSERT_TRUE(logs.wait_for_records("INFO: Websocket connection created successfully"));

  auto id = broker.publish(advisory());
  // A deployment against a real engine can be slow, hence the 60 second wait.
  ASSERT_TRUE(test::wait_until([&] { return broker.acked_ids().size() == 1; }, 60s)) << logs.text();
  EXPECT_EQ(broker.acked_ids()[0], id);
  // Acknowledged only after the build was reported.
  EXPECT_EQ(cloud.request_count(test::FakeCloud::kBuildCompleted), 1u) << logs.text();
  EXPECT_EQ(cloud.request_count(test::FakeCloud::kBuildFailed), 0u);
  EXPECT_EQ(cloud.request_count(test::FakeCloud::kAddBuildLog), 5u);
  // The deployment cleared the program-logs flag, and no supervisor runs here to set it back.
  EXPECT_FALSE(fresh->get());
  // One connection throughout: pinged while the deployment ran.
  EXPECT_EQ(broker.connections().size(), 1u);
  EXPECT_EQ(broker.open_consumers(), 1u);
  // The registry password never reaches the log.
  EXPECT_FALSE(logs.contains("testpass"));
  // The program runs, with the labels the device screen reads.
  auto running = runner.run(deploy::EngineClient(address).list_containers(false));
  ASSERT_TRUE(running.has_value());
  auto it = std::find_if(running->begin(), running->end(),
                         [&](const deploy::ContainerSummary& c) { return deploy::container_matches(c, program_id); });
  ASSERT_NE(it, running->end());
  // The device-screen labels: absent URL and icon are written as "none", and visibility as the
  // string "false".
  EXPECT_EQ(it->labels, (std::map<std::string, std::string>{{"ovl.app.isVisible", "false"},
                                                           {"ovl.app.appUrl", "none"},
                                                           {"ovl.app.appIcon", "none"},
                                                           {"ovl.app.appName", "Advised"}}));

  // A second advisory for the same program replaces it: one container of the program, a new one.
  const std::string first_container = it->id;
  auto second = broker.publish(advisory());
  ASSERT_TRUE(test::wait_until([&] { return broker.acked_ids().size() == 2; }, 60s)) << logs.text();
  EXPECT_EQ(broker.acked_ids()[1], second);
  EXPECT_EQ(cloud.request_count(test::FakeCloud::kBuildCompleted), 2u) << logs.text();
  EXPECT_EQ(cloud.request_count(test::FakeCloud::kBuildFailed), 0u);
  auto after = runner.run(deploy::EngineClient(address).list_containers(true));
  ASSERT_TRUE(after.has_value());
  std::vector<std::string> of_program;
  for (const auto& c : *after) {
    if (deploy::container_matches(c, program_id)) of_program.push_back(c.id);
  }
  ASSERT_EQ(of_program.size(), 1u);
  // One container of the program, and a different one, shows the second deployment replaced the
  // first.
  EXPECT_NE(of_program[0], first_container);
}

// The Real instance is skipped in SetUp unless ORVELAN_TEST_ENGINE is set.
INSTANTIATE_TEST_SUITE_P(Engines, AdvisoryTest, ::testing::Values(Backend::Fake, Backend::Real), backend_name);
