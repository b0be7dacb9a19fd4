// What the channel manager tests share: a grant provider the test scripts, the fake channel
// server, fast periods, a programs directory of the test's own, and a task runner that stops
// everything the manager started.
#pragma once
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "channels/channel_manager.hpp"
#include "core/connection_mode.hpp"
#include "logs/log_positions.hpp"
#include "support/fake_channel_server.hpp"
#include "support/log_capture.hpp"
#include "support/task_runner.hpp"
#include "support/test_util.hpp"

namespace orvelan::test {

// Hands out the grants the test sets, or nothing while `fail` is set.
class ScriptedGrants final : public channels::ChannelApiProvider {
 public:
  Task<std::optional<std::vector<channels::ChannelGrant>>> get_channel_grants() override {
    ++calls;
    std::lock_guard lk(m_);
    if (fail) co_return std::nullopt;
    co_return grants_;
  }
  void set(std::vector<channels::ChannelGrant> g) {
    std::lock_guard lk(m_);
    grants_ = std::move(g);
  }
  std::atomic<bool> fail{false};
  std::atomic<int> calls{0};

 private:
  std::mutex m_;
  std::vector<channels::ChannelGrant> grants_;
};

class ChannelManagerTest : public ::testing::Test {
 protected:
  ChannelManagerTest() : programs_env("ORVELAN_PROGRAMS_DIR", programs.path().string()) {
    options.refresh_period = std::chrono::hours(1);  // the first refresh runs at once, the next never
    options.keep_alive_period = std::chrono::milliseconds(300);
    options.reposition_pause = std::chrono::milliseconds(200);
    options.ws.tls = FakeChannelServer::client_tls();
    options.ws.open_timeout = std::chrono::seconds(10);
  }

  // A program-log channel grant served by the fake server at "/<program id>".
  channels::ChannelGrant grant(const std::string& program_id, const std::string& query = "token=tok-123") {
    return {server.url("/" + program_id, query), channels::program_log_channel_name(program_id),
            {"program-log-channel", program_id}};
  }
  std::shared_ptr<channels::ChannelManager> make() {
    manager = channels::ChannelManager::create(provider, options);
    return manager;
  }
  channels::ChannelResult<> initialize() {
    if (!manager) make();
    return runner.run(manager->initialize(runner.group(), fresh));
  }
  // The records logged since `mark` records had been.
  std::vector<std::string> records_since(std::size_t mark) const {
    auto all = log.records();
    return {all.begin() + static_cast<std::ptrdiff_t>(std::min(mark, all.size())), all.end()};
  }
  bool refresh_tailing(const std::string& program_id) {
    auto p = logs::LogPositions::load(program_id);
    return p && p->refresh_tailing;
  }

  TempDir programs;
  ScopedEnv programs_env;
  FakeChannelServer server;
  std::shared_ptr<ScriptedGrants> provider = std::make_shared<ScriptedGrants>();
  ProgramLogsFresh fresh = make_program_logs_fresh();
  channels::ChannelManagerOptions options;
  // Before the runner: the tasks log until they are stopped.
  LogCapture log;
  TaskRunner runner{2};  // after what the tasks use, so that it stops them first
  std::shared_ptr<channels::ChannelManager> manager;
};

}  // namespace orvelan::test
