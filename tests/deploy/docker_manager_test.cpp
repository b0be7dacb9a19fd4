// DockerManager and the engine client against the fake engine where the fake can do what the
// real engine cannot be made to do on demand: odd names, malformed answers, failures at will,
// in-band pull errors, frames cut at awkward places, an unreachable engine.
#include <gtest/gtest.h>

#include "core/rfc3339.hpp"
#include "deploy/docker_manager.hpp"
#include "deploy/engine_client.hpp"
#include "logs/log_positions.hpp"
#include "support/fake_engine.hpp"
#include "support/test_util.hpp"

using namespace orvelan;
using namespace orvelan::deploy;
using namespace std::chrono_literals;

namespace {

class DockerManagerTest : public ::testing::Test {
 public:
  // Managers default to a 20 ms removal pause, so tests that remove containers do not wait the
  // full default pause.
  DockerManager manager(std::chrono::milliseconds pause = 20ms) const {
    return DockerManager(EngineClient(engine.address()), pause);
  }
  // A whole-second instant plus 5 ns, so log timestamps show a nanosecond fraction, as in the
  // "…000000005Z" prefixes below.
  static std::chrono::system_clock::time_point fixed_moment() {
    return std::chrono::system_clock::time_point(std::chrono::seconds(1714564800)) + std::chrono::nanoseconds(5);
  }
  // Counts the recorded requests with this method whose path contains path_part; for example,
  // "/containers/" matches every removal.
  std::size_t count(std::string_view method, std::string_view path_part) const {
    return engine.requests_matching(method, path_part).size();
  }

  test::FakeEngine engine;
  test::TempDir dir;
  // Points the programs directory at the temp directory. Log position files are read and written
  // under it, as in "log_positions/prog.json" below.
  test::ScopedEnv programs{"ORVELAN_PROGRAMS_DIR", dir.path().string()};
  ProgramLogsFresh fresh = make_program_logs_fresh();
};

}  // namespace

// The listing is keyed by a container's first name without its leading slash, so "/x" and "/y" are
// listed once as "x". The "//abc" entry does not replace "/abc". Entries missing Names or State
// are left out. The query asks for all containers, stopped ones included.
TEST_F(DockerManagerTest, ListsByFirstNameAndSkipsWhatItCannotKey) {
  engine.add_container({.names = {"/abc"}, .state = "running", .created = 11});
  engine.add_container({.names = {"//abc"}, .state = "exited", .created = 22});
  engine.add_container({.names = {"/x", "/y"}, .state = "exited", .created = 33});
  engine.add_container({.names = {"/nonames"}, .without_names = true});
  engine.add_container({.names = {"/nostate"}, .without_state = true});
  auto listing = test::run(manager().list_containers());
  ASSERT_TRUE(listing.has_value()) << listing.error().debug();
  ASSERT_EQ(listing->size(), 2u);
  EXPECT_EQ(listing->at("abc"), (ProgramStatus{11, "abc", "running"}));
  EXPECT_EQ(listing->at("x"), (ProgramStatus{33, "x", "exited"}));
  auto reqs = engine.requests_matching("GET", "/containers/json");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].target, "/v1.43/containers/json?all=true&size=false");
}

TEST_F(DockerManagerTest, ActsOnlyOnTheContainerNamedAfterTheProgram) {
  engine.add_container({.names = {"/abc"}, .state = "exited"});
  engine.add_container({.names = {"/other", "/multi"}, .state = "running"});
  test::LogCapture logs;
  // Starting "ab" and stopping "abcd" must send nothing, because names match exactly, and the flag
  // then stays true. A real start or stop clears it. Stopping "multi" reaches the container that
  // has that name only as its second name.
  test::run([](DockerManagerTest* t) -> Task<void> {
    auto docker = t->manager();
    co_await docker.start_container("ab", t->fresh);
    co_await docker.stop_container("abcd", t->fresh);
    EXPECT_TRUE(t->fresh->get());
    co_await docker.start_container("abc", t->fresh);
    EXPECT_FALSE(t->fresh->get());
    t->fresh->set(true);
    co_await docker.stop_container("multi", t->fresh);
    EXPECT_FALSE(t->fresh->get());
  }(this));
  EXPECT_EQ(count("POST", "/start"), 1u);
  EXPECT_EQ(count("POST", "/containers/abc/start"), 1u);
  EXPECT_EQ(count("POST", "/stop"), 1u);
  EXPECT_EQ(count("POST", "/containers/multi/stop"), 1u);
  EXPECT_EQ(engine.container("abc").state, "running");
  EXPECT_EQ(engine.container("multi").state, "exited");
  // Nothing is logged for the names that matched no container.
  EXPECT_FALSE(logs.contains(" ab."));
  EXPECT_FALSE(logs.contains("abcd"));
}

TEST_F(DockerManagerTest, RemovalWaitsOnlyWhenAContainerExists) {
  // The default pause is 8 s, both as the constant and as what the single-argument constructor
  // uses.
  EXPECT_EQ(DockerManager::kRemovalPause, 8s);
  EXPECT_EQ(DockerManager(EngineClient(engine.address())).removal_pause(), 8s);
  engine.add_container({.names = {"/gone"}, .state = "exited"});
  test::LogCapture logs;
  const auto pause = 400ms;
  auto elapsed = [](DockerManagerTest* t, std::string name, std::chrono::milliseconds p) {
    auto start = std::chrono::steady_clock::now();
    test::run(t->manager(p).remove_container(std::move(name), t->fresh));
    return std::chrono::steady_clock::now() - start;
  };
  // A missing container returns before any pause and sends no DELETE, so the flag stays true.
  EXPECT_LT(elapsed(this, "missing", pause), pause);
  EXPECT_TRUE(fresh->get());
  EXPECT_EQ(count("DELETE", "/containers/"), 0u);
  EXPECT_TRUE(logs.contains("INFO: Attempting to remove container missing.\n"));
  EXPECT_TRUE(logs.contains("INFO: No container with name missing found.\n"));
  EXPECT_FALSE(logs.contains("Mandatory sleep"));

  // An existing container is force-removed and then the full pause is waited, even though the
  // container was already stopped. The removal also clears the flag.
  EXPECT_GE(elapsed(this, "gone", pause), pause);  // even though it is already stopped
  EXPECT_FALSE(fresh->get());
  auto del = engine.requests_matching("DELETE", "/containers/");
  ASSERT_EQ(del.size(), 1u);
  // Removal is forced, while removing volumes and links stays off.
  EXPECT_EQ(del[0].target, "/v1.43/containers/gone?v=false&force=true&link=false");
  EXPECT_FALSE(engine.container("gone").exists);
  EXPECT_NE(logs.text().find("INFO: Container with name gone exists, starting removal.\n"),
            std::string::npos);
  // The "exists" record must come before the sleep record, meaning the wait happens after removal
  // has begun.
  EXPECT_LT(logs.text().find("starting removal."), logs.text().find("INFO: Mandatory sleep of 8 seconds\n"));
  EXPECT_TRUE(logs.contains("INFO: Successfully removed container gone.\n"));
}

TEST_F(DockerManagerTest, AFailedRemovalIsLoggedAndSwallowed) {
  engine.add_container({.names = {"/stuck"}, .state = "running"});
  engine.set_script([](const test::EngineRequest& r) -> std::optional<test::ScriptedAnswer> {
    // The engine answers every DELETE with 409. The failure is recorded as an error, and test::run
    // returns normally with nothing thrown.
    if (r.method == "DELETE") return test::ScriptedAnswer{409, R"({"message":"removal of container stuck is already in progress"})"};
    return std::nullopt;
  });
  test::LogCapture logs;
  test::run(manager().remove_container("stuck", fresh));
  EXPECT_TRUE(logs.contains("ERROR: Failed to remove container stuck.\n"));
}

TEST_F(DockerManagerTest, StartResetsTheLogPositionToTheMomentOfTheStart) {
  engine.add_container({.names = {"/prog"}, .state = "exited"});
  // A stale position file: a timestamp and refresh_tailing set to true.
  dir.write("log_positions/prog.json", R"({"last_position":{"prog":{"timestamp":"5"}},"refresh_tailing":true})");
  const std::int64_t before = time::now().unix_micros();
  test::run(manager().start_container("prog", fresh));
  const std::int64_t after = time::now().unix_micros();
  auto p = logs::LogPositions::load("prog");
  ASSERT_TRUE(p.has_value()) << p.error();
  // After a successful start, tailing refresh is cleared and the timestamp is the start moment in
  // microseconds, between the two clock readings.
  EXPECT_FALSE(p->refresh_tailing);
  auto ts = std::stoll(p->get_timestamp("prog").value_or("0"));
  EXPECT_GE(ts, before);
  EXPECT_LE(ts, after);

  // A failed start leaves the position alone.
  dir.write("log_positions/prog.json", R"({"last_position":{"prog":{"timestamp":"5"}},"refresh_tailing":true})");
  engine.set_script([](const test::EngineRequest& r) -> std::optional<test::ScriptedAnswer> {
    if (r.path.ends_with("/start")) return test::ScriptedAnswer{500, R"({"message":"OCI runtime create failed"})"};
    return std::nullopt;
  });
  test::LogCapture logs;
  test::run(manager().start_container("prog", fresh));
  // After a failed start, the file stays byte for byte as written, and the engine's message
  // appears in the records.
  EXPECT_EQ(dir.read("log_positions/prog.json"), R"({"last_position":{"prog":{"timestamp":"5"}},"refresh_tailing":true})");
  EXPECT_TRUE(logs.contains("OCI runtime create failed"));
}

TEST_F(DockerManagerTest, StopAsksForALogsRestartEvenWhenTheStopFails) {
  engine.add_container({.names = {"/prog"}, .state = "running"});
  engine.set_script([](const test::EngineRequest& r) -> std::optional<test::ScriptedAnswer> {
    if (r.path.ends_with("/stop")) return test::ScriptedAnswer{500, R"({"message":"cannot stop"})"};
    return std::nullopt;
  });
  test::LogCapture logs;
  test::run(manager().stop_container("prog", fresh));
  // Even when the stop request fails, the flag is cleared and no error record is written.
  EXPECT_FALSE(fresh->get());
  EXPECT_EQ(count("POST", "/containers/prog/stop"), 1u);
  EXPECT_FALSE(logs.contains("ERROR"));
}

TEST_F(DockerManagerTest, PullFailuresAfterTheStreamBeganAreFailures) {
  engine.add_registry_user("u", "p");
  engine.add_registry_image("reg.local/app:2");
  // The engine answers 200 and then reports an error inside the pull stream. Split writes deliver
  // that stream in pieces, and the result must still be a Stream error with no image stored.
  engine.fail_pull_in_band("reg.local/app:2", "unexpected EOF while downloading layer");
  engine.set_split_writes(true);
  test::LogCapture logs;
  auto r = test::run(manager().pull_image("app:2", "reg.local/", "u", "p"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, EngineError::Kind::Stream);
  EXPECT_TRUE(logs.contains(
      R"(ERROR: Unexpected error while pulling image app:2: Stream { error: "unexpected EOF while downloading layer" })"));
  EXPECT_FALSE(engine.has_local_image("reg.local/app:2"));
  auto pulls = engine.requests_matching("POST", "/images/create");
  ASSERT_EQ(pulls.size(), 1u);
  // The image name is joined to the host as given, trailing slash included, and percent-encoded:
  // "reg.local/" plus "app:2" becomes reg.local%2Fapp%3A2.
  EXPECT_EQ(pulls[0].target, "/v1.43/images/create?fromImage=reg.local%2Fapp%3A2");
}

TEST_F(DockerManagerTest, APullThatStopsProgressingIsCutOff) {
  engine.add_registry_image("reg.local/slow:1", false);
  engine.stall_pull("reg.local/slow:1");
  test::LogCapture logs;
  auto r = test::run([](DockerManagerTest* t) -> Task<std::expected<void, EngineError>> {
    auto docker = t->manager();
    // The idle timeout is set on this manager's engine client, so the stalled pull ends after 200
    // ms of silence with a Transport error.
    docker.engine().set_stream_idle_timeout(200ms);
    co_return co_await docker.pull_image("slow:1", "reg.local/", "u", "p");
  }(this));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, EngineError::Kind::Transport);
  EXPECT_TRUE(logs.contains("ERROR: Unexpected error while pulling image slow:1: Transport { message: "));
}

TEST_F(DockerManagerTest, MalformedAnswersAndAnUnreachableEngineNeverEndTheAgent) {
  engine.set_script([](const test::EngineRequest& r) -> std::optional<test::ScriptedAnswer> {
    // A truncated listing body must give a Decode error. A pull stream containing a line that is
    // not JSON must give a failed pull.
    if (r.path.ends_with("/containers/json")) return test::ScriptedAnswer{200, "[{\"Names\":"};
    if (r.path.ends_with("/images/create")) return test::ScriptedAnswer{200, "{\"status\":\"ok\"}\r\nnot json\r\n"};
    return std::nullopt;
  });
  test::LogCapture logs;
  test::run([](DockerManagerTest* t) -> Task<void> {
    auto docker = t->manager();
    auto listing = co_await docker.list_containers();
    EXPECT_FALSE(listing.has_value());
    if (!listing) {
      EXPECT_EQ(listing.error().kind, EngineError::Kind::Decode);
    }
    // Start, stop and removal must return without throwing when the listing cannot be read.
    co_await docker.start_container("p", t->fresh);
    co_await docker.stop_container("p", t->fresh);
    co_await docker.remove_container("p", t->fresh);
    auto pulled = co_await docker.pull_image("i:1", "", "u", "p");
    EXPECT_FALSE(pulled.has_value());

    // A socket path inside the temp directory that nothing listens on, so every call fails at the
    // transport level.
    DockerManager nowhere(EngineClient("unix://" + (t->dir.path() / "no.sock").string()), 20ms);
    auto none = co_await nowhere.list_containers();
    EXPECT_FALSE(none.has_value());
    if (!none) {
      EXPECT_EQ(none.error().kind, EngineError::Kind::Transport);
    }
    co_await nowhere.start_container("p", t->fresh);
    co_await nowhere.remove_container("p", t->fresh);
    auto pulled_nowhere = co_await nowhere.pull_image("i:1", "", "u", "p");
    EXPECT_FALSE(pulled_nowhere.has_value());
  }(this));
  // Nothing was started or removed, so the flag stays true. Each of the two managers records its
  // own pull error.
  EXPECT_TRUE(fresh->get());
  EXPECT_TRUE(logs.contains("ERROR: Failed to remove container p.\n"));
  EXPECT_EQ(logs.count("ERROR: Unexpected error while pulling image i:1: "), 2u);
}

TEST_F(DockerManagerTest, LogFramesCutAcrossReadsArriveWhole) {
  engine.add_container({.names = {"/talk"}, .state = "running"});
  engine.add_container({.names = {"/tty"}, .state = "exited", .tty = true});
  engine.set_split_writes(true);
  const auto at = fixed_moment();
  engine.append_log("talk", test::FakeLogKind::Stdout, "hello\n", at);
  // A 20000-byte stderr line written in pieces must still arrive as one frame. That frame is a
  // 31-byte timestamp prefix plus the 20001 content bytes.
  engine.append_log("talk", test::FakeLogKind::Stderr, std::string(20000, 'e') + "\n", at);
  engine.append_log("tty", test::FakeLogKind::Stdout, "raw line\r\n", at);
  test::run([](DockerManagerTest* t) -> Task<void> {
    EngineClient engine(t->engine.address());
    auto stream = co_await engine.logs("talk", LogsOptions{});
    if (!stream) throw std::runtime_error(stream.error().debug());
    auto a = co_await stream->next();
    auto b = co_await stream->next();
    if (!a || !*a || !b || !*b) throw std::runtime_error("missing frames");
    EXPECT_EQ((*a)->kind, LogStreamKind::Stdout);
    EXPECT_EQ((*a)->bytes, "2024-05-01T12:00:00.000000005Z hello\n");
    EXPECT_EQ((*b)->kind, LogStreamKind::Stderr);
    EXPECT_EQ((*b)->bytes.size(), 31u + 20001u);
    // A line written while following arrives; the stream ends when the container stops.
    t->engine.append_log("talk", test::FakeLogKind::Stdout, "later\n", t->fixed_moment());
    auto c = co_await stream->next();
    if (!c || !*c) throw std::runtime_error("missing the later frame");
    EXPECT_EQ((*c)->bytes, "2024-05-01T12:00:00.000000005Z later\n");
    // Stopping the container ends the followed stream. next() then yields a value whose inner
    // optional is empty, which is distinct from an error.
    EXPECT_TRUE((co_await engine.stop_container("talk")).has_value());
    auto end = co_await stream->next();
    EXPECT_TRUE(end.has_value() && !end->has_value());

    // The tty container's logs come as raw bytes without frame headers. They are read until the
    // stream ends and joined, and the CRLF is kept.
    auto raw = co_await engine.logs("tty", LogsOptions{});
    if (!raw) throw std::runtime_error(raw.error().debug());
    std::string text;
    for (;;) {
      auto f = co_await raw->next();
      if (!f) throw std::runtime_error(f.error().debug());
      if (!*f) break;
      text += (*f)->bytes;
    }
    EXPECT_EQ(text, "2024-05-01T12:00:00.000000005Z raw line\r\n");
  }(this));
  auto req = engine.requests_matching("GET", "/containers/talk/logs");
  ASSERT_EQ(req.size(), 1u);
  // Default LogsOptions ask to follow both streams with timestamps from the start, with no tail
  // limit.
  EXPECT_EQ(req[0].target,
            "/v1.43/containers/talk/logs?follow=true&stdout=true&stderr=true&timestamps=true&since=0&tail=all");
}
