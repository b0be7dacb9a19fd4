// Cloud API client against the fake cloud: 100 authorizations and 100 program-list calls, each
// with a fresh AgentApi as the agent makes them. Prints how many TLS connections the fake
// accepted (connection reuse keeps this far below the request count) and the median times.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "cloud/agent_api.hpp"
#include "cloud/cloud_fixture.hpp"
#include "support/fake_cloud.hpp"

using namespace orvelan;
using namespace std::chrono;

namespace {
constexpr int kCalls = 100;

struct Figures {
  std::vector<double> authorize_ms;
  std::vector<double> programs_ms;
  int failures = 0;
  std::size_t connections_opened = 0;
};

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::ranges::sort(v);
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

Task<Figures> drive(cloud::DeviceFactsSource facts) {
  auto http = net::HttpEngine::create(co_await asio::this_coro::executor);
  Figures f;
  for (int i = 0; i < kCalls; ++i) {
    auto t0 = steady_clock::now();
    cloud::AgentApi api(AgentConfig::load(), net::HttpClient(http));
    api.set_device_facts_source(facts);
    if (!co_await api.authorize()) ++f.failures;
    f.authorize_ms.push_back(duration<double, std::milli>(steady_clock::now() - t0).count());
  }
  for (int i = 0; i < kCalls; ++i) {
    auto t0 = steady_clock::now();
    cloud::AgentApi api(AgentConfig::load(), net::HttpClient(http));
    if (!co_await api.get_device_programs()) ++f.failures;
    f.programs_ms.push_back(duration<double, std::milli>(steady_clock::now() - t0).count());
  }
  f.connections_opened = http->connections_opened();
  co_return f;
}
}  // namespace

int main() {
  test::FakeCloud cloud;
  cloud.set_programs({{"p1", "Press", false}, {"p2", "Oven", true}});
  test::FakeDevice device;  // fixture identity files; uname and /boot are the machine's own
  test::TempDir work;
  cloud.write_config(work.path());
  test::ScopedCwd cwd(work.path());
  auto env = cloud.use();

  auto f = test::run(drive(device.source), minutes(10));
  const std::size_t requests = cloud.request_count();
  fmt::print("cloud_api: {} authorizations + {} program lists = {} requests, {} failed\n", kCalls, kCalls, requests,
             f.failures);
  fmt::print("cloud_api: TLS connections accepted by the fake cloud: {} (TLS handshakes: {})\n", cloud.tls_connections(),
             cloud.tls_handshakes());
  fmt::print("cloud_api: connections opened by the HTTP client: {}\n", f.connections_opened);
  fmt::print("cloud_api: median authorize (facts + request): {:.2f} ms\n", median(f.authorize_ms));
  fmt::print("cloud_api: median program-list request: {:.2f} ms\n", median(f.programs_ms));
  return f.failures == 0 ? 0 : 1;
}
