// The program start, stop and removal handlers, over the engine that DOCKER_HOST names.
#include <gtest/gtest.h>

#include <atomic>

#include "control/program_control.hpp"
#include "support/fake_engine.hpp"
#include "support/test_util.hpp"

using namespace orvelan;

namespace {

// Members are built in declaration order, so the fake engine and the temporary directory exist
// before the two ScopedEnv members read their address and path. Each test therefore runs against
// its own fake engine and an empty programs directory.
class ProgramControlTest : public ::testing::Test {
 public:
  test::FakeEngine engine;
  test::ScopedEnv docker_host{"DOCKER_HOST", engine.address()};
  test::TempDir dir;
  test::ScopedEnv programs_dir{"ORVELAN_PROGRAMS_DIR", dir.path().string()};
  // The flag reads true until a handler clears it. The tests where no container matches expect it
  // still true at the end.
  ProgramLogsFresh fresh = make_program_logs_fresh();
};

}  // namespace

TEST_F(ProgramControlTest, StartingAProgramWithoutContainerOnlyLogsTheAttempt) {
  test::LogCapture logs;
  test::run(control::handle_start_program_message("nope", fresh));
  EXPECT_TRUE(logs.text().ends_with("INFO: Attempting to start program 'nope'.\n")) << logs.text();
  // Exactly one line is logged: the attempt. Nothing more is written when no container carries the
  // name.
  EXPECT_EQ(logs.count("\n"), 1u);
  EXPECT_TRUE(fresh->get());
  EXPECT_TRUE(engine.requests_matching("POST", "/start").empty());
}

TEST_F(ProgramControlTest, StartingAProgramStartsItsContainer) {
  engine.add_container({.names = {"/prog"}, .state = "exited"});
  test::LogCapture logs;
  test::run(control::handle_start_program_message("prog", fresh));
  EXPECT_EQ(engine.container("prog").state, "running");
  // Starting an existing container clears the flag.
  EXPECT_FALSE(fresh->get());
  const std::string text = logs.text();
  // If the second line were missing, find would return npos, the largest value, and EXPECT_LT
  // would still pass. The next check therefore confirms that the line is there at all.
  EXPECT_LT(text.find("INFO: Attempting to start program 'prog'.\n"), text.find("INFO: Container with name prog exists, starting.\n"));
  EXPECT_NE(text.find("INFO: Container with name prog exists, starting.\n"), std::string::npos);
}

TEST_F(ProgramControlTest, StoppingAsksForALogsRestartBeforeTheStopIsSent) {
  engine.add_container({.names = {"/prog"}, .state = "running"});
  // Here -1 means the script never saw a stop request. The shared_ptr keeps the counter alive for
  // as long as the engine holds the script.
  auto seen = std::make_shared<std::atomic<int>>(-1);
  engine.set_script([seen, f = fresh](const test::EngineRequest& r) -> std::optional<test::ScriptedAnswer> {
    if (r.path.ends_with("/stop")) {
      // This records the flag at the moment the stop request arrives. A stored 0 means the flag
      // was already cleared before the stop was sent.
      seen->store(f->get() ? 1 : 0);
      // The stop fails with 500, yet the flag is still expected to be cleared afterwards. Clearing
      // it does not depend on the stop succeeding.
      return test::ScriptedAnswer{500, R"({"message":"cannot stop"})"};
    }
    return std::nullopt;
  });
  test::LogCapture logs;
  test::run(control::handle_stop_program_message("prog", fresh));
  EXPECT_EQ(seen->load(), 0);
  EXPECT_FALSE(fresh->get());
  EXPECT_TRUE(logs.contains("INFO: Attempting to stop program 'prog'.\n"));
  EXPECT_TRUE(logs.contains("INFO: Container with name prog exists, stopping.\n"));
}

TEST_F(ProgramControlTest, RemovingAProgramWithoutContainerNeitherWaitsNorTouchesTheFlag) {
  test::LogCapture logs;
  auto start = std::chrono::steady_clock::now();
  test::run(control::handle_remove_program_message("nope", fresh));
  // The 8-second bound shows that the handler skips its wait when no container is found.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(8));
  EXPECT_TRUE(fresh->get());
  // This is the same as an EXPECT_NE against npos: the removal attempt must be logged.
  EXPECT_EQ(logs.text().find("Attempting to remove container nope.") == std::string::npos, false);
  EXPECT_TRUE(logs.contains("INFO: No container with name nope found.\n"));
  // Two lines in all: the attempt and the not-found notice.
  EXPECT_EQ(logs.count("\n"), 2u);
}
