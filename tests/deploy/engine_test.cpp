// Engine requests and DockerManager operations, written once and run against the fake engine
// always and against the real engine and registry when ORVELAN_TEST_ENGINE=1.
#include <gtest/gtest.h>

#include <random>

#include "deploy/docker_manager.hpp"
#include "deploy/engine_client.hpp"
#include "core/base64.hpp"
#include "core/rfc3339.hpp"
#include "net/http_client.hpp"
#include "logs/log_positions.hpp"
#include "support/fake_engine.hpp"
#include "support/test_util.hpp"

using namespace orvelan;
using namespace orvelan::deploy;
using namespace std::chrono_literals;

namespace {

enum class Backend { Fake, Real };

// The test registry's port is chosen when it starts; the fake takes any address.
const std::string kRegistry = test::real_engine() ? test::real_engine()->registry : "127.0.0.1:5055/";
constexpr std::string_view kImage = "test/busy:1";
// Its credential record's standard Base64 holds '+' and '/'; the engine only reads the
// URL-safe form.
constexpr const char* kPlusPassword = R"(x>>>???>>>???x)";

std::string unique_name() {
  std::random_device rd;
  return fmt::format("ovt-{:08x}{:08x}", rd(), rd());
}

class EngineTest : public ::testing::TestWithParam<Backend> {
 public:
  void SetUp() override {
    if (GetParam() == Backend::Real) {
      auto real = test::real_engine();
      if (!real) GTEST_SKIP() << "no real engine (ORVELAN_TEST_ENGINE unset)";
      address = real->address;
    } else {
      fake.emplace();
      fake->add_registry_user("testuser", "testpass");
      fake->add_registry_user("plususer", kPlusPassword);
      fake->add_registry_image(std::string(kRegistry) + std::string(kImage));
      fake->set_split_writes(true);
      address = fake->address();
    }
    name = unique_name();
  }
  void TearDown() override {
    if (address.empty()) return;
    test::run([](std::string a, std::string n) -> Task<void> {
      (void)co_await EngineClient(a).remove_container(n, RemoveOptions{.v = false, .force = true, .link = false});
    }(address, name));
  }

  EngineClient client() const { return EngineClient(address); }
  DockerManager manager() const { return DockerManager(client(), 20ms); }

  // The test image's container, printing out-N and err-N once a second and leaving at once on
  // TERM.
  json::bj::value container_config() const {
    json::bj::object c;
    c["Image"] = std::string(kRegistry) + std::string(kImage);
    c["Cmd"] = json::bj::array{"/bin/sh", "-c",
                               "trap 'exit 0' TERM; i=0; while true; do i=$((i+1)); echo out-$i; echo err-$i >&2; "
                               "sleep 1 & wait; done"};
    c["HostConfig"] = json::bj::object{{"NetworkMode", "host"}};
    return c;
  }

  std::optional<test::FakeEngine> fake;
  std::string address;
  std::string name;
  test::TempDir dir;
  test::ScopedEnv programs{"ORVELAN_PROGRAMS_DIR", dir.path().string()};
};

std::string backend_name(const ::testing::TestParamInfo<Backend>& info) {
  return info.param == Backend::Fake ? "Fake" : "Real";
}

}  // namespace

TEST_P(EngineTest, PullsWithTheRightCredentialsAndReportsRefusals) {
  test::LogCapture logs;
  test::run([](EngineTest* t) -> Task<void> {
    DockerManager docker = t->manager();
    const std::string registry(kRegistry);
    auto ok = co_await docker.pull_image(std::string(kImage), registry, "testuser", "testpass");
    EXPECT_TRUE(ok.has_value()) << ok.error().debug();

    auto plus = co_await docker.pull_image(std::string(kImage), registry, "plususer", kPlusPassword);
    EXPECT_TRUE(plus.has_value()) << plus.error().debug();

    // The same record in the standard alphabet is taken by the engine as no credentials at all.
    {
      RegistryAuth plus_auth{"plususer", kPlusPassword, registry};
      net::HttpRequest req;
      req.method = "POST";
      req.url = "http://localhost/v1.43/images/create?fromImage=" + encode_query_value(registry + std::string(kImage));
      req.unix_socket = t->address.substr(7);
      req.headers.emplace_back("X-Registry-Auth", base64::encode(plus_auth.to_json()));
      net::HttpClient http;
      auto res = co_await http.request(std::move(req));
      EXPECT_TRUE(res.has_value());
      if (res) {
        EXPECT_EQ(res->status, 500) << res->body;
        EXPECT_NE(res->body.find("no basic auth credentials"), std::string::npos) << res->body;
      }
    }

    auto wrong = co_await docker.pull_image(std::string(kImage), registry, "testuser", "WRONG");
    EXPECT_FALSE(wrong.has_value());
    if (!wrong) {
      EXPECT_EQ(wrong.error().kind, EngineError::Kind::Status);
      EXPECT_EQ(wrong.error().status, 500);
      EXPECT_NE(wrong.error().message.find("unauthorized"), std::string::npos) << wrong.error().message;
    }

    auto missing = co_await docker.pull_image("test/busy:404", registry, "testuser", "testpass");
    EXPECT_FALSE(missing.has_value());
    if (!missing) {
      EXPECT_EQ(missing.error().kind, EngineError::Kind::Status);
      EXPECT_EQ(missing.error().status, 404);
    }
  }(this), 120s);
  EXPECT_EQ(logs.count("INFO: Attempting to pull image: test/busy:1\n"), 3u);
  EXPECT_EQ(logs.count("INFO: Successfully pulled image: test/busy:1\n"), 2u);
  EXPECT_TRUE(logs.contains("ERROR: Failed to pull image: test/busy:1. Server responded with status code 500: "));
  EXPECT_TRUE(logs.contains("ERROR: Failed to pull image: test/busy:404. Server responded with status code 404: manifest for " +
                            kRegistry + "test/busy:404 not found"));
  EXPECT_FALSE(logs.contains("testpass"));
  EXPECT_FALSE(logs.contains(kPlusPassword));
}

TEST_P(EngineTest, RunsAContainerThroughItsWholeLifecycle) {
  test::LogCapture logs;
  auto fresh = make_program_logs_fresh();
  test::run([](EngineTest* t, ProgramLogsFresh fresh) -> Task<void> {
    DockerManager docker = t->manager();
    EngineClient& engine = docker.engine();
    auto pulled = co_await docker.pull_image(std::string(kImage), std::string(kRegistry), "testuser", "testpass");
    if (!pulled) throw std::runtime_error(pulled.error().debug());

    auto id = co_await engine.create_container(t->name, t->container_config());
    if (!id) throw std::runtime_error(id.error().debug());
    EXPECT_EQ(id->size(), 64u);

    auto listing = co_await docker.list_containers();
    if (!listing) throw std::runtime_error(listing.error().debug());
    if (!listing->contains(t->name)) throw std::runtime_error("created container not listed");
    EXPECT_EQ(listing->at(t->name).state, "created");
    EXPECT_EQ(listing->at(t->name).name, t->name);
    EXPECT_TRUE(listing->at(t->name).created.has_value());

    const std::int64_t before = time::now().unix_micros();
    co_await docker.start_container(t->name, fresh);
    const std::int64_t after = time::now().unix_micros();
    EXPECT_FALSE(fresh->get());
    auto positions = logs::LogPositions::load(t->name);
    EXPECT_TRUE(positions.has_value());
    if (positions) {
      auto ts = std::stoll(positions->get_timestamp(t->name).value_or("0"));
      EXPECT_GE(ts, before);
      EXPECT_LE(ts, after);
    }
    auto inspected = co_await engine.inspect_container(t->name);
    if (!inspected) throw std::runtime_error(inspected.error().debug());
    EXPECT_TRUE(inspected->running);
    EXPECT_EQ(inspected->id, *id);

    // Follow the output until both streams have shown a line, then stop: the stream ends.
    auto stream = co_await engine.logs(t->name, LogsOptions{});
    if (!stream) throw std::runtime_error(stream.error().debug());
    bool saw_out = false, saw_err = false;
    while (!(saw_out && saw_err)) {
      auto f = co_await stream->next();
      if (!f) throw std::runtime_error(f.error().debug());
      if (!*f) throw std::runtime_error("log stream ended early");
      const std::string& text = (*f)->bytes;
      // "2024-05-01T12:00:00.123456789Z out-1\n"
      EXPECT_EQ(text.size() >= 31 ? text.substr(29, 2) : text, "Z ") << text;
      EXPECT_TRUE(time::parse_rfc3339(text.substr(0, 30)).has_value()) << text;
      if ((*f)->kind == LogStreamKind::Stdout) saw_out = saw_out || text.find(" out-") != std::string::npos;
      if ((*f)->kind == LogStreamKind::Stderr) saw_err = saw_err || text.find(" err-") != std::string::npos;
    }
    fresh->set(true);
    co_await docker.stop_container(t->name, fresh);
    EXPECT_FALSE(fresh->get());
    for (;;) {
      auto f = co_await stream->next();
      if (!f) throw std::runtime_error(f.error().debug());
      if (!*f) break;
    }
    // The engine's listing follows its container state a moment later than the stop answer.
    std::string state;
    for (auto deadline = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < deadline;) {
      listing = co_await docker.list_containers();
      state = listing && listing->contains(t->name) ? listing->at(t->name).state : "";
      if (state == "exited") break;
      co_await sleep_for(20ms);
    }
    EXPECT_EQ(state, "exited");

    fresh->set(true);
    co_await docker.remove_container(t->name, fresh);
    EXPECT_FALSE(fresh->get());
    listing = co_await docker.list_containers();
    EXPECT_FALSE(listing->contains(t->name));
    co_await docker.remove_container(t->name, fresh);
  }(this, fresh), 120s);
  const std::string& n = name;
  EXPECT_TRUE(logs.contains(fmt::format("INFO: Container with name {} exists, starting.\n", n)));
  EXPECT_TRUE(logs.contains(fmt::format("INFO: Container with name {} exists, stopping.\n", n)));
  EXPECT_TRUE(logs.contains(fmt::format("INFO: Attempting to remove container {}.\n", n)));
  EXPECT_TRUE(logs.contains(fmt::format("INFO: Container with name {} exists, starting removal.\n", n)));
  EXPECT_EQ(logs.count("INFO: Mandatory sleep of 8 seconds\n"), 1u);
  EXPECT_TRUE(logs.contains(fmt::format("INFO: Successfully removed container {}.\n", n)));
  EXPECT_TRUE(logs.contains(fmt::format("INFO: No container with name {} found.\n", n)));
}

TEST_P(EngineTest, ReportsTheEnginesRefusals) {
  test::run([](EngineTest* t) -> Task<void> {
    EngineClient engine = t->client();
    auto started = co_await engine.start_container(t->name);
    EXPECT_FALSE(started.has_value());
    if (!started) {
      EXPECT_EQ(started.error().status, 404);
      EXPECT_NE(started.error().message.find("No such container"), std::string::npos) << started.error().message;
    }
    // A name that would climb out of its segment addresses no other resource.
    // (The real engine decodes the segment before routing and answers with a redirect, which
    // the client never follows; the fake answers 404.)
    auto climbed = co_await engine.inspect_container("../../images/json");
    EXPECT_FALSE(climbed.has_value());
    if (!climbed) {
      EXPECT_TRUE(climbed.error().status == 404 || climbed.error().status == 301) << climbed.error().debug();
    }

    RegistryAuth auth{"testuser", "testpass", std::string(kRegistry)};
    std::string reference = std::string(kRegistry) + std::string(kImage);
    auto pulled = co_await engine.create_image(reference, auth);
    if (!pulled) throw std::runtime_error(pulled.error().debug());
    auto first = co_await engine.create_container(t->name, t->container_config());
    EXPECT_TRUE(first.has_value());
    auto clash = co_await engine.create_container(t->name, t->container_config());
    EXPECT_FALSE(clash.has_value());
    if (!clash) {
      EXPECT_EQ(clash.error().status, 409);
    }

    // Stopping a container that does not run and starting one that does are not failures.
    EXPECT_TRUE((co_await engine.stop_container(t->name)).has_value());
    EXPECT_TRUE((co_await engine.start_container(t->name)).has_value());
    EXPECT_TRUE((co_await engine.start_container(t->name)).has_value());
    auto removed = co_await engine.remove_container(t->name);
    EXPECT_TRUE(removed.has_value());
    auto again = co_await engine.remove_container(t->name);
    EXPECT_FALSE(again.has_value());
    if (!again) {
      EXPECT_EQ(again.error().status, 404);
    }
  }(this), 120s);
}

INSTANTIATE_TEST_SUITE_P(Engines, EngineTest, ::testing::Values(Backend::Fake, Backend::Real), backend_name);
