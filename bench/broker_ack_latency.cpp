// Time from a message frame leaving the fake broker to its acknowledgement coming back, through
// the real consumer link and dispatcher (messages of a type no handler knows). Prints the
// median and the 99th percentile, one message at a time and as bursts of 50.
// Usage: bench_broker_ack_latency [messages=1000]
#include <fcntl.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/thread_pool.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "control/broker_link.hpp"
#include "control/dispatch.hpp"
#include "core/log.hpp"
#include "support/fake_broker.hpp"
#include "support/test_util.hpp"

using namespace orvelan;
using namespace orvelan::control;
using Clock = std::chrono::steady_clock;

namespace {

Task<std::optional<ApiSocketCreds>> creds(std::string token) {
  co_return ApiSocketCreds{test::FakeBroker::consumer_channel(), std::move(token)};
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

void report(const char* label, const test::FakeBroker& broker, std::size_t from) {
  std::vector<double> lat;
  auto ds = broker.deliveries();
  for (std::size_t i = from; i < ds.size(); ++i) {
    if (ds[i].acked_at) lat.push_back(ms(*ds[i].acked_at - ds[i].sent_at));
  }
  std::sort(lat.begin(), lat.end());
  if (lat.empty()) {
    std::printf("%s: no acknowledgements\n", label);
    return;
  }
  auto pct = [&](double p) { return lat[std::min(lat.size() - 1, static_cast<std::size_t>(p * lat.size()))]; };
  std::printf("%-22s messages=%zu  median=%.3f ms  p99=%.3f ms  max=%.3f ms\n", label, lat.size(), pct(0.5),
              pct(0.99), lat.back());
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t n = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1000;
  // The link logs every acknowledgement: keep the formatting cost, drop the terminal's.
  int devnull = ::open("/dev/null", O_WRONLY);
  log::set_output_fd(devnull);

  test::FakeBroker broker;
  auto mode = make_connection_mode();
  mode->set(ConnectionMode::Online);
  auto handlers = std::make_shared<const MessageHandlers>();
  auto fresh = make_program_logs_fresh();
  ConsumerLinkOptions opts;
  opts.endpoint = broker.endpoint();
  std::string token = broker.token();
  asio::thread_pool pool(2);
  asio::co_spawn(pool,
                 run_consumer_link(
                     mode, [token] { return creds(token); },
                     [handlers, fresh](std::string text) { return parse_and_switch_message(std::move(text), handlers, fresh); },
                     opts),
                 asio::detached);
  if (!test::wait_until([&] { return broker.open_consumers() == 1; })) {
    std::fprintf(stderr, "the consumer link did not connect\n");
    return 1;
  }

  for (std::size_t i = 0; i < n; ++i) {
    broker.publish(R"({"type":"bench:unsupported","data":{}})");
    if (!test::wait_until([&] { return broker.acked_ids().size() == i + 1; }, std::chrono::seconds(10))) {
      std::fprintf(stderr, "message %zu was not acknowledged\n", i);
      return 1;
    }
  }
  report("one at a time", broker, 0);

  for (std::size_t i = 0; i < n; ++i) broker.publish(R"({"type":"bench:unsupported","data":{}})");
  auto started = Clock::now();
  if (!test::wait_until([&] { return broker.acked_ids().size() == 2 * n; }, std::chrono::seconds(60))) {
    std::fprintf(stderr, "the burst was not acknowledged\n");
    return 1;
  }
  auto took = Clock::now() - started;
  report("burst (queue of 50)", broker, n);
  std::printf("burst drained in %.1f ms (%.0f messages/s)\n", ms(took), n / (ms(took) / 1000.0));
  std::printf("target: p99 one at a time < 20 ms\n");
  std::fflush(stdout);
  std::_Exit(0);  // the link runs for ever; nothing to tidy
}
