// The local web server of the built agent under load: 50 concurrent keep-alive HTTP/1.1 clients
// ask "/state", then "/apps" (the fake engine lists 20 programs and 4 other containers), for a
// fixed time each; prints requests per second, p50 and p99 latency, the agent's peak memory
// (VmHWM) and the size of the embedded device screen.
// Usage: bench_web_server [agent-binary] [seconds-per-route=10] [clients=50]
// (the binary may also come from ORVELAN_AGENT_BINARY).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "support/fake_engine.hpp"
#include "support/test_util.hpp"
#include "web/embedded_files.hpp"

using namespace orvelan;
using Clock = std::chrono::steady_clock;

namespace {

// Reads the kernel's peak resident size for the process from its status file; stol skips the
// spaces after the "VmHWM:" prefix and stops at the unit, so a line "VmHWM:    5120 kB" gives
// 5120, and -1 means the file could not be read or had no such line.
long peak_rss_kib(int pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// One keep-alive client: request, read the whole answer (Content-Length), repeat.
class Client {
 public:
  // A failed connect leaves fd_ negative, which get reports as -1 from then on.
  explicit Client(std::uint16_t port) : fd_(test::connect_loopback(port)) {}
  ~Client() {
    if (fd_ >= 0) ::close(fd_);
  }
  // The status, or -1 when the connection failed.
  int get(const std::string& request) {
    if (fd_ < 0) return -1;
    // A short write counts as a failed connection; the remainder is never retried.
    if (::write(fd_, request.data(), request.size()) != static_cast<ssize_t>(request.size())) return -1;
    std::size_t header_end;
    // buf_ may already hold bytes read past the previous answer, so the header search starts on
    // them before reading more.
    while ((header_end = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) return -1;
    }
    // Offset 9 skips "HTTP/1.1 ", so for "HTTP/1.1 200 OK" atoi reads 200.
    int status = std::atoi(buf_.c_str() + 9);
    std::size_t length = 0;
    auto cl = buf_.find("Content-Length: ");
    // A match counts only before the end of the header, so body text cannot set the length; the
    // match is case-sensitive, 16 is the length of "Content-Length: ", and without the header the
    // body is taken as empty.
    if (cl != std::string::npos && cl < header_end) length = std::strtoul(buf_.c_str() + cl + 16, nullptr, 10);
    // The whole answer is header, the blank line's 4 bytes and the body: a header ending at 100
    // with length 50 needs 154 bytes in buf_.
    while (buf_.size() < header_end + 4 + length) {
      if (!fill()) return -1;
    }
    // Only this answer is dropped, so any bytes after it stay for the next call.
    buf_.erase(0, header_end + 4 + length);
    return status;
  }

 private:
  // Returns false on end of stream or a read error, which get turns into -1.
  bool fill() {
    char tmp[16384];
    ssize_t n = ::read(fd_, tmp, sizeof tmp);
    if (n <= 0) return false;
    buf_.append(tmp, static_cast<std::size_t>(n));
    return true;
  }
  int fd_;
  std::string buf_;
};

// requests counts only answers with status 200, as the size of latencies_ms; failures counts other
// statuses and lost connections.
struct RouteResult {
  std::size_t requests = 0;
  std::size_t failures = 0;
  double seconds = 0;
  std::vector<double> latencies_ms;
};

// The window's end is fixed before the threads exist, so creating them and connecting use up part
// of it. Each thread connects, then spins until go so that all start together.
RouteResult load(std::uint16_t port, const std::string& path, int clients, int seconds) {
  const std::string request = fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", path);
  std::vector<std::vector<double>> per_client(static_cast<std::size_t>(clients));
  std::atomic<std::size_t> failures{0};
  std::atomic<bool> go{false};
  const auto start = Clock::now();
  const auto end = start + std::chrono::seconds(seconds);
  std::vector<std::thread> threads;
  for (int i = 0; i < clients; ++i) {
    // Each thread writes only its own slot of per_client, so no lock is needed; failures is shared
    // and therefore atomic.
    threads.emplace_back([&, i] {
      Client c(port);
      while (!go) std::this_thread::yield();
      auto& lat = per_client[static_cast<std::size_t>(i)];
      while (Clock::now() < end) {
        auto t0 = Clock::now();
        int status = c.get(request);
        auto t1 = Clock::now();
        if (status != 200) {
          ++failures;
          // A negative status means the connection is gone, and that client stops; a non-200
          // answer on a live connection just counts and goes on.
          if (status < 0) return;
          continue;
        }
        lat.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
      }
    });
  }
  go = true;
  for (auto& t : threads) t.join();
  RouteResult r;
  // The time runs from before thread creation to the last join, and requests per second divides by
  // it.
  r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  r.failures = failures;
  for (auto& l : per_client) r.latencies_ms.insert(r.latencies_ms.end(), l.begin(), l.end());
  r.requests = r.latencies_ms.size();
  // Sorted so that percentile can index and the largest latency is the last element.
  std::sort(r.latencies_ms.begin(), r.latencies_ms.end());
  return r;
}

// Index p times (n - 1), truncated: with 200 samples p99 takes index 197 (197.01 truncated); with
// no samples it gives 0.
double percentile(const std::vector<double>& sorted, double p) {
  if (sorted.empty()) return 0;
  auto i = static_cast<std::size_t>(p * static_cast<double>(sorted.size() - 1));
  return sorted[i];
}

}  // namespace

int main(int argc, char** argv) {
  const char* from_env = std::getenv("ORVELAN_AGENT_BINARY");
  // A command-line binary wins over the environment variable.
  std::string binary = argc > 1 ? argv[1] : (from_env ? from_env : "");
  int seconds = argc > 2 ? std::atoi(argv[2]) : 10;
  int clients = argc > 3 ? std::atoi(argv[3]) : 50;
  if (binary.empty() || !std::filesystem::exists(binary)) {
    std::fprintf(stderr, "usage: %s AGENT_BINARY [SECONDS] [CLIENTS]  (or set ORVELAN_AGENT_BINARY)\n", argv[0]);
    return 2;
  }
  // The absolute path is written back into ORVELAN_AGENT_BINARY, overwriting any relative value
  // from the environment.
  binary = std::filesystem::absolute(binary).string();
  ::setenv("ORVELAN_AGENT_BINARY", binary.c_str(), 1);

  const auto& tree = web::device_screen_files();
  std::printf("embedded device screen: %zu files, %zu bytes (%.1f kB)\n", tree.files().size(), tree.total_size(),
              static_cast<double>(tree.total_size()) / 1000.0);
  // Paths are printed with an explicit length because they are given as data and size.
  for (const auto& f : tree.files()) std::printf("  %8zu  %.*s\n", f.bytes.size(), int(f.path.size()), f.path.data());

  // 20 deployed programs with their app labels, and some containers that are no apps.
  test::FakeEngine engine;
  // Programs 4, 9, 14 and 19 are marked not visible; their URLs use ports 8000 to 8019.
  for (int i = 0; i < 20; ++i) {
    engine.add_container({.names = {fmt::format("/program-{}", i)},
                          .labels = {{"ovl.app.appUrl", fmt::format("http://localhost:{}", 8000 + i)},
                                     {"ovl.app.isVisible", i % 5 == 4 ? "false" : "true"},
                                     {"ovl.app.appName", fmt::format("Program {}", i)},
                                     {"ovl.app.appIcon", "none"}}});
  }
  // These four carry names but no labels.
  for (int i = 0; i < 4; ++i) engine.add_container({.names = {fmt::format("/infra-{}", i)}});

  test::TempDir dir;
  const std::uint16_t port = test::free_port();
  std::filesystem::create_directories(dir / "config");
  // The configuration hands the agent the free port that the probe and the load clients connect
  // to.
  dir.write("config/default.yml",
            fmt::format("agent_id: bench\nagent_secret: bench-secret\nhttp_port: {}\ndevice_name: Bench Device\n", port));
  std::filesystem::create_directories(dir / "programs");
  // Autonomous: nothing listens where the cloud and broker should be.
  test::AgentProcess agent({"start"}, dir.path(),
                           {{"ORVELAN_API_URL", "https://127.0.0.1:1"},
                            {"ORVELAN_BROKER_CONSUMER_URL", "wss://127.0.0.1:1"},
                            {"ORVELAN_BROKER_PRODUCER_URL", "wss://127.0.0.1:1"},
                            {"ORVELAN_PROGRAMS_DIR", (dir / "programs").string()},
                            {"ORVELAN_WIREGUARD_DIR", (dir / "wireguard").string()},
                            {"DOCKER_HOST", engine.address()},
                            {"LOG_FILTER_LEVEL", "warn"}});
  // Each probe opens a fresh connection as a temporary, which closes after the one request; up to
  // 30 s are allowed.
  bool up = test::wait_until([&] { return Client(port).get("GET /state HTTP/1.1\r\nHost: x\r\n\r\n") == 200; },
                             std::chrono::seconds(30));
  if (!up) {
    std::fprintf(stderr, "the agent's web server did not answer on port %u\n%s\n", port, agent.stderr_text().c_str());
    return 1;
  }
  // VmHWM is a high-water mark, so the after-load figure also covers any start-up peak.
  const long rss_before = peak_rss_kib(agent.pid());
  std::printf("agent peak RSS before load: %ld KiB\n", rss_before);
  std::printf("%d keep-alive HTTP/1.1 clients, %d s per route\n", clients, seconds);
  bool ok = true;
  for (const char* path : {"/state", "/apps"}) {
    RouteResult r = load(port, path, clients, seconds);
    std::printf("%-7s %9.0f req/s  p50 %7.3f ms  p99 %7.3f ms  max %7.3f ms  (%zu requests, %zu failed)\n", path,
                static_cast<double>(r.requests) / r.seconds, percentile(r.latencies_ms, 0.5),
                percentile(r.latencies_ms, 0.99), r.latencies_ms.empty() ? 0.0 : r.latencies_ms.back(), r.requests,
                r.failures);
    // A route passes only with no failures and at least one answer of 200.
    ok &= r.failures == 0 && r.requests > 0;
  }
  std::printf("agent peak RSS after load: %ld KiB\n", peak_rss_kib(agent.pid()));
  // These targets are printed for the reader only; the exit status depends only on ok.
  std::printf("targets: \"/state\" p99 under 5 ms; embedded tree under 600 kB\n");
  agent.kill();
  agent.wait();
  return ok ? 0 : 1;
}
