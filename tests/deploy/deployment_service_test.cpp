// The deployment pipeline against the fake cloud, the fake engine, a loopback bundle server and
// the fake channel server: the steps in their order with their records and build logs, the
// container's configuration, and every way a deployment can fail ending with a failed build.
#include <gtest/gtest.h>

#include <archive.h>
#include <archive_entry.h>

#include <filesystem>
#include <fstream>

#include "channels/channel_api.hpp"
#include "core/base64.hpp"
#include "channels/channel_manager.hpp"
#include "deploy/deployment_service.hpp"
#include "support/fake_channel_server.hpp"
#include "support/fake_cloud.hpp"
#include "support/fake_engine.hpp"
#include "support/http_test_server.hpp"
#include "support/log_capture.hpp"
#include "support/task_runner.hpp"
#include "support/test_util.hpp"

using namespace orvelan;
using namespace orvelan::deploy;
using namespace std::chrono_literals;

namespace {

// The fake engine registers its one image as this host, a slash and kImage, so a pull only finds
// it when the manifest's host and image name are joined that way.
constexpr const char* kRegistryHost = "127.0.0.1:5055";
constexpr const char* kImage = "test/busy:1";

// A ZIP archive holding `files` (name, content), as the cloud serves a program's bundle.
std::string make_zip(const std::vector<std::pair<std::string, std::string>>& files) {
  // The archive is written into a preallocated 1 MiB string, and libarchive reports the bytes it
  // wrote through `used`. The resize after closing trims the unused tail, so all entries together
  // must fit in that buffer.
  std::string out(1u << 20, '\0');
  std::size_t used = 0;
  archive* a = archive_write_new();
  archive_write_set_format_zip(a);
  archive_write_open_memory(a, out.data(), out.size(), &used);
  for (const auto& [name, content] : files) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, name.c_str());
    // Each entry is a regular file with mode 0644. The size is declared before the header, and
    // libarchive accepts no more data for the entry than that size.
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_perm(e, 0644);
    archive_entry_set_size(e, static_cast<la_int64_t>(content.size()));
    archive_write_header(a, e);
    archive_write_data(a, content.data(), content.size());
    archive_entry_free(e);
  }
  // Closing writes the ZIP's central directory, so `used` holds the full archive length only after
  // this call, which is why the resize comes after it.
  archive_write_close(a);
  archive_write_free(a);
  out.resize(used);
  return out;
}

// Reads the whole file as raw bytes. A missing file gives an empty string, which the assertions
// then compare like any other content.
std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Whether `wanted` occur among the records in this order (other records between them).
bool in_order(const std::vector<std::string>& records, const std::vector<std::string>& wanted) {
  // `i` counts the wanted entries matched so far, and each record can advance it at most once. For
  // example, records {a, x, b} contain wanted {a, b}, which returns true. Wanted {b, a} matches
  // only b, so `i` ends at 1 and the result is false.
  std::size_t i = 0;
  for (const auto& r : records) {
    if (i < wanted.size() && r == wanted[i]) ++i;
  }
  return i == wanted.size();
}

// One deployment's surroundings: the agent's working directory with its configuration, the fake
// cloud, the fake engine with an authenticated registry image, a bundle server, the program
// channels over the cloud's grants, and a runner for the tasks a deployment leaves behind.
class DeploymentServiceTest : public ::testing::Test {
 public:
  // The programs directory must exist before the config is written into the same working
  // directory. The engine knows exactly one registry user and one image, and each GET of the
  // bundle route returns a fresh one-file ZIP.
  DeploymentServiceTest() {
    std::filesystem::create_directories(programs_dir);
    cloud.write_config(work.path(), "device_name: bench\n");
    engine.add_registry_user("testuser", "testpass");
    engine.add_registry_image(std::string(kRegistryHost) + "/" + kImage);
    bundles.route("GET", "/bundle.zip", [](const test::RecordedRequest&) {
      return test::Action::respond(200, make_zip({{"app/main.py", "print('hello')\n"}}),
                                   {{"Content-Type", "application/zip"}});
    });
  }

  // A manifest that succeeds in this setup. The registry credentials match the engine's user, the
  // bundle URL points at the route set up in the constructor, and the program is visible with a
  // URL and no icon.
  DeploymentManifest manifest() const {
    DeploymentManifest m;
    m.device_name = "workbench-7";
    m.build_id = "build-42";
    m.registry = {kRegistryHost, "testuser", "testpass"};
    m.program = {"p1", "Line Monitor", bundles.url("/bundle.zip"), kImage};
    m.accessibility = {true, "http://localhost:8080", std::nullopt};
    return m;
  }

  // The cloud grants the program a log channel on the fake channel server.
  void grant_log_channel(const std::string& program_id) {
    // A grant list with a single entry. Its URL path is "/" plus the program id, which is the path
    // the tests later read messages from on the channel server.
    cloud.set_channel_grants_json(json::serialize(json::bj::array{json::bj::object{
        {"url", channels.url("/" + program_id, "token=chan-tok")},
        {"channelName", channels::program_log_channel_name(program_id)},
        {"channelType", json::bj::object{{"type", "program-log-channel"}, {"programId", program_id}}}}}));
  }

  // Each call builds a new channel manager from the agent configuration in the working directory.
  // The DeploymentService gets a 20 ms removal pause and a 50 ms settle pause so tests stay quick.
  // The deployment runs to completion on the runner, and any task it leaves behind goes to the
  // runner's group.
  void run_deployment(DeploymentManifest m, ProgramLogsFresh fresh) {
    channels::ChannelManagerOptions opts;
    opts.ws.tls = test::FakeChannelServer::client_tls();
    // The manager is kept in the fixture rather than in a local, so it outlives this call. Because
    // it is declared after the runner, it is destroyed before the runner.
    channel_manager = channels::ChannelManager::create(channels::ChannelApiClient::create(AgentConfig::load()), opts);
    DeploymentService service(nullptr, DockerManager(EngineClient(engine.address()), 20ms), channel_manager,
                              ZipManager(), {.tasks = &runner.group(), .settle_pause = 50ms});
    // The manifest is moved into deploy. The test keeps its own copy of the freshness flag handle
    // so it can read the flag afterwards.
    runner.run(service.deploy(std::move(m), std::move(fresh)));
  }

  // Engine requests as "METHOD path", listings left out.
  std::vector<std::string> engine_calls() const {
    std::vector<std::string> out;
    for (const auto& r : engine.requests()) {
      // Container listings are dropped, so the order checks compare only the pull, removal,
      // creation and start calls.
      if (r.path.ends_with("/containers/json")) continue;
      out.push_back(r.method + " " + r.path);
    }
    return out;
  }

  // "info: [Agent] …" for each build log line, in arrival order.
  std::vector<std::string> build_logs() const {
    std::vector<std::string> out;
    for (const auto& r : cloud.requests(test::FakeCloud::kAddBuildLog)) {
      auto v = json::parse(r.body);
      // A body that is not a JSON object is kept as "unreadable: …". The comparison then fails and
      // shows that body, instead of throwing from at().
      if (!v || !v->is_object()) {
        out.push_back("unreadable: " + r.body);
        continue;
      }
      out.push_back(std::string(v->at("buildLogType").as_string()) + ": " + std::string(v->at("message").as_string()));
    }
    return out;
  }
  // "failed <build id>" / "completed <build id>" for each outcome reported, in arrival order.
  std::vector<std::string> outcomes() const {
    std::vector<std::string> out;
    for (const auto& r : cloud.requests()) {
      const bool failed = r.path == test::FakeCloud::kBuildFailed;
      // Only completion and failure reports are kept. A report whose body cannot be parsed as a
      // JSON object appears with its raw body after the prefix.
      if (!failed && r.path != test::FakeCloud::kBuildCompleted) continue;
      auto v = json::parse(r.body);
      out.push_back(std::string(failed ? "failed " : "completed ") +
                    (v && v->is_object() ? std::string(v->at("buildId").as_string()) : r.body));
    }
    return out;
  }

  // Fields are built in declaration order. The temp directory comes first so that programs_dir,
  // the environment variable and the working directory can point into it. Destruction runs in
  // reverse, so the environment and working directory are restored before the directory is
  // removed.
  test::TempDir work;
  std::filesystem::path programs_dir = work.path() / "programs";
  test::ScopedEnv programs_env{"ORVELAN_PROGRAMS_DIR", programs_dir.string()};
  test::FakeCloud cloud;
  // The handle from cloud.use() lives as long as the fixture, so the fake cloud stays in use for
  // every call a test makes.
  std::unique_ptr<test::FakeCloud::UseInProcess> use_cloud = cloud.use();
  test::ScopedCwd cwd{work.path()};
  test::FakeEngine engine;
  test::HttpTestServer bundles;
  test::FakeChannelServer channels;
  // Records are captured from Info level up, which is the level of most of the record assertions
  // below.
  test::LogCapture logs{log::Level::Info};
  test::TaskRunner runner;
  // Before the runner goes: its channels close on the runner's pool.
  std::shared_ptr<channels::ChannelManager> channel_manager;
};

// Returns the body of the last container creation request, or an empty string when none was made.
// Parsing that empty string then fails the caller's has_value check.
std::string creation_body(test::FakeEngine& engine) {
  auto creates = engine.requests_matching("POST", "/containers/create");
  return creates.empty() ? "" : creates.back().body;
}

}  // namespace

TEST_F(DeploymentServiceTest, DeploysInOrderAndReportsEveryStep) {
  // Two containers: one named after the program, which must be replaced, and an unrelated one,
  // which must survive.
  engine.add_container({.names = {"/p1"}, .state = "running"});
  engine.add_container({.names = {"/other"}, .state = "running"});
  cloud.set_programs({{"p1", "Line Monitor", false}});
  grant_log_channel("p1");
  // The flag must read false after the deployment, because removing and starting the program's
  // container both clear it.
  auto fresh = make_program_logs_fresh();

  run_deployment(manifest(), fresh);

  // Build logs in order, then the completion.
  const std::string created_id = engine.container("p1").id;
  ASSERT_FALSE(created_id.empty());
  EXPECT_EQ(build_logs(), (std::vector<std::string>{
                              "info: [Agent] Received deployment request. Agent version is 1.0.19.",
                              "info: [Agent] Pulling down image from Orvelan's servers. This may take some time "
                              "depending on their size.",
                              "info: [Agent] Stopping existing program, if required.",
                              "info: [Agent] Starting container " + created_id + " on device.",
                              "info: [Agent] Done.",
                          }));
  EXPECT_EQ(outcomes(), (std::vector<std::string>{"completed build-42"}));

  // The local records, in order.
  EXPECT_TRUE(in_order(logs.records(), {
      "INFO: Accessibility set: true",
      "INFO: Fetching new program channels.",
      "INFO: Starting to process deployment manifest",
      "INFO: About to process bundle file for program p1",
      "INFO: Attempting to pull image: test/busy:1",
      "INFO: Attempting to remove container p1.",
      "INFO: Setting bind path to " + (programs_dir / "p1").string() + ":/usr/src/app:rw",
      "INFO: Container started successfully.",
      "INFO: Informed cloud of build deployment completion.",
  })) << logs.text();
  // The device program list marks p1 as not real-time, so the scheduler record must not appear.
  // The registry password must not appear in any record either.
  EXPECT_FALSE(logs.contains("Hard realtime enabled."));
  EXPECT_FALSE(logs.contains("testpass"));

  // The engine: pulled, old container removed, new one created and started by name.
  auto calls = engine_calls();
  // Gives the index of the first occurrence of a call in the filtered call list.
  auto at = [&](std::string_view call) { return std::find(calls.begin(), calls.end(), call) - calls.begin(); };
  EXPECT_LT(at("POST /v1.43/images/create"), at("DELETE /v1.43/containers/p1"));
  EXPECT_LT(at("DELETE /v1.43/containers/p1"), at("POST /v1.43/containers/create"));
  EXPECT_LT(at("POST /v1.43/containers/create"), at("POST /v1.43/containers/p1/start"));
  // Starting the new container must be the final engine call of the deployment.
  EXPECT_EQ(at("POST /v1.43/containers/p1/start"), static_cast<std::ptrdiff_t>(calls.size()) - 1);
  EXPECT_EQ(engine.container("p1").state, "running");
  EXPECT_TRUE(engine.container("other").exists);
  auto create = engine.requests_matching("POST", "/containers/create");
  ASSERT_EQ(create.size(), 1u);
  EXPECT_EQ(create[0].query.at("name"), "p1");
  // The creation body must equal container_config for this manifest with real-time off, the same
  // function the next test checks case by case.
  EXPECT_EQ(json::parse(create[0].body).value(), json::bj::value(container_config(manifest(), false)));

  // The bundle, the device name, the freshness flag.
  EXPECT_EQ(read_file(programs_dir / "p1" / "app" / "main.py"), "print('hello')\n");
  // The device name from the manifest is written into the agent's configuration file.
  EXPECT_NE(read_file(work.path() / "config" / "default.yml").find("workbench-7"), std::string::npos);
  EXPECT_FALSE(fresh->get());

  // The marker went to the program's channel as a line of its log.
  ASSERT_TRUE(channels.wait_for_messages("/p1", 1));
  auto frame = json::parse(channels.messages("/p1")[0].text);
  ASSERT_TRUE(frame && frame->is_object());
  auto payload = json::parse(base64::decode(std::string(frame->at("payload").as_string())).value_or(""));
  ASSERT_TRUE(payload && payload->is_object());
  EXPECT_EQ(payload->at("body").as_string(), "########### Deployment ID build-42 Deployed #############");
  EXPECT_TRUE(payload->as_object().contains("createdAt"));
}

TEST_F(DeploymentServiceTest, ContainerConfigurationFollowsTheManifest) {
  struct Case {
    bool visible;
    std::optional<std::string> url;
    std::optional<std::string> icon;
    bool realtime;
    std::string host;
    std::string expected;
  };
  // The host configuration is the same in every case: a read-write bind of the program's directory
  // to /usr/src/app, host networking, restart always and privileged mode.
  const std::string host_config =
      R"("HostConfig":{"Binds":[")" + (programs_dir / "p1").string() +
      R"(:/usr/src/app:rw"],"NetworkMode":"host","RestartPolicy":{"Name":"always","MaximumRetryCount":0},)"
      R"("Privileged":true}})";
  // Worked cases. "reg.example/" and "reg.example" both give one slash before the image, and an
  // empty host gives the bare image name. An absent URL or icon becomes "none", while an empty one
  // stays "". Real-time adds a Cmd ahead of HostConfig.
  const std::vector<Case> cases = {
      {true, "http://localhost:8080", "icon.png", false, "reg.example/",
       R"({"Image":"reg.example/test/busy:1","Labels":{"ovl.app.isVisible":"true","ovl.app.appUrl":"http://localhost:8080",)"
       R"("ovl.app.appIcon":"icon.png","ovl.app.appName":"Line Monitor"},)" + host_config},
      {false, std::nullopt, std::nullopt, false, "reg.example",
       R"({"Image":"reg.example/test/busy:1","Labels":{"ovl.app.isVisible":"false","ovl.app.appUrl":"none",)"
       R"("ovl.app.appIcon":"none","ovl.app.appName":"Line Monitor"},)" + host_config},
      // An empty text is a value of its own, not an absent one.
      {true, "", "", false, "",
       R"({"Image":"test/busy:1","Labels":{"ovl.app.isVisible":"true","ovl.app.appUrl":"",)"
       R"("ovl.app.appIcon":"","ovl.app.appName":"Line Monitor"},)" + host_config},
      {true, std::nullopt, "icon.png", true, "reg.example",
       R"({"Image":"reg.example/test/busy:1","Labels":{"ovl.app.isVisible":"true","ovl.app.appUrl":"none",)"
       R"("ovl.app.appIcon":"icon.png","ovl.app.appName":"Line Monitor"},)"
       R"("Cmd":["chrt","-r","99","python","-u","./init.py"],)" + host_config},
  };
  for (const auto& c : cases) {
    DeploymentManifest m = manifest();
    m.registry.host = c.host;
    m.accessibility = {c.visible, c.url, c.icon};
    // The comparison is on serialized text, so key order matters as well as the values.
    EXPECT_EQ(json::serialize(container_config(m, c.realtime)), c.expected);
  }

  // The device program list decides the real-time flag: the last entry with the id wins.
  cloud::GetDeviceProgramsResponse programs{{{"p1", "a", true}, {"p2", "b", false}, {"p1", "a", false}}};
  EXPECT_FALSE(hard_realtime_flag(programs, "p1"));
  programs.programs.push_back({"p1", "a", true});
  EXPECT_TRUE(hard_realtime_flag(programs, "p1"));
  EXPECT_FALSE(hard_realtime_flag(programs, "p3"));
}

TEST_F(DeploymentServiceTest, ARealTimeProgramRunsItsInitUnderTheRealTimeScheduler) {
  // p1 is real-time in the device list, and the extra program p9 must not affect the flag.
  cloud.set_programs({{"p1", "Line Monitor", true}, {"p9", "x", false}});
  run_deployment(manifest(), make_program_logs_fresh());
  auto body = json::parse(creation_body(engine));
  ASSERT_TRUE(body.has_value());
  EXPECT_EQ(json::serialize(body->at("Cmd")), R"(["chrt","-r","99","python","-u","./init.py"])");
  EXPECT_TRUE(logs.contains("INFO: Hard realtime enabled."));
  EXPECT_EQ(outcomes(), (std::vector<std::string>{"completed build-42"}));
}

TEST(DeploymentMarker, TimeWithOnlyTheFractionItHas) {
  using namespace std::chrono;
  // A time point with no sub-second part, so the marker shows no fraction at all.
  const sys_seconds at = sys_days{2026y / 1 / 2} + 3h + 4min + 5s;
  EXPECT_EQ(deployment_marker("b-1", at), "2026-01-02T03:04:05+00:00 ########### Deployment ID b-1 Deployed #############");
  // Adding 120ms makes the time point millisecond-typed, which gives three fraction digits. Adding
  // 1us makes it microsecond-typed, which gives six. The prefix lengths 29 and 32 end right after
  // "+00:00".
  EXPECT_EQ(deployment_marker("b-1", at + 120ms).substr(0, 29), "2026-01-02T03:04:05.120+00:00");
  EXPECT_EQ(deployment_marker("b-1", at + 1us).substr(0, 32), "2026-01-02T03:04:05.000001+00:00");
}

// Every deployment that cannot finish ends with an error build log, which marks the build failed:
// none stays in progress.
struct FailureCase {
  std::string name;
  // Runs before the deployment and breaks one step, either through the fixture's fakes or through
  // the manifest.
  std::function<void(DeploymentServiceTest&, DeploymentManifest&)> arrange;
  std::vector<std::string> build_logs;  // "" stands for the line naming the new container
  // Text that must appear somewhere in the captured local records.
  std::string record;
  // Whether the engine received a DELETE for the program's container, meaning the failure came
  // after the removal step.
  bool old_container_removed;
};

// gtest prints the case name instead of raw struct bytes when a parameterized case fails.
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class DeploymentFailureTest : public DeploymentServiceTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(DeploymentFailureTest, EndsWithAFailedBuild) {
  const FailureCase& c = GetParam();
  // A running p1 and an old file in its bundle directory. Cases that fail before removal must
  // leave both untouched.
  engine.add_container({.names = {"/p1"}, .state = "running"});
  cloud.set_programs({{"p1", "Line Monitor", false}});
  std::filesystem::create_directories(programs_dir / "p1");
  std::ofstream(programs_dir / "p1" / "old.py") << "print('old')\n";
  auto m = manifest();
  c.arrange(*this, m);
  run_deployment(m, make_program_logs_fresh());
  auto sent = build_logs();
  std::vector<std::string> expected = c.build_logs;
  // The id of a created container is known only after the run. An empty expected line therefore
  // takes the sent line at the same index, but only when that line is a "Starting container" line.
  // Otherwise the empty string stays and the comparison fails.
  for (std::size_t i = 0; i < expected.size(); ++i) {
    if (expected[i].empty() && i < sent.size() && sent[i].starts_with("info: [Agent] Starting container ")) {
      expected[i] = sent[i];
    }
  }
  EXPECT_EQ(sent, expected);
  EXPECT_EQ(outcomes(), (std::vector<std::string>{"failed build-42"}));
  EXPECT_TRUE(logs.contains(c.record)) << logs.text();
  // A DELETE must have been sent exactly when the case says the old container was removed.
  EXPECT_EQ(!engine.requests_matching("DELETE", "/containers/p1").empty(), c.old_container_removed);
  if (!c.old_container_removed) {
    // The running program is left as it was.
    EXPECT_TRUE(engine.requests_matching("POST", "/containers/create").empty());
    EXPECT_EQ(engine.container("p1").state, "running");
    // Nor is its code touched: a new bundle takes its place only together with the new image.
    EXPECT_TRUE(std::filesystem::exists(programs_dir / "p1" / "old.py"));
    EXPECT_FALSE(std::filesystem::exists(programs_dir / "p1" / "app"));
  }
  // No case may reach a successful start, and no failure record may leak the registry password.
  EXPECT_FALSE(logs.contains("Container started successfully."));
  EXPECT_FALSE(logs.contains("testpass"));
}

namespace {
// Shared build log lines, in the order a deployment sends them. Each case's expected list is the
// prefix it reaches, followed by its error line.
const std::string kReceived = "info: [Agent] Received deployment request. Agent version is 1.0.19.";
const std::string kPulling =
    "info: [Agent] Pulling down image from Orvelan's servers. This may take some time depending on their size.";
const std::string kStopping = "info: [Agent] Stopping existing program, if required.";

// Builds an engine script that answers 500 with a message for requests with the given method whose
// path ends with path_end. Returning nullopt leaves every other request to the fake's normal
// handling.
std::function<std::optional<test::ScriptedAnswer>(const test::EngineRequest&)> refuse(std::string method,
                                                                                      std::string path_end) {
  return [method, path_end](const test::EngineRequest& r) -> std::optional<test::ScriptedAnswer> {
    if (r.method == method && r.path.ends_with(path_end)) {
      return test::ScriptedAnswer{500, R"({"message":"engine says no"})"};
    }
    return std::nullopt;
  };
}

// gtest builds test names from this, so each case name must be unique and made only of letters,
// digits and underscores.
std::string case_name(const ::testing::TestParamInfo<FailureCase>& info) { return info.param.name; }
}  // namespace

INSTANTIATE_TEST_SUITE_P(
    Steps, DeploymentFailureTest,
    ::testing::Values(
        FailureCase{"DevicePrograms",
                    [](DeploymentServiceTest& t, DeploymentManifest&) {
                      // Every device programs request fails. This failure comes before the
                      // "Received deployment request" line, so the error is the only build log
                      // line.
                      t.cloud.always_status(test::FakeCloud::kPrograms, 500);
                    },
                    {"error: [Agent] Deployment failed. Could not get device programs."},
                    "ERROR: Could not get device programs.",
                    false},
        FailureCase{"ImagePull",
                    [](DeploymentServiceTest&, DeploymentManifest& m) { m.program.image_name = "test/missing:1"; },
                    {kReceived, kPulling, "error: [Agent] Deployment failed. Could not perform image pull step successfully."},
                    "ERROR: Failed to pull image: test/missing:1. Server responded with status code 404: ",
                    false},
        FailureCase{"Bundle",
                    [](DeploymentServiceTest&, DeploymentManifest& m) { m.program.bundle_url += ".gone"; },
                    {kReceived, kPulling, "error: [Agent] Deployment failed. Could not perform un-bundle step successfully."},
                    "ERROR: Failed to download ZIP: ",
                    false},
        // Both failing: only the bundle is reported.
        FailureCase{"BundleAndImage",
                    [](DeploymentServiceTest&, DeploymentManifest& m) {
                      // With both the bundle and the image broken, only the bundle failure is
                      // reported, with the same lines as the Bundle case.
                      m.program.bundle_url += ".gone";
                      m.program.image_name = "test/missing:1";
                    },
                    {kReceived, kPulling, "error: [Agent] Deployment failed. Could not perform un-bundle step successfully."},
                    "ERROR: Failed to download ZIP: ",
                    false},
        // The id names the bundle directory and the bind: one that is not a plain name never
        // reaches the engine's creation.
        FailureCase{"ProgramIdNotAPlainName",
                    [](DeploymentServiceTest&, DeploymentManifest& m) { m.program.id = "../p1"; },
                    {kReceived, kPulling, "error: [Agent] Deployment failed. Could not perform un-bundle step successfully."},
                    "INFO: About to process bundle file for program ../p1",
                    false},
        FailureCase{"Create",
                    [](DeploymentServiceTest& t, DeploymentManifest&) {
                      // Creation fails after the old container has been removed, so the DELETE is
                      // expected but no new container runs.
                      t.engine.set_script(refuse("POST", "/containers/create"));
                    },
                    {kReceived, kPulling, kStopping, "error: [Agent] Deployment failed. Could not create container."},
                    "ERROR: Failed to create container: Server responded with status code 500: engine says no",
                    true},
        FailureCase{"Start",
                    [](DeploymentServiceTest& t, DeploymentManifest&) {
                      // The start fails after creation, so the build logs include the "Starting
                      // container" line, matched here by the empty placeholder.
                      t.engine.set_script(refuse("POST", "/containers/p1/start"));
                    },
                    {kReceived, kPulling, kStopping, "", "error: [Agent] Deployment failed. Could not start container."},
                    "ERROR: Failed to start container: Server responded with status code 500: engine says no",
                    true}),
    case_name);

// The program's channel is only needed for its output: a grant list that cannot be fetched is
// logged and the deployment goes on.
TEST_F(DeploymentServiceTest, AChannelRefreshFailureDoesNotStopTheDeployment) {
  // Every channel grant request is answered 503. The error is recorded once, the build still
  // completes, and the new container is left running.
  cloud.always_status(test::FakeCloud::kChannels, 503);
  run_deployment(manifest(), make_program_logs_fresh());
  EXPECT_EQ(logs.count_records("ERROR: Unable to update managed channels"), 1u);
  EXPECT_EQ(outcomes(), (std::vector<std::string>{"completed build-42"}));
  EXPECT_EQ(engine.container("p1").state, "running");
}
