// Log positions store: file format and modes, strict reading, id checks, crash safety and the
// per-program serialisation of load-change-save cycles.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>

#include "logs/log_positions.hpp"
#include "support/test_util.hpp"

using namespace orvelan;
using logs::LogPositions;

namespace {

mode_t mode_of(const std::filesystem::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

class LogPositionsTest : public ::testing::Test {
 protected:
  test::TempDir dir;
  test::ScopedEnv env{"ORVELAN_PROGRAMS_DIR", (dir.path() / "programs").string()};
  std::filesystem::path positions = dir.path() / "programs" / "log_positions";
  std::string file_text(const std::string& id) const { return dir.read("programs/log_positions/" + id + ".json"); }
};

}  // namespace

TEST_F(LogPositionsTest, LoadingAProgramWithoutFileCreatesAnEmptyOne) {
  auto p = LogPositions::load("prog-1");
  ASSERT_TRUE(p.has_value()) << p.error();
  EXPECT_FALSE(p->get_timestamp("prog-1").has_value());
  EXPECT_FALSE(p->refresh_tailing);
  EXPECT_EQ(file_text("prog-1"), R"({"last_position":{},"refresh_tailing":false})");
  EXPECT_EQ(mode_of(positions), 0750u);
  EXPECT_EQ(mode_of(positions / "prog-1.json"), 0640u);
}

TEST_F(LogPositionsTest, SavesTheExactFormatAndReadsItBack) {
  LogPositions p = LogPositions::create();
  p.last_position["P"] = {"1714564740123456"};
  p.refresh_tailing = true;
  ASSERT_TRUE(p.save("P").has_value());
  EXPECT_EQ(file_text("P"), R"({"last_position":{"P":{"timestamp":"1714564740123456"}},"refresh_tailing":true})");

  auto back = LogPositions::load("P");
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(back->get_timestamp("P"), "1714564740123456");
  EXPECT_TRUE(back->refresh_tailing);
  // No temporary file is left next to it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(positions), std::filesystem::directory_iterator()), 1);
}

TEST_F(LogPositionsTest, AnExistingDirectoryKeepsItsModeAndTheFileModeIsFixed) {
  std::filesystem::create_directories(positions);
  ::chmod(positions.c_str(), 0755);
  mode_t old = ::umask(0);
  auto saved = LogPositions::create().save("P");
  ::umask(old);
  ASSERT_TRUE(saved.has_value()) << saved.error();
  EXPECT_EQ(mode_of(positions), 0755u);
  EXPECT_EQ(mode_of(positions / "P.json"), 0640u);
}

TEST_F(LogPositionsTest, ReadingIsStrictAndAFailedLoadLeavesTheFileAlone) {
  struct Case {
    const char* text;
    const char* error;  // empty: loads
  } cases[] = {
      {R"({"last_position":{}})", "missing field `refresh_tailing`"},
      {R"({"refresh_tailing":false})", "missing field `last_position`"},
      {R"({"last_position":{"P":{}},"refresh_tailing":false})", "missing field `timestamp`"},
      {R"({"last_position":{"P":{"timestamp":"1"},"P":{"timestamp":"2"}},"refresh_tailing":false})",
       "duplicate field `P`"},
      {R"({"last_position":{},"refresh_tailing":false,"refresh_tailing":true})", "duplicate field `refresh_tailing`"},
      {R"({"last_position":{"P":{"timestamp":5}},"refresh_tailing":false})", "invalid type: integer `5`, expected a string"},
      {R"({"last_position":{"P":{"timestamp":"-7","x":1}},"refresh_tailing":false,"other":[]})", ""},
  };
  std::filesystem::create_directories(positions);
  for (const auto& c : cases) {
    dir.write("programs/log_positions/P.json", c.text);
    auto p = LogPositions::load("P");
    if (std::string(c.error).empty()) {
      ASSERT_TRUE(p.has_value()) << p.error();
      EXPECT_EQ(p->get_timestamp("P"), "-7");
    } else {
      ASSERT_FALSE(p.has_value()) << c.text;
      EXPECT_EQ(p.error(), c.error) << c.text;
    }
    EXPECT_EQ(file_text("P"), c.text);
  }
  // A truncated file is a parse error, not a crash.
  dir.write("programs/log_positions/P.json", R"({"last_posi)");
  EXPECT_FALSE(LogPositions::load("P").has_value());
}

TEST_F(LogPositionsTest, IdsThatAreNotOnePlainPathComponentNeverTouchTheDisk) {
  for (std::string id : {std::string(), std::string("."), std::string(".."), std::string("a/b"), std::string("/abs"),
                         std::string("../escape"), std::string("a\0b", 3)}) {
    EXPECT_FALSE(LogPositions::load(id).has_value()) << id;
    EXPECT_FALSE(LogPositions::create().save(id).has_value()) << id;
  }
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "programs"));
  EXPECT_TRUE(logs::is_plain_path_component("prog.v2-x_y"));
}

// A writer killed at random moments while it rewrites the file: every later load sees one of the
// two contents it alternated between, never a cut file.
TEST_F(LogPositionsTest, AKilledSaveLeavesTheOldOrTheNewContent) {
  ASSERT_TRUE(LogPositions::create().save("P").has_value());
  std::mt19937 rng(12345);
  for (int round = 0; round < 25; ++round) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (std::uint64_t i = 0;; ++i) {
        LogPositions p = LogPositions::create();
        if (i % 2 == 0) p.last_position["P"] = {std::string(2000, '7')};
        p.refresh_tailing = i % 2 == 0;
        (void)p.save("P");
      }
    }
    ::usleep(std::uniform_int_distribution<useconds_t>(500, 20000)(rng));
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    auto p = LogPositions::load("P");
    ASSERT_TRUE(p.has_value()) << "round " << round << ": " << p.error();
    if (p->refresh_tailing) {
      EXPECT_EQ(p->get_timestamp("P"), std::string(2000, '7'));
    } else {
      EXPECT_FALSE(p->get_timestamp("P").has_value());
    }
  }
}

// Many overlapping cycles on one program, each adding its own entry: none is lost.
TEST_F(LogPositionsTest, CyclesOfOneProgramDoNotOverwriteEachOther) {
  constexpr int kCycles = 40;
  test::run(
      []() -> Task<void> {
        auto ex = co_await asio::this_coro::executor;
        std::vector<TaskHandle> tasks;
        for (int i = 0; i < kCycles; ++i) {
          tasks.push_back(TaskHandle::spawn(ex, [](int n) -> Task<void> {
            auto ok = co_await logs::modify_log_positions("P", [n](LogPositions& p) {
              p.last_position["k" + std::to_string(n)] = {std::to_string(n)};
            });
            if (!ok) throw std::runtime_error(ok.error());
          }(i)));
        }
        for (auto& t : tasks) {
          auto err = co_await t.join();
          if (err) throw std::runtime_error(*err);
        }
      }(),
      std::chrono::seconds(60), 4);
  auto p = LogPositions::load("P");
  ASSERT_TRUE(p.has_value()) << p.error();
  EXPECT_EQ(p->last_position.size(), static_cast<std::size_t>(kCycles));
}
