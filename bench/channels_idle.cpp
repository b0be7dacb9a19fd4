// CPU used while the channel manager holds 10 open, quiet program channels: the fake channel
// server (in this process, answering pings) and a fixed list of grants; the keep-alive pings every
// 3 seconds and the refresh every 5 seconds run as in the agent. The figure is this whole
// process's CPU time (manager and fake server together) as a share of one core.
// Usage: bench_channels_idle [seconds=60]
#include <sys/resource.h>

#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "channels/channel_manager.hpp"
#include "core/log.hpp"
#include "support/fake_channel_server.hpp"
#include "support/fixed_grants.hpp"
#include "support/test_util.hpp"

using namespace orvelan;

namespace {

double cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 60;
  constexpr int kChannels = 10;
  log::init();
  test::TempDir programs;
  ::setenv("ORVELAN_PROGRAMS_DIR", programs.path().c_str(), 1);

  test::FakeChannelServer server;
  std::vector<channels::ChannelGrant> grants;
  for (int i = 0; i < kChannels; ++i) {
    const std::string id = fmt::format("bench-{}", i);
    grants.push_back({server.url("/" + id, "token=bench"), channels::program_log_channel_name(id),
                      {"program-log-channel", id}});
  }
  channels::ChannelManagerOptions options;
  options.ws.tls = test::FakeChannelServer::client_tls();

  asio::thread_pool pool(2);
  int status = 0;
  {
    TaskGroup tasks(pool.get_executor());
    auto manager = channels::ChannelManager::create(std::make_shared<test::FixedGrants>(grants), options);
    auto init = asio::co_spawn(pool, manager->initialize(tasks, make_program_logs_fresh()), asio::use_future).get();
    if (!init || manager->channel_count() != kChannels) {
      std::fprintf(stderr, "could not open the channels: %s\n", init ? "" : init.error().display().c_str());
      status = 1;
    } else {
      std::this_thread::sleep_for(std::chrono::seconds(1));  // start-up settles
      const double before = cpu_seconds();
      const std::size_t pings_before = server.pings("/bench-0");
      std::this_thread::sleep_for(std::chrono::seconds(seconds));
      const double used = cpu_seconds() - before;
      std::printf("channels idle: %d channels, %d s, cpu=%.3f s = %.3f %% of one core, pings per channel=%zu, "
                  "open channels=%zu\n",
                  kChannels, seconds, used, 100.0 * used / seconds, server.pings("/bench-0") - pings_before,
                  manager->channel_count());
      std::printf("target: below 0.3 %% of one core\n");
    }
    asio::co_spawn(pool, tasks.stop(std::chrono::seconds(10)), asio::use_future).get();
  }
  pool.join();
  return status;
}
