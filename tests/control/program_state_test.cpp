// The program-state report against the fake cloud and the fake engine: its exact body, when it
// is not sent, and how refusals are logged.
#include <gtest/gtest.h>

#include "control/program_state.hpp"
#include "support/fake_cloud.hpp"
#include "support/fake_engine.hpp"
#include "support/test_util.hpp"

using namespace orvelan;
using test::FakeCloud;

namespace {

// The constructor writes the fake cloud's configuration into dir. SetUp then makes dir the working
// directory, so the code under test reads that configuration. DOCKER_HOST points at the fake
// engine, and programs live in dir/programs.
class ProgramStateTest : public ::testing::Test {
 public:
  ProgramStateTest() { cloud.write_config(dir.path()); }

  test::FakeCloud cloud;
  std::unique_ptr<FakeCloud::UseInProcess> use = cloud.use();
  test::TempDir dir;
  test::FakeEngine engine;
  test::ScopedEnv docker_host{"DOCKER_HOST", engine.address()};
  test::ScopedEnv programs_dir{"ORVELAN_PROGRAMS_DIR", (dir.path() / "programs").string()};
  // This is optional so that the working directory changes only in SetUp, once every other member
  // has been constructed.
  std::optional<test::ScopedCwd> cwd;

  void SetUp() override { cwd.emplace(dir.path()); }
};

}  // namespace

TEST_F(ProgramStateTest, ReportsTheCloudsProgramsInItsOrderWithTheirContainers) {
  // The cloud lists prog-b before prog-a, and the report must keep that order rather than sort by
  // id.
  cloud.set_programs({{"prog-b", "Beta", false}, {"prog-a", "Alpha", true}});
  engine.add_container({.names = {"/prog-a"}, .state = "running", .created = 1714564800});
  // This container matches no cloud program, so it must not appear in the report.
  engine.add_container({.names = {"/stranger"}, .state = "exited", .created = 1});
  test::run(control::send_local_program_state_to_cloud());
  auto reports = cloud.requests(FakeCloud::kReportStatus);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].method, "POST");
  // prog-b has no container, so it is reported as "not-deployed" with a null createdAt. prog-a
  // takes its state and its created time, 1714564800, straight from the engine.
  EXPECT_EQ(reports[0].body,
            R"({"programs":[{"id":"prog-b","name":"Beta","state":"not-deployed","createdAt":null},)"
            R"({"id":"prog-a","name":"Alpha","state":"running","createdAt":1714564800}]})");
  EXPECT_EQ(reports[0].header("Content-Type"), "application/json");
  EXPECT_EQ(reports[0].header("Accept"), "application/json");
  // Both identity headers carry the values that the fake cloud wrote into the configuration.
  EXPECT_EQ(reports[0].header("Agent-Id"), cloud.agent_id());
  EXPECT_EQ(reports[0].header("Agent-Secret"), cloud.agent_secret());
}

// There are two ways to send nothing. With an empty program list, the list is fetched once and no
// report follows. With a failed fetch, an error is logged and again no report follows.
TEST_F(ProgramStateTest, SendsNothingWithoutCloudProgramsOrWithoutAList) {
  cloud.set_programs({});
  engine.add_container({.names = {"/prog-a"}, .state = "running"});
  test::run(control::send_local_program_state_to_cloud());
  EXPECT_EQ(cloud.request_count(FakeCloud::kPrograms), 1u);
  EXPECT_EQ(cloud.request_count(FakeCloud::kReportStatus), 0u);

  // From here on, every request for the program list answers 500.
  cloud.always_status(FakeCloud::kPrograms, 500, R"({"message":"down"})");
  test::LogCapture logs;
  test::run(control::send_local_program_state_to_cloud());
  EXPECT_TRUE(logs.contains("ERROR: Could not get remote state, so didn't check local program state.\n"));
  EXPECT_EQ(cloud.request_count(FakeCloud::kReportStatus), 0u);
}

TEST_F(ProgramStateTest, AnUnreachableEngineEndsTheReportQuietly) {
  cloud.set_programs({{"prog-a", "Alpha", false}});
  // No socket exists at this path, so listing containers fails. This ScopedEnv overrides the
  // fixture's DOCKER_HOST for the rest of the test.
  test::ScopedEnv nowhere("DOCKER_HOST", "unix://" + (dir.path() / "none.sock").string());
  test::LogCapture logs;
  test::run(control::send_local_program_state_to_cloud());
  // With no container list there is no report, only the logged error.
  EXPECT_EQ(cloud.request_count(FakeCloud::kReportStatus), 0u);
  EXPECT_TRUE(logs.contains("ERROR: Could not list the local containers"));
}

// Only 200 counts as success; even 204 is a failure. The logged record appends the response body
// after ".. ", so an empty body leaves a trailing space before the newline.
TEST_F(ProgramStateTest, AnyAnswerButTwoHundredIsLoggedWithItsBody) {
  struct Case {
    int status;
    std::string body;
    std::string record;  // empty: success, nothing logged
  } cases[] = {
      {200, "ignored", ""},
      {204, "", "ERROR: OVL-E10011 - Cannot notify the server of the local system state.. \n"},
      {500, "database is down", "ERROR: OVL-E10011 - Cannot notify the server of the local system state.. database is down\n"},
      {401, R"({"message":"bad secret"})",
       R"(ERROR: OVL-E10011 - Cannot notify the server of the local system state.. {"message":"bad secret"})" "\n"},
  };
  // One program, "p", running, with createdAt 5. The same report is pushed for every case.
  control::ProgramOverviewResponse report{{{"p", "P", "running", 5}}};
  for (const auto& c : cases) {
    // This replaces the answer from the previous iteration, so each case sees only its own status
    // and body.
    cloud.always(FakeCloud::kReportStatus, test::Action::respond(c.status, c.body));
    test::LogCapture logs;
    auto r = test::run(control::push_local_programs_state_to_cloud(report));
    if (c.record.empty()) {
      EXPECT_TRUE(r.has_value());
      EXPECT_FALSE(logs.contains("ERROR"));
    } else {
      // This is an ASSERT so that r.error() is never read from a value that holds a success.
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), "Could not send local program state to API");
      EXPECT_TRUE(logs.contains(c.record)) << logs.text();
    }
  }
  // No answer at all: an error, and nothing logged.
  cloud.always_drop(FakeCloud::kReportStatus);
  test::LogCapture logs;
  auto dropped = test::run(control::push_local_programs_state_to_cloud(report));
  EXPECT_FALSE(dropped.has_value());
  EXPECT_EQ(logs.text(), "");
}
