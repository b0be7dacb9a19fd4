// Request throughput and latency of HttpClient over loopback, plain and TLS, sequential (the
// periodic cloud calls) and concurrent, with the connections and TLS handshakes they cost.
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <cstdio>
#include <vector>

#include "net/http_client.hpp"
#include "support/http_test_server.hpp"
#include "support/test_util.hpp"

using namespace orvelan;
using namespace std::chrono;

namespace {

// Per-run results: `seconds` is the wall time of the whole run, set by the caller, and
// `latencies_ms` holds one entry per request, including failed ones.
struct Figures {
  double seconds = 0;
  std::vector<double> latencies_ms;
  int failures = 0;
};

// Sends `n` POSTs one after another, each through a fresh HttpClient over the shared engine, so
// any connection reuse comes from the engine. Results are appended to `f`, which must outlive the
// coroutine. A failure is either an error result or a status other than 200.
Task<void> sequential(std::shared_ptr<net::HttpEngine> http, std::string url, int n, Figures& f) {
  for (int i = 0; i < n; ++i) {
    net::HttpRequest req;
    req.method = "POST";
    req.url = url;
    req.headers = {{"Content-Type", "application/json"}, {"Accept", "application/json"}};
    req.body = R"({"programs":[]})";
    auto t0 = steady_clock::now();
    auto res = co_await net::HttpClient(http).request(std::move(req));
    f.latencies_ms.push_back(duration<double, std::milli>(steady_clock::now() - t0).count());
    if (!res || res->status != 200) ++f.failures;
  }
}

// Snapshot of the server's accepted connections and TLS handshakes and the client's opened
// connections. The server serves both runs of a loop pass, so report subtracts the snapshot taken
// before each run.
struct Counts {
  std::size_t accepted, handshakes, opened;
  static Counts of(const test::HttpTestServer& s, const net::HttpEngine& http) {
    return {s.connections_accepted(), s.tls_handshakes(), http.connections_opened()};
  }
};

void report(const char* name, int n, Figures& f, const test::HttpTestServer& server, const net::HttpEngine& http,
            const Counts& before) {
  Counts now = Counts::of(server, http);
  std::sort(f.latencies_ms.begin(), f.latencies_ms.end());
  // Index is p × (size − 1), truncated: with 2000 latencies, p99 picks index 1979. An empty list
  // reports 0.
  auto pct = [&](double p) { return f.latencies_ms.empty() ? 0.0 : f.latencies_ms[static_cast<std::size_t>(p * (f.latencies_ms.size() - 1))]; };
  // Throughput is `n` divided by the run's wall time, not the number of latencies recorded.
  std::printf("%-26s %6d requests  %8.0f req/s  p50 %6.3f ms  p99 %6.3f ms  failures %d  connections %zu  tls handshakes %zu  (client counted %zu)\n",
              name, n, n / f.seconds, pct(0.5), pct(0.99), f.failures, now.accepted - before.accepted,
              now.handshakes - before.handshakes, now.opened - before.opened);
}

}  // namespace

int main() {
  // Points the TLS client at the test CA so that it accepts the TLS server's certificate for the
  // whole of main.
  test::ScopedEnv ca("SSL_CERT_FILE", test::TestCa::trusted().ca_file().string());
  constexpr int kSequential = 2000;
  constexpr int kConcurrent = 4000;
  // One fresh server per pass, plain first, then TLS.
  for (bool tls : {false, true}) {
    test::HttpTestServer server(tls ? test::HttpTestServer::tls() : test::HttpTestServer::Options{});
    server.route("POST", "/agent/authenticated/programs/report-status",
                 [](const test::RecordedRequest&) { return test::Action::json(200, "{}"); });
    std::string url = server.url("/agent/authenticated/programs/report-status");

    {
      // One caller; the engine runs on a thread of its own.
      Figures f;
      asio::thread_pool engine_pool(1);
      auto http = net::HttpEngine::create(engine_pool.get_executor());
      Counts before = Counts::of(server, *http);
      auto t0 = steady_clock::now();
      test::run(sequential(http, url, kSequential, f), minutes(5));
      f.seconds = duration<double>(steady_clock::now() - t0).count();
      report(tls ? "https sequential" : "http sequential", kSequential, f, server, *http, before);
    }
    {
      // Sixteen callers at once on a four-thread run time.
      Figures f;
      // One Figures per caller so that no vector is written from two threads. Each caller makes
      // 4000 / 16 = 250 requests.
      std::vector<Figures> parts(16);
      asio::thread_pool pool(4);
      auto http = net::HttpEngine::create(pool.get_executor());
      Counts before = Counts::of(server, *http);
      std::vector<std::future<void>> done;
      auto t0 = steady_clock::now();
      for (auto& p : parts) done.push_back(asio::co_spawn(pool, sequential(http, url, kConcurrent / 16, p), asio::use_future));
      // The timing stops only after every caller's future has completed; get also rethrows any
      // exception a caller threw.
      for (auto& d : done) d.get();
      f.seconds = duration<double>(steady_clock::now() - t0).count();
      for (auto& p : parts) {
        f.latencies_ms.insert(f.latencies_ms.end(), p.latencies_ms.begin(), p.latencies_ms.end());
        f.failures += p.failures;
      }
      report(tls ? "https 16 concurrent" : "http 16 concurrent", kConcurrent, f, server, *http, before);
      // Joins the four threads before the block ends.
      pool.join();
    }
  }
  return 0;
}
