// Deployments against the real engine and its authenticated registry (ORVELAN_TEST_ENGINE=1): the
// image is pulled from the registry, the bundle from a loopback server, and the container runs
// with the device configuration; a second deployment of the program replaces it. Skipped when no
// real engine is configured.
#include <gtest/gtest.h>

#include <archive.h>
#include <archive_entry.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "channels/channel_api.hpp"
#include "channels/channel_manager.hpp"
#include "deploy/deployment_service.hpp"
#include "net/http_client.hpp"
#include "support/fake_channel_server.hpp"
#include "support/fake_cloud.hpp"
#include "support/http_test_server.hpp"
#include "support/log_capture.hpp"
#include "support/task_runner.hpp"
#include "support/test_util.hpp"

using namespace orvelan;
using namespace orvelan::deploy;
using namespace std::chrono_literals;

namespace {

// Builds in memory a zip holding one init.py file. The header must be written before the data, and
// the used count is final only after close, when the 64 KiB buffer is cut down to it.
std::string bundle_zip() {
  const std::string content = "print('deployed')\n";
  std::string out(1u << 16, '\0');
  std::size_t used = 0;
  archive* a = archive_write_new();
  archive_write_set_format_zip(a);
  archive_write_open_memory(a, out.data(), out.size(), &used);
  archive_entry* e = archive_entry_new();
  archive_entry_set_pathname(e, "init.py");
  archive_entry_set_filetype(e, AE_IFREG);
  archive_entry_set_perm(e, 0644);
  archive_entry_set_size(e, static_cast<la_int64_t>(content.size()));
  archive_write_header(a, e);
  archive_write_data(a, content.data(), content.size());
  archive_entry_free(e);
  archive_write_close(a);
  archive_write_free(a);
  out.resize(used);
  return out;
}

// Runs only against a real engine. Each test uses a fresh random program id, so containers from
// separate runs never share a name.
class DeployEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto found = test::real_engine();
    // A skip leaves real.address empty, and TearDown checks for that before touching the engine.
    if (!found) GTEST_SKIP() << "no real engine (ORVELAN_TEST_ENGINE unset)";
    real = *found;
    std::random_device rd;
    // Two random 32-bit values, each written as eight hex digits, give the id its 16 digits.
    program_id = fmt::format("ovd-{:08x}{:08x}", rd(), rd());
    std::filesystem::create_directories(programs_dir);
    cloud.write_config(work.path());
    // The working directory becomes the one where the fake cloud wrote its configuration.
    cwd.emplace(work.path());
    bundles.route("GET", "/bundle.zip", [](const test::RecordedRequest&) {
      return test::Action::respond(200, bundle_zip(), {{"Content-Type", "application/zip"}});
    });
    // The cloud lists the program and grants it a log channel on the fake channel server at "/"
    // plus the id; the test later waits for a message there.
    cloud.set_programs({{program_id, "Engine Demo", false}});
    cloud.set_channel_grants_json(json::serialize(json::bj::array{json::bj::object{
        {"url", channels.url("/" + program_id)},
        {"channelName", channels::program_log_channel_name(program_id)},
        {"channelType", json::bj::object{{"type", "program-log-channel"}, {"programId", program_id}}}}}));
  }
  void TearDown() override {
    if (real.address.empty()) return;
    test::run([](std::string a, std::string n) -> Task<void> {
      (void)co_await EngineClient(a).remove_container(n, RemoveOptions{.v = false, .force = true, .link = false});
    }(real.address, program_id));
  }

  DeploymentManifest manifest(std::string build_id) const {
    DeploymentManifest m;
    m.device_name = "engine-bench";
    m.build_id = std::move(build_id);
    // The registry as the cloud names it, without the trailing slash the pipeline adds.
    m.registry = {real.registry.substr(0, real.registry.size() - 1), "testuser", "testpass"};
    m.program = {program_id, "Engine Demo", bundles.url("/bundle.zip"), "test/busy:1"};
    // Visible, with no URL; the container's labels show the missing URL as "none".
    m.accessibility = {true, std::nullopt, "icon.svg"};
    return m;
  }

  void deploy(DeploymentManifest m) {
    channels::ChannelManagerOptions opts;
    opts.ws.tls = test::FakeChannelServer::client_tls();
    // One channel manager is created and reused by both deployments in a test, while a new service
    // is built for each call.
    if (!channel_manager) {
      channel_manager = channels::ChannelManager::create(channels::ChannelApiClient::create(AgentConfig::load()), opts);
    }
    DeploymentService service(nullptr, DockerManager(EngineClient(real.address), 20ms), channel_manager, ZipManager(),
                              {.tasks = &runner.group(), .settle_pause = 100ms});
    // Blocks until the deployment has finished, so the checks that follow see its final state.
    runner.run(service.deploy(std::move(m), program_logs_fresh));
  }

  // The engine's whole record of the program's container, or its status when it has none.
  std::variant<json::bj::value, int> inspect(const std::string& ref) {
    // Asks the engine's API directly, dropping the first seven characters of the address to leave
    // the socket path. It returns -1 when the request fails, -2 when the body does not parse, and
    // otherwise the status for any non-200 answer.
    return runner.run([](std::string address, std::string ref) -> Task<std::variant<json::bj::value, int>> {
      net::HttpRequest req;
      req.url = "http://localhost/v1.43/containers/" + encode_path_segment(ref) + "/json";
      req.unix_socket = address.substr(7);
      net::HttpClient http;
      auto res = co_await http.request(std::move(req));
      if (!res) co_return -1;
      if (res->status != 200) co_return res->status;
      auto v = json::parse(res->body);
      if (!v) co_return -2;
      co_return std::move(*v);
    }(real.address, ref));
  }

  std::vector<std::string> build_log_messages() const {
    std::vector<std::string> out;
    for (const auto& r : cloud.requests(test::FakeCloud::kAddBuildLog)) {
      auto v = json::parse(r.body);
      // Each build log becomes "type: message"; a body that does not parse is kept raw.
      out.push_back(v ? std::string(v->at("buildLogType").as_string()) + ": " + std::string(v->at("message").as_string())
                      : r.body);
    }
    return out;
  }

  test::RealEngine real;
  std::string program_id;
  test::TempDir work;
  // Members are built in declaration order, so work must come before programs_dir, and
  // programs_dir before programs_env. They are destroyed in reverse.
  std::filesystem::path programs_dir = work.path() / "programs";
  test::ScopedEnv programs_env{"ORVELAN_PROGRAMS_DIR", programs_dir.string()};
  test::FakeCloud cloud;
  std::unique_ptr<test::FakeCloud::UseInProcess> use_cloud = cloud.use();
  std::optional<test::ScopedCwd> cwd;
  test::HttpTestServer bundles;
  test::FakeChannelServer channels;
  test::LogCapture logs{log::Level::Info};
  ProgramLogsFresh program_logs_fresh = make_program_logs_fresh();
  test::TaskRunner runner;
  std::shared_ptr<channels::ChannelManager> channel_manager;
};

}  // namespace

TEST_F(DeployEngineTest, DeploysFromTheRegistryAndReplacesTheProgramOnTheNextDeployment) {
  deploy(manifest("build-1"));
  ASSERT_EQ(cloud.request_count(test::FakeCloud::kBuildFailed), 0u) << logs.text();
  ASSERT_EQ(cloud.request_count(test::FakeCloud::kBuildCompleted), 1u) << logs.text();

  auto first = inspect(program_id);
  ASSERT_TRUE(std::holds_alternative<json::bj::value>(first)) << std::get<int>(first);
  const auto& c = std::get<json::bj::value>(first);
  // The first container's id is kept to show that the second deployment replaced it.
  const std::string first_id(c.at("Id").as_string());
  EXPECT_EQ(c.at("Name").as_string(), "/" + program_id);
  EXPECT_EQ(c.at("State").at("Running").as_bool(), true);
  EXPECT_EQ(c.at("Config").at("Image").as_string(), real.registry + "test/busy:1");
  const auto& labels = c.at("Config").at("Labels").as_object();
  EXPECT_EQ(labels.at("ovl.app.isVisible").as_string(), "true");
  EXPECT_EQ(labels.at("ovl.app.appUrl").as_string(), "none");
  EXPECT_EQ(labels.at("ovl.app.appIcon").as_string(), "icon.svg");
  EXPECT_EQ(labels.at("ovl.app.appName").as_string(), "Engine Demo");
  const auto& host = c.at("HostConfig");
  // The program's directory is bind-mounted read-write at the container's app path.
  EXPECT_EQ(json::serialize(host.at("Binds")),
            json::serialize(json::bj::array{json::bj::string((programs_dir / program_id).string() + ":/usr/src/app:rw")}));
  EXPECT_EQ(host.at("NetworkMode").as_string(), "host");
  EXPECT_EQ(host.at("RestartPolicy").at("Name").as_string(), "always");
  EXPECT_EQ(host.at("RestartPolicy").at("MaximumRetryCount").to_number<int>(), 0);
  EXPECT_EQ(host.at("Privileged").as_bool(), true);
  // The image's own command runs: the program is not a real-time one.
  EXPECT_FALSE(logs.contains("Hard realtime enabled."));
  // The bundle was unpacked into the program's own directory.
  EXPECT_TRUE(std::filesystem::exists(programs_dir / program_id / "init.py"));

  EXPECT_EQ(build_log_messages(),
            (std::vector<std::string>{
                "info: [Agent] Received deployment request. Agent version is 1.0.19.",
                "info: [Agent] Pulling down image from Orvelan's servers. This may take some time depending on their size.",
                "info: [Agent] Stopping existing program, if required.",
                "info: [Agent] Starting container " + first_id + " on device.",
                "info: [Agent] Done.",
            }));
  // On a first deployment there is no earlier container to stop.
  EXPECT_TRUE(logs.contains(fmt::format("INFO: No container with name {} found.", program_id)));
  EXPECT_TRUE(channels.wait_for_messages("/" + program_id, 1));
  // The registry password must never appear in the agent's log.
  EXPECT_FALSE(logs.contains("testpass"));

  // The next build of the same program takes the old container's place.
  cloud.clear_requests();
  deploy(manifest("build-2"));
  ASSERT_EQ(cloud.request_count(test::FakeCloud::kBuildCompleted), 1u) << logs.text();
  EXPECT_EQ(cloud.request_count(test::FakeCloud::kBuildFailed), 0u);
  auto second = inspect(program_id);
  ASSERT_TRUE(std::holds_alternative<json::bj::value>(second));
  const std::string second_id(std::get<json::bj::value>(second).at("Id").as_string());
  EXPECT_NE(second_id, first_id);
  EXPECT_EQ(std::get<json::bj::value>(second).at("State").at("Running").as_bool(), true);
  auto old = inspect(first_id);
  ASSERT_TRUE(std::holds_alternative<int>(old));
  // The first container is gone by its id, not just renamed, so the engine answers 404.
  EXPECT_EQ(std::get<int>(old), 404);
  EXPECT_TRUE(logs.contains(fmt::format("INFO: Successfully removed container {}.", program_id)));
  auto sent = build_log_messages();
  ASSERT_EQ(sent.size(), 5u);
  // The same five messages are sent, with the fourth naming the new container.
  EXPECT_EQ(sent[3], "info: [Agent] Starting container " + second_id + " on device.");
}
