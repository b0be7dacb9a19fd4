// CPU time and peak memory of the built agent while it has nothing to do: first with the cloud
// unreachable (autonomous), then online against the fake cloud and fake broker with no messages.
// The CPU time counts the agent's own and that of the child processes it ran and reaped.
// Usage: bench_agent_idle_cpu [agent-binary] [seconds-per-phase=60]
// (the binary may also come from ORVELAN_AGENT_BINARY).
#include <unistd.h>

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <thread>

#include "support/fake_broker.hpp"
#include "support/fake_channel_server.hpp"
#include "support/fake_cloud.hpp"
#include "support/test_ca.hpp"
#include "support/test_util.hpp"

using namespace orvelan;

namespace {

struct Usage {
  double cpu_seconds = 0;       // the agent's own
  double children_seconds = 0;  // its reaped children's
  long peak_rss_kib = 0;
};

Usage read_usage(int pid) {
  Usage u;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  // Fields after the command name, which may hold blanks: state is field 3, utime 14, stime 15,
  // and cutime 16, cstime 17: the time of the children the agent has waited for (its own
  // getrusage(RUSAGE_CHILDREN), which is not visible from outside).
  std::istringstream rest(text.substr(text.rfind(')') + 2));
  std::vector<std::string> f((std::istream_iterator<std::string>(rest)), {});
  if (f.size() > 14) {
    double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
    u.cpu_seconds = (std::stod(f[11]) + std::stod(f[12])) / ticks;
    u.children_seconds = (std::stod(f[13]) + std::stod(f[14])) / ticks;
  }
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) u.peak_rss_kib = std::stol(line.substr(6));
  }
  return u;
}

// Runs the agent for `seconds` and prints what it used; `ready` is awaited before measuring.
bool run_phase(const char* name, const std::string& binary, const std::map<std::string, std::string>& env, int seconds,
               const std::string& ready, const test::FakeCloud& cloud) {
  test::TempDir dir;
  cloud.write_config(dir.path());
  std::filesystem::create_directories(dir / "programs");
  auto full_env = env;
  full_env["ORVELAN_PROGRAMS_DIR"] = (dir / "programs").string();
  full_env["ORVELAN_WIREGUARD_DIR"] = (dir / "wireguard").string();
  test::AgentProcess agent({"start"}, dir.path(), full_env);
  if (!agent.wait_for_stderr(ready, std::chrono::seconds(30))) {
    std::fprintf(stderr, "%s: %s did not reach \"%s\"\n%s\n", name, binary.c_str(), ready.c_str(),
                 agent.stderr_text().c_str());
    return false;
  }
  Usage before = read_usage(agent.pid());
  std::this_thread::sleep_for(std::chrono::seconds(seconds));  // the measured interval itself
  Usage after = read_usage(agent.pid());
  double cpu = after.cpu_seconds - before.cpu_seconds;
  double children = after.children_seconds - before.children_seconds;
  std::printf("%-12s %3d s  agent=%.3f s (%.3f %%)  children=%.3f s (%.3f %%)  total %.3f %% of one core  "
              "peak RSS=%ld KiB\n",
              name, seconds, cpu, 100.0 * cpu / seconds, children, 100.0 * children / seconds,
              100.0 * (cpu + children) / seconds, after.peak_rss_kib);
  agent.kill();
  agent.wait();
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const char* from_env = std::getenv("ORVELAN_AGENT_BINARY");
  std::string binary = argc > 1 ? argv[1] : (from_env ? from_env : "");
  int seconds = argc > 2 ? std::atoi(argv[2]) : 60;
  if (binary.empty() || !std::filesystem::exists(binary)) {
    std::fprintf(stderr, "usage: %s AGENT_BINARY [SECONDS]  (or set ORVELAN_AGENT_BINARY)\n", argv[0]);
    return 2;
  }
  // The agent runs in a temporary working directory: AgentProcess takes the binary from here.
  binary = std::filesystem::absolute(binary).string();
  ::setenv("ORVELAN_AGENT_BINARY", binary.c_str(), 1);
  bool ok = true;
  test::FakeCloud cloud;
  // Autonomous: nothing listens where the cloud and broker should be.
  ok &= run_phase("autonomous", binary,
                  {{"ORVELAN_API_URL", "https://127.0.0.1:1"}, {"ORVELAN_BROKER_CONSUMER_URL", "wss://127.0.0.1:1"},
                   {"ORVELAN_BROKER_PRODUCER_URL", "wss://127.0.0.1:1"}},
                  seconds, "Agent version", cloud);
  // Online and idle: the fake cloud authorizes, the fake broker holds the consumer link open.
  test::FakeBroker broker(test::FakeBroker::Options{test::TestCa::trusted().server_context(), "bench-token", "localhost"});
  cloud.set_command_channel(test::FakeBroker::consumer_channel(), "bench-token");
  auto env = cloud.agent_env();
  env["ORVELAN_BROKER_CONSUMER_URL"] = broker.endpoint();
  env["ORVELAN_BROKER_PRODUCER_URL"] = "wss://127.0.0.1:1";
  ok &= run_phase("online idle", binary, env, seconds, "Websocket connection created successfully", cloud);
  // Online with ten open, quiet program channels: pings every 3 s, each answered by a pong.
  test::FakeChannelServer channels;
  std::string grants = "[";
  for (int i = 0; i < 10; ++i) {
    grants += fmt::format(
        R"({}{{"url":"{}","channelName":"program-log-channel-p{}","channelType":{{"type":"program-log-channel","programId":"p{}"}}}})",
        i == 0 ? "" : ",", channels.url("/p" + std::to_string(i)), i, i);
  }
  cloud.set_channel_grants_json(grants + "]");
  ok &= run_phase("10 channels", binary, env, seconds, "Channel manager initialized successfully.", cloud);
  std::printf("target: at most 0.1 %% of one core autonomous and online idle, 0.3 %% with 10 channels, children "
              "included\n");
  return ok ? 0 : 1;
}
