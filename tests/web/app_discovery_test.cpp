// App discovery: label parsing, the app list answer, the device name as the configuration file
// holds it, and the listing of running containers against the fake engine always and against the
// real engine and registry when ORVELAN_TEST_ENGINE=1.
#include <gtest/gtest.h>

#include <random>

#include "core/config.hpp"
#include "core/json.hpp"
#include "support/fake_engine.hpp"
#include "support/log_capture.hpp"
#include "support/test_util.hpp"
#include "web/app_discovery.hpp"

using namespace orvelan;
using namespace orvelan::web;
using namespace std::chrono_literals;
using Labels = std::map<std::string, std::string>;

namespace {

// Both `ovl.app.appUrl` and `ovl.app.isVisible` must be present under exactly these keys; a
// missing name becomes "Unnamed" and a missing icon "none", empty values count as present and are
// kept as given, and other labels are ignored.
TEST(ParseAppLabels, RequiresUrlAndVisibilityAndDefaultsTheRest) {
  struct Case {
    Labels labels;
    std::optional<AppInfo> want;
  };
  const std::vector<Case> cases = {
      {{}, std::nullopt},
      {{{"ovl.app.isVisible", "true"}}, std::nullopt},
      {{{"ovl.app.appUrl", "http://x"}}, std::nullopt},
      {{{"ovl.app.appurl", "http://x"}, {"ovl.app.isVisible", "true"}}, std::nullopt},  // keys are exact
      {{{"ovl.app.appUrl", "http://x"}, {"ovl.app.isVisible", "false"}},
       AppInfo{.name = "Unnamed", .app_url = "http://x", .is_visible = false, .app_icon = "none"}},
      {{{"ovl.app.appUrl", "none"}, {"ovl.app.isVisible", "true"}, {"ovl.app.appName", "Kiosk"},
        {"ovl.app.appIcon", "iVBORw0KGgo="}, {"other", "x"}},
       AppInfo{.name = "Kiosk", .app_url = "none", .is_visible = true, .app_icon = "iVBORw0KGgo="}},
      {{{"ovl.app.appUrl", ""}, {"ovl.app.isVisible", ""}, {"ovl.app.appName", ""}},
       AppInfo{.name = "", .app_url = "", .is_visible = false, .app_icon = "none"}},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(parse_app_labels(cases[i].labels), cases[i].want);
  }
  // Only the four characters "true" make an app visible.
  for (const char* v : {"True", "TRUE", "1", "yes", " true", "true "}) {
    auto app = parse_app_labels({{"ovl.app.appUrl", "u"}, {"ovl.app.isVisible", v}});
    ASSERT_TRUE(app);
    EXPECT_FALSE(app->is_visible) << v;
  }
}

TEST(WriteAppList, MembersInAlphabeticalOrderAndTextEscaped) {
  // An empty list still gives both members of the inner object.
  EXPECT_EQ(write_app_list("Orvelan", {}), R"({"apps":{"deviceName":"Orvelan","list":[]}})");
  // Members come out in alphabetical key order, and quotes and backslashes in text are escaped,
  // while URL text such as "newtab=1;" passes through unchanged.
  EXPECT_EQ(write_app_list("Line \"4\"", {{.name = "A\\B", .app_url = "newtab=1;http://x", .is_visible = true,
                                           .app_icon = "none"}}),
            R"({"apps":{"deviceName":"Line \"4\"","list":[{"appIcon":"none","appUrl":"newtab=1;http://x","isVisible":true,"name":"A\\B"}]}})");
}

// `get` fails when the file is missing or malformed, holds no name when the file lacks
// `device_name` or sets it to YAML null, and reads the file again on every call.
TEST(DeviceNameSource, FollowsTheFileAndReportsAnUnreadableOne) {
  test::TempDir dir;
  const std::string path = (dir / "default.yml").string();
  DeviceNameSource source(path);
  auto get = [&] { return test::run(source.get()); };

  EXPECT_FALSE(get().has_value());  // no file
  dir.write("default.yml", "agent_id: a\nagent_secret: s\n");
  auto none = get();
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, std::nullopt);

  // The deployment pipeline's rewrite is seen by the next read.
  AgentConfig::load_from(path).set_device_name("Line 4 Press");
  auto named = get();
  ASSERT_TRUE(named);
  EXPECT_EQ(*named, "Line 4 Press");
  EXPECT_EQ(get().value(), "Line 4 Press");

  dir.write("default.yml", "agent_id: a\ndevice_name: [unterminated\n");
  auto broken = get();
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error(), "OVL-E10007 - The configuration YAML file is malformed or missing.");
  dir.write("default.yml", "device_name: 42\n");
  // A numeric scalar is taken as its text.
  EXPECT_EQ(get().value(), "42");
  dir.write("default.yml", "device_name: ~\n");
  EXPECT_EQ(get().value(), std::nullopt);
}

// ---- the listing, against the fake and the real engine ----

enum class Backend { Fake, Real };

// Two random 32-bit values as 8 hex digits each make container names that do not collide with
// other runs sharing the real engine.
std::string unique_name() {
  std::random_device rd;
  return fmt::format("ovw-{:08x}{:08x}", rd(), rd());
}

// Each test runs once against the fake engine and once against a real one, which is skipped when
// none is configured.
class AppListing : public ::testing::TestWithParam<Backend> {
 public:
  // A container is named prefix plus suffix; `running = false` creates it without starting it.
  struct Wanted {
    std::string suffix;
    Labels labels;
    bool running = true;
  };
  // Running apps and non-apps, and a stopped container with every label.
  std::vector<Wanted> wanted = {
      {"only-required", {{"ovl.app.appUrl", "http://10.0.0.5:3000"}, {"ovl.app.isVisible", "false"}}},
      {"no-url", {{"ovl.app.isVisible", "true"}, {"ovl.app.appName", "Lost"}}},
      {"plain", {}},
      {"url-none",
       {{"ovl.app.appUrl", "none"}, {"ovl.app.isVisible", "true"}, {"ovl.app.appName", "Kiosk"},
        {"ovl.app.appIcon", "iVBORw0KGgo="}}},
      {"stopped",
       {{"ovl.app.appUrl", "http://stopped"}, {"ovl.app.isVisible", "true"}, {"ovl.app.appName", "Gone"}},
       false},
  };

  void SetUp() override {
    prefix = unique_name() + "-";
    // The real engine is shared with tests running at the same time: each labelled container also
    // carries this test's own mark, so that its skip record is told apart from theirs.
    for (auto& w : wanted) {
      // Containers without labels get no mark, so "plain" still has no labels at all and hits the
      // no-labels skip.
      if (!w.labels.empty()) w.labels["orvelan.test.run"] = prefix;
    }
    dir.write("default.yml", "agent_id: a\nagent_secret: s\ndevice_name: Line 4 Press\n");
    if (GetParam() == Backend::Real) {
      auto real = test::real_engine();
      // Skipping here leaves `address` empty, which TearDown takes as nothing to remove.
      if (!real) GTEST_SKIP() << "no real engine (ORVELAN_TEST_ENGINE unset)";
      address = real->address;
      test::run(create_real(*real));
    } else {
      fake.emplace();
      address = fake->address();
      for (const auto& w : wanted) {
        // The leading slash matches the form in which the engine reports container names.
        fake->add_container({.names = {"/" + prefix + w.suffix},
                             .state = w.running ? "running" : "exited",
                             .labels = w.labels});
      }
    }
  }
  // Only real-engine containers that were created are removed, forcibly, and removal failures are
  // ignored.
  void TearDown() override {
    if (GetParam() != Backend::Real || address.empty()) return;
    test::run([](std::string a, std::vector<std::string> names) -> Task<void> {
      for (const auto& n : names) {
        (void)co_await deploy::EngineClient(a).remove_container(n, deploy::RemoveOptions{.v = false, .force = true});
      }
    }(address, created));
  }

  Task<void> create_real(test::RealEngine real) {
    deploy::EngineClient engine(real.address);
    const std::string image = real.registry + "test/busy:1";
    // Named first: GCC 12 destroys a braced temporary passed to a coroutine in a co_await twice.
    deploy::RegistryAuth auth{"testuser", "testpass", real.registry.substr(0, real.registry.size() - 1)};
    auto pulled = co_await engine.create_image(image, auth);
    if (!pulled) throw std::runtime_error(pulled.error().debug());
    for (const auto& w : wanted) {
      json::bj::object labels;
      for (const auto& [k, v] : w.labels) labels[k] = v;
      // The shell exits on TERM and waits on a background sleep, so a running container stops
      // promptly when removed.
      json::bj::object config{{"Image", image},
                              {"Cmd", json::bj::array{"/bin/sh", "-c", "trap 'exit 0' TERM; sleep 600 & wait"}},
                              {"Labels", std::move(labels)}};
      const std::string name = prefix + w.suffix;
      auto made = co_await engine.create_container(name, config);
      if (!made) throw std::runtime_error(made.error().debug());
      // A name is recorded as soon as the container exists, so TearDown removes it even if
      // starting it then fails.
      created.push_back(name);
      if (w.running) {
        auto started = co_await engine.start_container(name);
        if (!started) throw std::runtime_error(started.error().debug());
      }
    }
  }

  // Each call builds a fresh discovery object, so skip records logged by one object are not shared
  // with another.
  AppDiscovery discovery() const {
    return AppDiscovery(deploy::EngineClient(address), std::make_shared<DeviceNameSource>((dir / "default.yml").string()));
  }

  std::optional<test::FakeEngine> fake;
  std::string address;
  std::string prefix;
  std::vector<std::string> created;
  test::TempDir dir;
};

TEST_P(AppListing, ListsRunningLabelledContainersAndLogsEachSkippedOneOnce) {
  test::LogCapture logs;
  AppDiscovery apps = discovery();
  auto answer = test::run(apps.get_visible_apps_json());
  ASSERT_TRUE(answer) << answer.error();

  auto doc = json::parse(*answer);
  ASSERT_TRUE(doc);
  const auto& inner = doc->at("apps").as_object();
  EXPECT_EQ(inner.at("deviceName").as_string(), "Line 4 Press");
  std::vector<std::string> entries;
  for (const auto& e : inner.at("list").as_array()) entries.push_back(json::serialize(e));
  // Entries are compared as serialized text, so member order and escaping count as well as values.
  auto has = [&](std::string_view entry) { return std::find(entries.begin(), entries.end(), entry) != entries.end(); };
  EXPECT_TRUE(has(R"({"appIcon":"none","appUrl":"http://10.0.0.5:3000","isVisible":false,"name":"Unnamed"})"));
  EXPECT_TRUE(has(R"({"appIcon":"iVBORw0KGgo=","appUrl":"none","isVisible":true,"name":"Kiosk"})"));
  EXPECT_EQ(answer->find("http://stopped"), std::string::npos);
  EXPECT_EQ(answer->find("Lost"), std::string::npos);
  // A real engine may list containers in any order and holds other tests' containers, so the exact
  // whole answer is only checked against the fake.
  if (GetParam() == Backend::Fake) {
    // Exactly these, in the engine's order.
    EXPECT_EQ(*answer,
              R"({"apps":{"deviceName":"Line 4 Press","list":[)"
              R"({"appIcon":"none","appUrl":"http://10.0.0.5:3000","isVisible":false,"name":"Unnamed"},)"
              R"({"appIcon":"iVBORw0KGgo=","appUrl":"none","isVisible":true,"name":"Kiosk"}]}})");
  }

  const std::string no_labels = fmt::format("ERROR: Container skipped (no labels): [\"/{}plain\"]", prefix);
  // The skipped container's labels include this test's run mark, which keeps the record apart from
  // those of concurrent tests.
  const std::string missing = fmt::format(
      R"(ERROR: Container skipped due to missing required labels: {{"orvelan.test.run": "{}", "ovl.app.appName": "Lost", "ovl.app.isVisible": "true"}})",
      prefix);
  EXPECT_EQ(logs.count_records(no_labels), 1u) << logs.text();
  EXPECT_EQ(logs.count_records(missing), 1u) << logs.text();

  // The next poll answers the same and writes no record again.
  auto again = test::run(apps.get_visible_apps_json());
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *answer);
  // The same discovery object polled again answers identically and does not repeat either skip
  // record.
  EXPECT_EQ(logs.count_records(no_labels), 1u);
  EXPECT_EQ(logs.count_records(missing), 1u);
}

TEST_P(AppListing, DeviceNameDefaultsAndFailuresAreErrorTexts) {
  AppDiscovery apps = discovery();
  dir.write("default.yml", "agent_id: a\nagent_secret: s\n");
  auto unnamed = test::run(apps.get_visible_apps_json());
  ASSERT_TRUE(unnamed) << unnamed.error();
  // Without `device_name` the answer uses "Orvelan".
  EXPECT_TRUE(unnamed->starts_with(R"({"apps":{"deviceName":"Orvelan","list":[)")) << *unnamed;

  dir.write("default.yml", "agent_id: [a\n");
  auto broken = test::run(apps.get_visible_apps_json());
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error(), "OVL-E10007 - The configuration YAML file is malformed or missing.");

  // No engine listens on this socket, so listing fails and the error text takes over the whole
  // answer.
  AppDiscovery nowhere(deploy::EngineClient("unix://" + (dir / "no-engine.sock").string()),
                       std::make_shared<DeviceNameSource>((dir / "default.yml").string()));
  auto down = test::run(nowhere.get_visible_apps_json());
  ASSERT_FALSE(down);
  EXPECT_TRUE(down.error().starts_with("Failed to list containers: ")) << down.error();
}

// The name generator gives the instances readable "Fake" and "Real" suffixes.
INSTANTIATE_TEST_SUITE_P(Engines, AppListing, ::testing::Values(Backend::Fake, Backend::Real),
                         [](const auto& info) { return info.param == Backend::Fake ? "Fake" : "Real"; });

TEST(AppListingEmpty, NoRunningContainersGiveAnEmptyList) {
  test::FakeEngine engine;
  test::TempDir dir;
  dir.write("default.yml", "device_name: Line 4 Press\n");
  AppDiscovery apps(deploy::EngineClient(engine.address()),
                    std::make_shared<DeviceNameSource>((dir / "default.yml").string()));
  auto answer = test::run(apps.get_visible_apps_json());
  ASSERT_TRUE(answer);
  // An engine with no containers still answers with the device name and an empty list.
  EXPECT_EQ(*answer, R"({"apps":{"deviceName":"Line 4 Press","list":[]}})");
}

}  // namespace
