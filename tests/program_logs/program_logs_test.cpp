// The program-logs task against the fake engine and a channel table of the test's own: what
// reaches a channel, in which batches, where the stored position goes, and that nothing is lost
// while a channel is down or a container restarts.
#include <gtest/gtest.h>
#include <boost/asio/strand.hpp>
#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>

#include "core/base64.hpp"
#include "core/json.hpp"
#include "core/rfc3339.hpp"
#include "logs/log_positions.hpp"
#include "program_logs/program_logs.hpp"
#include "support/fake_engine.hpp"
#include "support/log_capture.hpp"
#include "support/task_runner.hpp"
#include "support/test_util.hpp"

using namespace orvelan;
using namespace std::chrono_literals;
using program_logs::ProgramLogsDeps;
using SysClock = std::chrono::system_clock;

namespace {

// One delivered message as decoded: its body, and createdAt only when that field was an int64, so
// a test can check the moment the task attached to each line.
struct Received {
  std::string body;
  std::optional<std::int64_t> created_at;
};

// Stands in for the channel manager: channels open or closed at will, sends that fail at will,
// and every delivered message decoded.
class FakeChannels : public channels::ProgramLogChannels {
 public:
  // Records the new state under the lock first and only then bumps the change counter, so a woken
  // wait_for_program_channel re-checks and already sees the state it was woken for.
  void open(const std::string& id, bool is_open) {
    {
      std::lock_guard lk(m_);
      open_[id] = is_open;
    }
    // The counter's value means nothing; any new value wakes the subscribers of changes_.
    changes_.set(changes_.get() + 1);
  }
  // While set, every batch send is refused and counted in failed_, so a test can wait until the
  // task has tried a number of times.
  void fail_sends(bool fail) { fail_.store(fail); }

  // A program that was never opened counts as closed, the same as one opened with false.
  bool has_program_channel(std::string_view id) const override {
    std::lock_guard lk(m_);
    auto it = open_.find(std::string(id));
    return it != open_.end() && it->second;
  }
  // Subscribes before the first check, so an open() that lands between the check and the wait
  // still wakes the loop. After each wake it looks at the coroutine's cancellation state and
  // throws operation_aborted, which lets a shutdown end a task parked here.
  Task<void> wait_for_program_channel(std::string id) override {
    auto rx = changes_.subscribe();
    for (;;) {
      rx.borrow();
      if (has_program_channel(id)) co_return;
      co_await rx.changed();
      if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) {
        throw boost::system::system_error(asio::error::operation_aborted);
      }
    }
  }
  // Returns NoChannelFound on every call; only batch sends are recorded, so the tests only see
  // messages that came through send_program_batch_logs.
  Task<channels::ChannelResult<>> send_program_log(std::string, std::string, std::string) override {
    channels::ChannelProviderErr err{channels::ChannelProviderErrKind::NoChannelFound, "unused"};
    co_return std::unexpected(std::move(err));
  }
  // Every call checks that the timestamp argument is empty. When refusing, the batch is dropped
  // whole and nothing of it is recorded; otherwise its size goes to batches_ and its messages are
  // decoded in order, all under one lock so a reader never sees half a batch.
  Task<channels::ChannelResult<>> send_program_batch_logs(std::string id, std::vector<std::string> messages,
                                                          std::string timestamp) override {
    EXPECT_EQ(timestamp, "");
    std::lock_guard lk(m_);
    if (fail_.load()) {
      ++failed_;
      channels::ChannelProviderErr err{channels::ChannelProviderErrKind::CannotSendMsgErr, "test refuses"};
      co_return std::unexpected(std::move(err));
    }
    batches_[id].push_back(messages.size());
    for (const auto& text : messages) received_[id].push_back(decode(text));
    co_return channels::ChannelResult<>{};
  }

  // Returns a copy taken under the lock, so the test thread gets a snapshot while the task keeps
  // appending; an unknown id gives an empty vector.
  std::vector<Received> received(const std::string& id) const {
    std::lock_guard lk(m_);
    auto it = received_.find(id);
    return it == received_.end() ? std::vector<Received>{} : it->second;
  }
  std::vector<std::string> bodies(const std::string& id) const {
    std::vector<std::string> out;
    for (auto& r : received(id)) out.push_back(r.body);
    return out;
  }
  // Sizes of the accepted batches in order; 250 lines that are in the log at once give {100, 100,
  // 50}.
  std::vector<std::size_t> batches(const std::string& id) const {
    std::lock_guard lk(m_);
    auto it = batches_.find(id);
    return it == batches_.end() ? std::vector<std::size_t>{} : it->second;
  }
  int failed() const {
    std::lock_guard lk(m_);
    return failed_;
  }

 private:
  // The outer JSON carries a base64 "payload" that holds the inner JSON with "body" and
  // "createdAt"; the EXPECTs mark the test failed when a layer does not parse.
  static Received decode(const std::string& text) {
    auto outer = json::parse(text);
    EXPECT_TRUE(outer.has_value());
    auto inner_text = base64::decode(outer->as_object().at("payload").as_string());
    EXPECT_TRUE(inner_text.has_value());
    auto inner = json::parse(*inner_text);
    EXPECT_TRUE(inner.has_value());
    const auto& o = inner->as_object();
    Received r{std::string(o.at("body").as_string()), std::nullopt};
    if (o.at("createdAt").is_int64()) r.created_at = o.at("createdAt").as_int64();
    return r;
  }

  mutable std::mutex m_;
  std::map<std::string, bool> open_;
  // Only a wake-up signal for wait_for_program_channel; open_ holds the actual states.
  WatchCell<std::uint64_t> changes_{0};
  std::atomic<bool> fail_{false};
  int failed_ = 0;
  std::map<std::string, std::vector<std::size_t>> batches_;
  std::map<std::string, std::vector<Received>> received_;
};

// Counts the saves of one program's positions file: each save writes a temporary file of a new
// name and renames it over the old (the renames alone would be coalesced into one event).
class PositionWrites {
 public:
  // The directory is created before the watch because inotify_add_watch needs an existing path.
  // The watch starts when the object is built, so only saves after that point are counted. The
  // prefix "p1.json." matches the temporary names and not "p1.json" itself.
  PositionWrites(const std::filesystem::path& dir, std::string program_id)
      : prefix_(std::move(program_id) + ".json."), fd_(inotify_init1(IN_NONBLOCK)) {
    std::filesystem::create_directories(dir);
    inotify_add_watch(fd_, dir.c_str(), IN_CREATE);
  }
  ~PositionWrites() { ::close(fd_); }
  // The descriptor is non-blocking, so reading stops once no events are queued. Each event is its
  // header followed by ev->len bytes of name, which is how p steps to the next one. count_ keeps
  // growing across calls.
  int count() {
    alignas(inotify_event) char buf[8192];
    for (;;) {
      ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) break;
      for (char* p = buf; p < buf + n;) {
        auto* ev = reinterpret_cast<inotify_event*>(p);
        if (ev->len > 0 && std::string_view(ev->name).starts_with(prefix_)) ++count_;
        p += sizeof(inotify_event) + ev->len;
      }
    }
    return count_;
  }

 private:
  std::string prefix_;
  int fd_;
  int count_ = 0;
};

// Microseconds since the epoch as a decimal string, the form the stored positions take in these
// tests; seconds(1000) gives "1000000000".
std::string stamp(SysClock::time_point tp) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count();
  return std::to_string(ns / 1000);  // microseconds
}

class ProgramLogsTest : public ::testing::Test {
 protected:
  // device_programs reads `programs` under m and returns nullopt until a program has been added,
  // which the task treats as not getting the remote state. The shortened options keep each test to
  // seconds.
  ProgramLogsTest() {
    deps.device_programs = [this]() -> Task<std::optional<cloud::GetDeviceProgramsResponse>> {
      std::lock_guard lk(m);
      if (!programs) co_return std::nullopt;
      cloud::GetDeviceProgramsResponse r;
      for (auto& id : *programs) r.programs.push_back({id, id, false});
      co_return r;
    };
    deps.options.backtrack_wait = 300ms;
    deps.options.position_store_period = 0ms;  // a write per delivered batch, unless a test says otherwise
    deps.options.read_pace = 20ms;             // as much shorter than the batch period as in the agent
    deps.options.batch_period = 300ms;
    deps.options.handover_pause = 50ms;
    deps.options.restart_check = 100ms;
    deps.options.send_retry_pause = 100ms;
    deps.options.start_retry = 200ms;
  }

  // The container is named "/" + id in the fake engine, the id is appended to the cloud's list in
  // call order, and its channel is opened unless `channel` is false.
  void add_program(const std::string& id, const std::string& state = "running", bool channel = true) {
    engine.add_container({.names = {"/" + id}, .state = state});
    std::lock_guard lk(m);
    if (!programs) programs.emplace();
    programs->push_back(id);
    if (channel) channels->open(id, true);
  }
  // Starts the program-logs task; its shutdown sender stays with the test.
  void start() {
    // A new watch per start; the sender stays in `shutdown` so stop() can send true, or a test can
    // drop it.
    auto [tx, rx] = Watch<bool>::channel(false);
    shutdown.emplace(std::move(tx));
    // On a strand, as the supervisor runs it.
    task = TaskHandle::spawn(asio::make_strand(runner.pool().get_executor()),
                             program_logs::send_program_logs(deps, std::move(rx)));
  }
  // Sends true and waits for the task to end.
  void stop() {
    // ASSERT inside a void helper only returns from stop(), so a task that will not finish fails
    // the test here.
    shutdown->send(true);
    ASSERT_TRUE(test::wait_until([&] { return task.finished(); }, 20s));
  }
  // nullopt when no positions file loads for the program or it holds no timestamp for it.
  std::optional<std::string> position(const std::string& id) {
    auto p = logs::LogPositions::load(id);
    return p ? p->get_timestamp(id) : std::nullopt;
  }
  // Writes a positions file as the task would, so a test can begin from a stored position,
  // optionally with refresh_tailing set.
  void store_position(const std::string& id, std::string micros, bool refresh = false) {
    logs::LogPositions p;
    p.last_position[id] = {std::move(micros)};
    p.refresh_tailing = refresh;
    ASSERT_TRUE(p.save(id).has_value());
  }
  // Under the temporary ORVELAN_PROGRAMS_DIR, where p1's positions file is log_positions/p1.json.
  std::filesystem::path positions_dir() const { return dir.path() / "log_positions"; }

  test::FakeEngine engine;
  test::TempDir dir;
  // Declared after dir because it takes dir's path, and members are built in declaration order.
  test::ScopedEnv programs_dir{"ORVELAN_PROGRAMS_DIR", dir.path().string()};
  std::shared_ptr<FakeChannels> channels = std::make_shared<FakeChannels>();
  std::mutex m;
  std::optional<std::vector<std::string>> programs;
  // Built after engine and channels, whose address and pointer it takes.
  ProgramLogsDeps deps{channels, deploy::EngineClient(engine.address()), {}, {}};
  test::TaskRunner runner;
  std::optional<Watch<bool>::Sender> shutdown;
  TaskHandle task;
};

// Numbered lines with moments `step` apart from `base`.
void append_lines(test::FakeEngine& engine, const std::string& id, int from, int to, SysClock::time_point base,
                  std::chrono::milliseconds step = 10ms) {
  for (int i = from; i < to; ++i) {
    engine.append_log(id, i % 2 ? test::FakeLogKind::Stderr : test::FakeLogKind::Stdout, fmt::format("line {}\n", i),
                      base + i * step);
  }
}

// The bodies append_lines writes, trailing newline included.
std::vector<std::string> numbered(int from, int to) {
  std::vector<std::string> out;
  for (int i = from; i < to; ++i) out.push_back(fmt::format("line {}\n", i));
  return out;
}

}  // namespace

TEST_F(ProgramLogsTest, WithoutPositionTheWholeLogIsSentOnceAndThePositionFollowsTheLastDeliveredLine) {
  test::LogCapture logs;
  add_program("p1");
  auto base = SysClock::now() - 300s;
  append_lines(engine, "p1", 0, 5, base);
  engine.append_log("p1", test::FakeLogKind::System, "not a line\n", base);
  start();
  ASSERT_TRUE(test::wait_until([&] { return channels->received("p1").size() >= 5; }));
  append_lines(engine, "p1", 5, 8, base);
  ASSERT_TRUE(test::wait_until([&] { return channels->received("p1").size() >= 8; }));
  ASSERT_TRUE(test::wait_until([&] { return position("p1") == stamp(base + 7 * 10ms - 60s); }));
  EXPECT_EQ(channels->bodies("p1"), numbered(0, 8));
  auto first = channels->received("p1").front();
  EXPECT_EQ(first.created_at, std::chrono::duration_cast<std::chrono::nanoseconds>(base.time_since_epoch()).count());
  auto reqs = engine.requests_matching("GET", "/containers/p1/logs");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].query.at("since"), "0");
  EXPECT_EQ(reqs[0].query.at("timestamps"), "true");
  EXPECT_EQ(reqs[0].query.at("follow"), "true");
  // With no stored position there is no backtracking.
  EXPECT_FALSE(logs.contains("Backtracking logs"));
  stop();
  EXPECT_TRUE(logs.contains("INFO: Starting fetching and sending program logs for any active program channels."));
  EXPECT_EQ(logs.count_records("DEBUG: Shutdown signal received for program logs, exiting."), 1u);
  EXPECT_EQ(logs.count_records("INFO: Stopped fetching and sending program logs."), 1u);
  EXPECT_EQ(logs.count_records("DEBUG: Cancellation signal received for program logs."), 1u);
  EXPECT_EQ(channels->bodies("p1").size(), 8u);  // sent once
}

// The stored position is s = 1714564800 s + 30 s. The log is asked for from that second less 60,
// i.e. 1714564770. Only lines strictly after s are sent: "before" and "equal" are skipped, "just
// after" at s + 1 µs goes out, and so does the empty line.
TEST_F(ProgramLogsTest, AStoredPositionIsBacktrackedAfterAWaitAndOnlyLaterLinesAreSent) {
  test::LogCapture logs;
  add_program("p1");
  auto s = SysClock::time_point(std::chrono::seconds(1714564800)) + 30s;
  store_position("p1", stamp(s));
  engine.append_log("p1", test::FakeLogKind::Stdout, "before\n", s - 40s);
  engine.append_log("p1", test::FakeLogKind::Stdout, "equal\n", s);
  engine.append_log("p1", test::FakeLogKind::Stdout, "just after\n", s + 1us);
  engine.append_log("p1", test::FakeLogKind::Stdout, "later\n", s + 15s);
  engine.append_log("p1", test::FakeLogKind::Stdout, "", s + 16s);  // a line that is only "timestamp "
  auto started = std::chrono::steady_clock::now();
  start();
  ASSERT_TRUE(test::wait_until([&] { return channels->received("p1").size() >= 3; }));
  auto reqs = engine.requests_matching("GET", "/containers/p1/logs");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].query.at("since"), std::to_string(1714564800 + 30 - 60));
  // The logs request came only after the backtrack wait had passed.
  EXPECT_GE(std::chrono::steady_clock::now() - started, deps.options.backtrack_wait);
  EXPECT_TRUE(logs.contains(fmt::format("Backtracking logs for program_id: p1 with the position timestamp: {}",
                                        1714564800 + 30)));
  EXPECT_EQ(channels->bodies("p1"), (std::vector<std::string>{"just after\n", "later\n", ""}));
  // The stored position follows the last delivered line, the empty one at s + 16 s, less 60 s.
  ASSERT_TRUE(test::wait_until([&] { return position("p1") == stamp(s + 16s - 60s); }));
  stop();
}

// The stored position, 1000 s after the epoch, is long before these lines, so all 250 are sent.
// Because they are all in the log at once they go out as 100, 100 and 50. With a zero store period
// each delivered batch gives one write, three in all.
TEST_F(ProgramLogsTest, LinesArrivingAtOnceGoOutInBatchesOfAHundredWithOnePositionWriteEach) {
  add_program("p1");
  store_position("p1", stamp(SysClock::time_point(std::chrono::seconds(1000))));
  PositionWrites writes(positions_dir(), "p1");
  auto base = SysClock::now() - 600s;
  append_lines(engine, "p1", 0, 250, base, 1ms);
  start();
  ASSERT_TRUE(test::wait_until([&] { return channels->received("p1").size() >= 250; }));
  EXPECT_EQ(channels->batches("p1"), (std::vector<std::size_t>{100, 100, 50}));
  EXPECT_EQ(channels->bodies("p1"), numbered(0, 250));
  ASSERT_TRUE(test::wait_until([&] { return position("p1") == stamp(base + 249ms - 60s); }));
  stop();
  EXPECT_EQ(writes.count(), 3);  // one per delivered batch
}

TEST_F(ProgramLogsTest, ABusyProgramsPositionIsWrittenOncePerPeriodAndTheNewestWhenTheTaskStops) {
  deps.options.position_store_period = std::chrono::hours(1);
  add_program("p1");
  store_position("p1", stamp(SysClock::time_point(std::chrono::seconds(1000))));
  PositionWrites writes(positions_dir(), "p1");
  auto base = SysClock::now() - 600s;
  append_lines(engine, "p1", 0, 250, base, 1ms);
  start();
  ASSERT_TRUE(test::wait_until([&] { return channels->received("p1").size() >= 250; }));
  EXPECT_EQ(channels->batches("p1"), (std::vector<std::size_t>{100, 100, 50}));
  // The first delivered batch is stored at once; the next two wait for the period.
  EXPECT_EQ(position("p1"), stamp(base + 99ms - 60s));
  stop();
  EXPECT_EQ(position("p1"), stamp(base + 249ms - 60s));
  EXPECT_EQ(writes.count(), 2);
}

// With refresh_tailing set every line is still sent, but the positions file stays the same byte
// for byte and no temporary file is created.
TEST_F(ProgramLogsTest, WhileRefreshTailingIsSetLinesAreSentAndThePositionStays) {
  add_program("p1");
  auto s = SysClock::now() - 500s;
  store_position("p1", stamp(s), /*refresh=*/true);
  const std::string before = dir.read("log_positions/p1.json");
  PositionWrites writes(positions_dir(), "p1");
  append_lines(engine, "p1", 0, 20, s + 1s);
  start();
  ASSERT_TRUE(test::wait_until([&] { return channels->received("p1").size() >= 20; }));
  append_lines(engine, "p1", 20, 30, s + 1s);
  ASSERT_TRUE(test::wait_until([&] { return channels->received("p1").size() >= 30; }));
  stop();
  EXPECT_EQ(writes.count(), 0);
  EXPECT_EQ(dir.read("log_positions/p1.json"), before);
}

// "stopped" has an exited container, "nocontainer" is only in the cloud's list, and "notlisted"
// only in the engine. Only c and a are tailed, so the test waits for two logs requests.
TEST_F(ProgramLogsTest, OnlyProgramsWithARunningContainerAreTailedInTheCloudsOrder) {
  test::LogCapture logs;
  add_program("c");
  add_program("stopped", "exited");
  add_program("a");
  {
    std::lock_guard lk(m);
    programs->push_back("nocontainer");
  }
  engine.add_container({.names = {"/notlisted"}});
  start();
  ASSERT_TRUE(test::wait_until([&] { return engine.requests_matching("GET", "/logs").size() >= 2; }));
  // Inspections apart from the container list; the three programs that have a container are
  // inspected, and nocontainer and notlisted never are.
  auto inspects = engine.requests_matching("GET", "/json");
  std::vector<std::string> inspected;
  for (auto& r : inspects) {
    if (r.path != "/v1.43/containers/json") inspected.push_back(r.path);
  }
  EXPECT_EQ(inspected.size(), 3u);
  EXPECT_EQ(engine.requests_matching("GET", "/containers/stopped/logs").size(), 0u);
  EXPECT_EQ(engine.requests_matching("GET", "/containers/notlisted").size(), 0u);
  EXPECT_EQ(engine.requests_matching("GET", "/containers/nocontainer").size(), 0u);
  stop();
  EXPECT_FALSE(logs.contains("stopped"));
  // One cancellation record per tailing task: c and a.
  EXPECT_EQ(logs.count_records("DEBUG: Cancellation signal received for program logs."), 2u);
}

// With `programs` unset, device_programs returns nullopt, so the error is logged and no logs are
// requested. Once the list is set, a later attempt picks p1 up and its three lines arrive.
TEST_F(ProgramLogsTest, WithoutTheDeviceProgramsNothingIsTailedAndItIsTriedAgain) {
  test::LogCapture logs;
  engine.add_container({.names = {"/p1"}});
  channels->open("p1", true);
  start();
  ASSERT_TRUE(logs.wait_for_records("ERROR: Could not get remote state, so didn't start program logging.", 1));
  EXPECT_TRUE(engine.requests_matching("GET", "/logs").empty());
  {
    std::lock_guard lk(m);
    programs.emplace(std::vector<std::string>{"p1"});
  }
  append_lines(engine, "p1", 0, 3, SysClock::now() - 100s);
  ASSERT_TRUE(test::wait_until([&] { return channels->received("p1").size() >= 3; }));
  stop();
}

// A channel that is down for longer than the back-tracking margin while lines keep coming: once
// it is back, every line has arrived, in order (lines may come twice).
struct DownCase {
  // Used as the instantiated test's name suffix.
  const char* name;
  bool channel_gone;  // else: listed, but every send fails
};
// The full ProgramLogsTest fixture, run once per DownCase.
class ChannelDownTest : public ProgramLogsTest, public ::testing::WithParamInterface<DownCase> {};

TEST_P(ChannelDownTest, EveryLineArrivesInOrderOnceTheChannelIsBack) {
  add_program("p1");
  auto base = SysClock::now() - 2000s;
  const auto step = std::chrono::milliseconds(10s);  // 40 lines span 400 s
  append_lines(engine, "p1", 0, 5, base, step);
  start();
  ASSERT_TRUE(test::wait_until([&] { return channels->received("p1").size() >= 5; }));
  if (GetParam().channel_gone) {
    channels->open("p1", false);
  } else {
    channels->fail_sends(true);
  }
  append_lines(engine, "p1", 5, 20, base, step);
  if (!GetParam().channel_gone) {
    // Two refusals show that the task kept retrying while sends failed.
    ASSERT_TRUE(test::wait_until([&] { return channels->failed() >= 2; }));
  }
  append_lines(engine, "p1", 20, 35, base, step);
  std::this_thread::yield();
  if (GetParam().channel_gone) {
    channels->open("p1", true);
  } else {
    channels->fail_sends(false);
  }
  append_lines(engine, "p1", 35, 40, base, step);
  ASSERT_TRUE(test::wait_until([&] {
    auto b = channels->bodies("p1");
    return !b.empty() && b.back() == "line 39\n";
  }, 30s));
  auto bodies = channels->bodies("p1");
  // First arrivals in order, and nothing missing.
  std::vector<std::string> firsts;
  for (auto& b : bodies) {
    if (std::find(firsts.begin(), firsts.end(), b) == firsts.end()) firsts.push_back(b);
  }
  EXPECT_EQ(firsts, numbered(0, 40));
  // A repeat only ever starts again from an earlier line and runs on in order.
  for (std::size_t i = 1; i < bodies.size(); ++i) {
    int prev = std::stoi(bodies[i - 1].substr(5)), cur = std::stoi(bodies[i].substr(5));
    if (cur != prev + 1) {
      EXPECT_LT(cur, prev) << "skipped from " << prev << " to " << cur;
    }
  }
  EXPECT_TRUE(test::wait_until([&] { return position("p1") == stamp(base + 39 * step - 60s); }));
  stop();
}

INSTANTIATE_TEST_SUITE_P(Cases, ChannelDownTest,
                         ::testing::Values(DownCase{"NoChannel", true}, DownCase{"SendsFail", false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ProgramLogsTest, AContainerThatStopsAndRunsAgainIsFollowedAgain) {
  add_program("p1");
  auto base = SysClock::now() - 100s;
  append_lines(engine, "p1", 0, 3, base, 1s);
  start();
  ASSERT_TRUE(test::wait_until([&] { return channels->received("p1").size() >= 3; }));
  deploy::EngineClient client(engine.address());
  ASSERT_TRUE(test::run(client.stop_container("p1")).has_value());
  ASSERT_TRUE(test::wait_until([&] { return engine.requests_matching("GET", "/containers/p1/json").size() >= 3; }));
  append_lines(engine, "p1", 3, 5, base, 1s);  // written while stopped: still in the log
  ASSERT_TRUE(test::run(client.start_container("p1")).has_value());
  append_lines(engine, "p1", 5, 8, base, 1s);
  ASSERT_TRUE(test::wait_until([&] {
    auto b = channels->bodies("p1");
    return !b.empty() && b.back() == "line 7\n";
  }));
  std::vector<std::string> firsts;
  for (auto& b : channels->bodies("p1")) {
    if (std::find(firsts.begin(), firsts.end(), b) == firsts.end()) firsts.push_back(b);
  }
  EXPECT_EQ(firsts, numbered(0, 8));
  stop();
}

// After removal at most one more inspection comes in five check periods. No cancellation is logged
// at stop, so the tailing ended by itself.
TEST_F(ProgramLogsTest, ARemovedContainerEndsItsTailingQuietly) {
  test::LogCapture logs;
  add_program("p1");
  start();
  ASSERT_TRUE(test::wait_until([&] { return engine.requests_matching("GET", "/containers/p1/logs").size() >= 1; }));
  deploy::EngineClient client(engine.address());
  ASSERT_TRUE(test::run(client.remove_container("p1")).has_value());
  ASSERT_TRUE(test::wait_until([&] {
    return engine.container("p1").exists == false &&
           !engine.requests_matching("GET", "/containers/p1/json").empty();
  }));
  auto inspects = engine.requests_matching("GET", "/containers/p1/json").size();
  std::this_thread::sleep_for(5 * deps.options.restart_check);  // no further inspection comes
  EXPECT_LE(engine.requests_matching("GET", "/containers/p1/json").size(), inspects + 1);
  stop();
  EXPECT_EQ(logs.count_records("DEBUG: Cancellation signal received for program logs."), 0u);
}

// Each program waits somewhere else: "streaming" on its stream, "nochannel" for its channel,
// "backtracking" in the hour-long wait, "stopping" in the restart check. Four cancellation records
// show the shutdown reached each of them, and "nochannel" never asked for its logs.
TEST_F(ProgramLogsTest, ShutdownEndsEveryTailingTaskWhereverItWaits) {
  test::LogCapture logs;
  deps.options.backtrack_wait = 1h;
  add_program("streaming");
  add_program("nochannel", "running", /*channel=*/false);
  add_program("backtracking");
  store_position("backtracking", stamp(SysClock::now()));
  add_program("stopping");
  append_lines(engine, "streaming", 0, 3, SysClock::now() - 10s);
  start();
  ASSERT_TRUE(test::wait_until([&] { return channels->received("streaming").size() >= 3; }));
  ASSERT_TRUE(logs.wait_for("Backtracking logs for program_id: backtracking"));
  deploy::EngineClient client(engine.address());
  ASSERT_TRUE(test::run(client.stop_container("stopping")).has_value());
  stop();
  EXPECT_EQ(logs.count_records("DEBUG: Cancellation signal received for program logs."), 4u);
  EXPECT_EQ(logs.count_records("INFO: Stopped fetching and sending program logs."), 1u);
  EXPECT_TRUE(engine.requests_matching("GET", "/containers/nochannel/logs").empty());
}

// Dropping the sender alone ends the task: it logs the stop once and never logs a received
// shutdown signal.
TEST_F(ProgramLogsTest, TheLossOfTheShutdownSenderEndsTheTask) {
  test::LogCapture logs;
  add_program("p1");
  start();
  ASSERT_TRUE(test::wait_until([&] { return engine.requests_matching("GET", "/containers/p1/logs").size() >= 1; }));
  shutdown.reset();
  ASSERT_TRUE(test::wait_until([&] { return task.finished(); }, 20s));
  EXPECT_EQ(logs.count_records("INFO: Stopped fetching and sending program logs."), 1u);
  EXPECT_FALSE(logs.contains("Shutdown signal received"));
}
