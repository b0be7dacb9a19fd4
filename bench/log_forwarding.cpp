// Program log forwarding: container output from the fake engine through the program-logs task and
// the real channel manager to the fake channel server. Prints, for 10 programs writing 2,000
// lines/s in total, the CPU time of the agent's threads (and of the whole process, fakes
// included) per 1,000 lines and as a share of one core, the position writes per 1,000 lines,
// and then the line-to-channel latency (median, p99) of one program writing 10 lines/s.
// Usage: bench_log_forwarding [seconds-per-phase=20]
#include <fcntl.h>
#include <pthread.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "channels/channel_manager.hpp"
#include "core/base64.hpp"
#include "core/blocking.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "program_logs/program_logs.hpp"
#include "support/fake_channel_server.hpp"
#include "support/fixed_grants.hpp"
#include "support/fake_engine.hpp"
#include "support/task_runner.hpp"
#include "support/test_util.hpp"

using namespace orvelan;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// Defaults, overridden by the second and third arguments. The producer derives its per-tick line
// count from them.
static int kPrograms = 10;
static int kLinesPerSecond = 2000;

// The CPU clocks of every thread of a pool, found by occupying all of them at once.
std::vector<clockid_t> thread_clocks(asio::thread_pool& pool, int threads) {
  // Shared with the pool's jobs, which may still be leaving when this returns.
  struct Gather {
    std::mutex m;
    std::condition_variable cv;
    std::vector<clockid_t> clocks;
    int arrived = 0;
  };
  // Shared ownership keeps Gather alive for jobs still returning from their wait after this
  // function has returned.
  auto g = std::make_shared<Gather>();
  for (int i = 0; i < threads; ++i) {
    // The pool needs at least `threads` threads: every job blocks until `threads` jobs have
    // arrived, so fewer threads would never all arrive.
    asio::post(pool, [g, threads] {
      clockid_t c;
      pthread_getcpuclockid(pthread_self(), &c);
      std::unique_lock lk(g->m);
      g->clocks.push_back(c);
      ++g->arrived;
      g->cv.notify_all();
      // Held until every thread has come, so that no thread takes two of the jobs.
      g->cv.wait(lk, [&] { return g->arrived >= threads; });
    });
  }
  std::unique_lock lk(g->m);
  g->cv.wait(lk, [&] { return g->arrived >= threads; });
  return g->clocks;
}

// Sums the CPU time, in seconds, that each thread clock has accumulated since its thread started.
double cpu_of(const std::vector<clockid_t>& clocks) {
  double s = 0;
  for (auto c : clocks) {
    timespec ts{};
    clock_gettime(c, &ts);
    s += ts.tv_sec + ts.tv_nsec / 1e9;
  }
  return s;
}

// User plus system time of every thread in the process, including the fakes.
double process_cpu() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_utime.tv_usec / 1e6 + u.ru_stime.tv_sec + u.ru_stime.tv_usec / 1e6;
}

// Position file saves in the directory: each writes a temporary file of a new name and renames
// it over the old (the renames alone would be coalesced into one event).
class WriteCounter {
 public:
  // The directory is created first because inotify cannot watch a path that does not exist. Only
  // IN_CREATE is watched, non-blocking.
  explicit WriteCounter(const std::filesystem::path& dir) : fd_(inotify_init1(IN_NONBLOCK)) {
    std::filesystem::create_directories(dir);
    inotify_add_watch(fd_, dir.c_str(), IN_CREATE);
  }
  ~WriteCounter() { ::close(fd_); }
  // Drains every pending event without blocking and returns a running total, so callers subtract
  // two readings. Each event is a header followed by `len` bytes of name, hence the step.
  std::size_t count() {
    alignas(inotify_event) char buf[65536];
    for (;;) {
      ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) break;
      for (char* p = buf; p < buf + n;) {
        auto* ev = reinterpret_cast<inotify_event*>(p);
        if (ev->len > 0 && std::string_view(ev->name).find(".json.") != std::string_view::npos) ++count_;
        p += sizeof(inotify_event) + ev->len;
      }
    }
    return count_;
  }

 private:
  int fd_;
  std::size_t count_ = 0;
};

// Takes the JSON text, base64-decodes its "payload" string, parses that as JSON and returns its
// "body". The latency phase matches this body against the lines it wrote.
std::string body_of(const std::string& text) {
  auto outer = json::parse(text);
  auto inner = json::parse(*base64::decode(outer->as_object().at("payload").as_string()));
  return std::string(inner->as_object().at("body").as_string());
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 20;
  if (argc > 2) kPrograms = std::atoi(argv[2]);
  if (argc > 3) kLinesPerSecond = std::atoi(argv[3]);
  // Line buffering makes each result line appear as soon as it is printed, even when output is
  // piped.
  setvbuf(stdout, nullptr, _IOLBF, 0);
  int devnull = ::open("/dev/null", O_WRONLY);
  log::set_output_fd(devnull);

  test::TempDir dir;
  test::ScopedEnv programs_env("ORVELAN_PROGRAMS_DIR", dir.path().string());
  test::FakeEngine engine;
  test::FakeChannelServer server;
  std::vector<std::string> ids;
  std::vector<channels::ChannelGrant> grants;
  // Each program gets a container named "/prog-i" in the fake engine and a grant for path
  // "/prog-i" on the channel server.
  for (int i = 0; i < kPrograms; ++i) {
    ids.push_back(fmt::format("prog-{}", i));
    engine.add_container({.names = {"/" + ids.back()}});
    grants.push_back({server.url("/" + ids.back(), "token=t"), channels::program_log_channel_name(ids.back()),
                      {"program-log-channel", ids.back()}});
  }
  // Set up before the log task starts, so that every position save is seen.
  WriteCounter writes(dir.path() / "log_positions");

  auto delivered = [&] {
    std::size_t n = 0;
    for (auto& id : ids) n += server.message_count("/" + id);
    return n;
  };

  {
    test::TaskRunner runner{2};
    // Agent CPU is measured on two runner threads plus two blocking-pool threads. save_clocks
    // keeps only the blocking pool's, where position files are written.
    auto agent_clocks = thread_clocks(runner.pool(), 2);
    (void)blocking::pool();
    auto blocking_clocks = thread_clocks(blocking::pool(), 2);
    const auto save_clocks = blocking_clocks;
    agent_clocks.insert(agent_clocks.end(), blocking_clocks.begin(), blocking_clocks.end());

    channels::ChannelManagerOptions options;
    options.ws.tls = test::FakeChannelServer::client_tls();
    auto manager = channels::ChannelManager::create(std::make_shared<test::FixedGrants>(grants), options);
    auto fresh = make_program_logs_fresh();
    if (!runner.run(manager->initialize(runner.group(), fresh))) {
      std::printf("channel manager failed to open the channels\n");
      return 1;
    }
    // device_programs lists every id, so the task forwards the logs of all programs.
    program_logs::ProgramLogsDeps deps{manager, deploy::EngineClient(engine.address()), {}, {}};
    deps.device_programs = [ids]() -> Task<std::optional<cloud::GetDeviceProgramsResponse>> {
      cloud::GetDeviceProgramsResponse r;
      for (auto& id : ids) r.programs.push_back({id, id, false});
      co_return r;
    };
    // Starts at false; sending true at the end tells the log task to stop.
    auto [tx, rx] = Watch<bool>::channel(false);
    auto task = TaskHandle::spawn(asio::make_strand(runner.pool().get_executor()),
                                  program_logs::send_program_logs(deps, std::move(rx)));

    // Phase 1: 2,000 lines/s over 10 programs, written every 10 ms.
    std::atomic<bool> producing{true};
    std::atomic<std::size_t> written{0};
    std::thread producer([&] {
      auto next = Clock::now();
      std::size_t seq = 0;
      // Integer division: 2000 / 100 / 10 = 2 lines per program per 10 ms tick. A rate such as 500
      // with 10 programs gives 0, and nothing is written.
      const int per_tick = kLinesPerSecond / 100 / kPrograms;
      while (producing.load()) {
        for (auto& id : ids) {
          for (int k = 0; k < per_tick; ++k) {
            engine.append_log(id, test::FakeLogKind::Stdout, fmt::format("line {} of a program at work\n", seq++));
          }
        }
        written += per_tick * kPrograms;
        // Sleeping to an absolute deadline keeps the rate steady however long the writes take.
        next += 10ms;
        std::this_thread::sleep_until(next);
      }
    });
    // A timeout only prints a message; the measurement still runs.
    if (!test::wait_until([&] { return delivered() > 0; }, 30s)) {
      std::printf("no line delivered within 30 s; open channels: %zu of %d\n", manager->channel_count(), kPrograms);
    }
    std::this_thread::sleep_for(3s);  // past the first batches
    // Baselines are taken after the warm-up, and the counters are cumulative, so each figure is a
    // difference of two readings.
    const double cpu0 = cpu_of(agent_clocks), proc0 = process_cpu(), save0 = cpu_of(save_clocks);
    const std::size_t lines0 = delivered(), writes0 = writes.count(), written0 = written.load();
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    const double cpu = cpu_of(agent_clocks) - cpu0, proc = process_cpu() - proc0, save = cpu_of(save_clocks) - save0;
    const std::size_t lines = delivered() - lines0, nwrites = writes.count() - writes0;
    const std::size_t offered = written.load() - written0;
    // The producer stops only after the interval has been measured, so the load lasts the whole
    // interval.
    producing = false;
    producer.join();

    std::printf("log forwarding, %d programs, %d lines/s offered, %d s\n", kPrograms, kLinesPerSecond, seconds);
    std::printf("  lines delivered      %zu of %zu offered (%.0f lines/s)\n", lines, offered, lines / wall);
    // Seconds × 1e6 / lines gives ms per 1,000 lines: 0.2 s for 40,000 lines gives 5 ms. The max
    // avoids dividing by zero.
    std::printf("  agent threads CPU    %.3f s  = %.2f ms per 1,000 lines, %.2f %% of one core\n", cpu,
                1e6 * cpu / std::max<std::size_t>(lines, 1), 100.0 * cpu / wall);
    std::printf("    of which saves     %.3f s  = %.2f %% of one core (the blocking pool: position files)\n", save,
                100.0 * save / wall);
    std::printf("  whole process CPU    %.3f s  = %.2f ms per 1,000 lines, %.2f %% of one core (fakes included)\n",
                proc, 1e6 * proc / std::max<std::size_t>(lines, 1), 100.0 * proc / wall);
    // Lines per write is shown as 0 when nothing was saved.
    std::printf("  position writes      %zu = %.2f per 1,000 lines (%.1f lines per write)\n", nwrites,
                1000.0 * nwrites / std::max<std::size_t>(lines, 1),
                nwrites ? static_cast<double>(lines) / nwrites : 0.0);

    // Let the backlog drain before the latency phase.
    test::wait_until([&] { return delivered() >= written.load(); }, 60s);

    // Phase 2: one program, 10 lines/s; latency from the write to the engine's log to arrival.
    std::map<std::string, Clock::time_point> sent_at;
    const std::string& id = ids[0];
    const std::size_t before = server.message_count("/" + id);
    // At least 50 lines; 20 s gives 200, one every 100 ms.
    const int n = std::max(50, seconds * 10);
    auto next = Clock::now();
    for (int i = 0; i < n; ++i) {
      std::string body = fmt::format("latency {}\n", i);
      // The body is unique per i, so it keys the send time. The time is taken before the append,
      // so the latency includes the fake engine.
      sent_at[body] = Clock::now();
      engine.append_log(id, test::FakeLogKind::Stdout, body);
      next += 100ms;
      std::this_thread::sleep_until(next);
    }
    // Lines still missing after 30 s are simply left out of the figures.
    test::wait_until([&] { return server.message_count("/" + id) >= before + n; }, 30s);
    std::vector<double> lat;
    auto msgs = server.messages("/" + id);
    // Only messages after the baseline count, and bodies that are not in sent_at, such as leftover
    // load lines, are skipped.
    for (std::size_t i = before; i < msgs.size(); ++i) {
      auto it = sent_at.find(body_of(msgs[i].text));
      if (it != sent_at.end()) lat.push_back(std::chrono::duration<double, std::milli>(msgs[i].at - it->second).count());
    }
    std::sort(lat.begin(), lat.end());
    if (lat.empty()) {
      std::printf("  latency: nothing arrived\n");
    } else {
      // Index is p × size, capped at the last entry: with 200 latencies, p99 picks index 198.
      auto pct = [&](double p) { return lat[std::min(lat.size() - 1, static_cast<std::size_t>(p * lat.size()))]; };
      std::printf("  latency at 10 lines/s  lines=%zu  p50=%.0f ms  p99=%.0f ms  max=%.0f ms\n", lat.size(), pct(0.5),
                  pct(0.99), lat.back());
    }

    // Stop signal, then up to 30 s for the task to end before the block destroys the runner and
    // manager.
    tx.send(true);
    test::wait_until([&] { return task.finished(); }, 30s);
  }
  return 0;
}
