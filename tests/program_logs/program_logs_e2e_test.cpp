// A real container's output through the real engine and the real channel manager to the fake
// channel server, then a new program-logs task (as after a restart of the agent) that resumes
// from the stored position. Runs only where the real engine is there (ORVELAN_TEST_ENGINE=1).
#include <gtest/gtest.h>
#include <boost/asio/strand.hpp>

#include <algorithm>
#include <random>

#include "channels/channel_manager.hpp"
#include "core/base64.hpp"
#include "core/json.hpp"
#include "deploy/docker_manager.hpp"
#include "logs/log_positions.hpp"
#include "program_logs/program_logs.hpp"
#include "support/fake_channel_server.hpp"
#include "support/fixed_grants.hpp"
#include "support/log_capture.hpp"
#include "support/task_runner.hpp"
#include "support/test_util.hpp"

using namespace orvelan;
using namespace std::chrono_literals;

namespace {

struct Line {
  int number = 0;
  std::int64_t created_at = 0;
};

Line decode(const std::string& text) {
  auto outer = json::parse(text);
  auto inner = json::parse(*base64::decode(outer->as_object().at("payload").as_string()));
  const auto& o = inner->as_object();
  std::string body(o.at("body").as_string());
  Line l;
  l.number = std::stoi(body.substr(body.find('-') + 1));
  l.created_at = o.at("createdAt").as_int64();
  return l;
}

class ProgramLogsEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    auto real = test::real_engine();
    if (!real) GTEST_SKIP() << "no real engine (ORVELAN_TEST_ENGINE unset)";
    address = real->address;
    registry = real->registry;
    std::random_device rd;
    program_id = fmt::format("ovt-logs-{:08x}", rd());
  }
  void TearDown() override {
    if (address.empty()) return;
    test::run([](std::string a, std::string n) -> Task<void> {
      (void)co_await deploy::EngineClient(a).remove_container(n, deploy::RemoveOptions{.v = false, .force = true, .link = false});
    }(address, program_id));
  }

  // A container of the test image printing line-1, line-2, ... ten times a second.
  void run_counting_container() {
    test::run([](ProgramLogsEndToEnd* t) -> Task<void> {
      deploy::DockerManager docker(deploy::EngineClient(t->address), 20ms);
      auto pulled = co_await docker.pull_image("test/busy:1", t->registry, "testuser", "testpass");
      EXPECT_TRUE(pulled.has_value()) << pulled.error().debug();
      json::bj::object c;
      c["Image"] = t->registry + "test/busy:1";
      c["Cmd"] = json::bj::array{"/bin/sh", "-c",
                                 "trap 'exit 0' TERM; i=0; while true; do i=$((i+1)); echo line-$i; "
                                 "sleep 0.1 & wait; done"};
      auto created = co_await docker.engine().create_container(t->program_id, std::move(c));
      EXPECT_TRUE(created.has_value()) << created.error().debug();
      auto started = co_await docker.engine().start_container(t->program_id);
      EXPECT_TRUE(started.has_value()) << started.error().debug();
    }(this));
  }

  void start_task(const program_logs::ProgramLogsDeps& deps) {
    auto [tx, rx] = Watch<bool>::channel(false);
    shutdown.emplace(std::move(tx));
    task = TaskHandle::spawn(asio::make_strand(runner.pool().get_executor()),
                             program_logs::send_program_logs(deps, std::move(rx)));
  }
  void stop_task() {
    shutdown->send(true);
    ASSERT_TRUE(test::wait_until([&] { return task.finished(); }, 30s));
  }
  std::vector<Line> received() const {
    std::vector<Line> out;
    for (auto& m : server.messages("/" + program_id)) out.push_back(decode(m.text));
    return out;
  }

  std::string address;
  std::string registry;
  std::string program_id;
  test::TempDir dir;
  test::ScopedEnv programs_env{"ORVELAN_PROGRAMS_DIR", dir.path().string()};
  test::FakeChannelServer server;
  test::TaskRunner runner{2};
  std::optional<Watch<bool>::Sender> shutdown;
  TaskHandle task;
};

}  // namespace

TEST_F(ProgramLogsEndToEnd, ARealContainersLinesReachItsChannelInOrderAndAResumeMissesNone) {
  run_counting_container();

  channels::ChannelManagerOptions options;
  options.ws.tls = test::FakeChannelServer::client_tls();
  options.refresh_period = 1h;
  auto grants = std::make_shared<test::FixedGrants>(std::vector<channels::ChannelGrant>{
      {server.url("/" + program_id, "token=t"), channels::program_log_channel_name(program_id),
       {"program-log-channel", program_id}}});
  auto manager = channels::ChannelManager::create(grants, options);
  auto fresh = make_program_logs_fresh();
  ASSERT_TRUE(runner.run(manager->initialize(runner.group(), fresh)).has_value());

  program_logs::ProgramLogsDeps deps{manager, deploy::EngineClient(address), {}, {}};
  deps.device_programs = [id = program_id]() -> Task<std::optional<cloud::GetDeviceProgramsResponse>> {
    cloud::GetDeviceProgramsResponse r;
    r.programs.push_back({id, id, false});
    co_return r;
  };
  deps.options.backtrack_wait = 500ms;

  // First run: every line in order, from the first.
  start_task(deps);
  ASSERT_TRUE(test::wait_until([&] { return received().size() >= 30; }, 60s));
  stop_task();
  auto first = received();
  for (std::size_t i = 0; i < first.size(); ++i) ASSERT_EQ(first[i].number, static_cast<int>(i) + 1);
  auto stored = logs::LogPositions::load(program_id)->get_timestamp(program_id);
  ASSERT_TRUE(stored.has_value());
  const std::int64_t position = std::stoll(*stored);
  // The position is that of a delivered line less 60 s (the last batch's, unless the stop came
  // while it was being handed over).
  EXPECT_TRUE(std::any_of(first.begin(), first.end(), [&](const Line& l) {
    return position * 1000 == l.created_at / 1000 * 1000 - 60'000'000'000;
  })) << position;

  // As after a restart of the agent: a new task resumes from the stored position.
  const std::size_t before = first.size();
  const int last_before = first.back().number;
  start_task(deps);
  ASSERT_TRUE(test::wait_until([&] { return !received().empty() && received().back().number >= last_before + 20; }, 60s));
  stop_task();
  auto all = received();
  ASSERT_GT(all.size(), before);
  // Nothing at or before the stored position comes again, nothing is skipped, and the new task's
  // lines run on in order from where it began.
  EXPECT_LE(all[before].number, last_before + 1);
  for (std::size_t i = before; i < all.size(); ++i) {
    EXPECT_GT(all[i].created_at, position * 1000) << "line " << all[i].number;
    if (i > before) {
      ASSERT_EQ(all[i].number, all[i - 1].number + 1);
    }
  }
}
