// The VPN link with the real tools (wg-quick over the userspace wireguard-go, iproute2, sudo),
// confined to a network namespace the test creates and deletes: the test program runs itself
// again inside the namespace, where the agent brings "orvelan0" up and restarts it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "core/base64.hpp"
#include "core/process.hpp"
#include "support/fake_cloud.hpp"
#include "support/log_capture.hpp"
#include "support/test_util.hpp"
#include "vpn/vpn_link.hpp"

using namespace orvelan;
using namespace std::chrono_literals;

namespace {

constexpr const char* kInsideFlag = "ORVELAN_VPN_TEST_INSIDE_NETNS";
constexpr const char* kPrivateKey = "ALLnsEhmKq1PbUMr0fl4AFKk/xO2GCZA3YOAaQoSxXc=";
constexpr const char* kPublicKey = "paH++Tpvoxo7u68XgIeI5jCPz2xhkd2Xe+x8Xf24iyY=";
constexpr const char* kPeerKey = "o3cJijFUCnXaC9pzp3gG8SDBcAfMkDX3cJ/ZSEHO7zc=";

std::string config_with_address(const std::string& address) {
  return std::string("[Interface]\nPrivateKey = ") + kPrivateKey + "\nAddress = " + address +
         "\n\n[Peer]\nPublicKey = " + kPeerKey + "\nAllowedIPs = 10.77.0.0/24\nEndpoint = 127.0.0.1:51821\n";
}

std::expected<process::Output, process::StartError> run_tool(std::string program, std::vector<std::string> args) {
  return test::run(process::run(std::move(program), std::move(args)), 60s);
}

// The standard output of a tool that must succeed.
std::string output_of(std::string program, std::vector<std::string> args) {
  std::string what = program;
  for (const auto& a : args) what += " " + a;
  auto r = run_tool(std::move(program), std::move(args));
  if (!r) throw std::runtime_error(what + ": " + r.error().message);
  if (!r->success()) throw std::runtime_error(what + " failed: " + r->err);
  return r->out;
}

bool on_path(const std::string& tool) {
  const char* path = std::getenv("PATH");
  std::string dirs = std::string(path ? path : "") + ":/usr/sbin:/sbin:/usr/bin:/bin";
  std::size_t start = 0;
  while (start <= dirs.size()) {
    auto end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    auto candidate = std::filesystem::path(dirs.substr(start, end - start)) / tool;
    if (end > start && ::access(candidate.c_str(), X_OK) == 0) return true;
    start = end + 1;
  }
  return false;
}

// A network namespace of the test's own, deleted with whatever still runs in it.
class Namespace {
 public:
  explicit Namespace(std::string name) : name_(std::move(name)) {
    auto r = run_tool("ip", {"netns", "add", name_});
    if (r && r->success()) {
      created_ = true;
    } else {
      error_ = r ? r->err : r.error().message;
    }
  }
  ~Namespace() {
    if (!created_) return;
    // The userspace WireGuard daemons the test started there.
    if (auto pids = run_tool("ip", {"netns", "pids", name_}); pids && pids->success()) {
      std::istringstream in(pids->out);
      for (int pid = 0; in >> pid;) ::kill(pid, SIGKILL);
    }
    (void)run_tool("ip", {"netns", "delete", name_});
  }
  bool created() const { return created_; }
  const std::string& error() const { return error_; }
  const std::string& name() const { return name_; }

 private:
  std::string name_;
  bool created_ = false;
  std::string error_;
};

}  // namespace

TEST(VpnRealTools, BringsOrvelan0UpAndRestartsItInsideANetworkNamespace) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to create a network namespace";
  for (const char* tool : {"ip", "sudo", "wg-quick", "wg", "wireguard-go"}) {
    if (!on_path(tool)) GTEST_SKIP() << tool << " is not installed (Debian: wireguard-tools, wireguard-go, sudo)";
  }
  if (::access("/dev/net/tun", R_OK | W_OK) != 0) GTEST_SKIP() << "/dev/net/tun is not available";
  Namespace ns("orvelan-vpn-test-" + std::to_string(::getpid()));
  if (!ns.created()) GTEST_SKIP() << "network namespaces are not available: " << ns.error();

  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  test::ScopedEnv inside(kInsideFlag, "1");
  auto r = run_tool("ip", {"netns", "exec", ns.name(), self, "--gtest_filter=VpnRealToolsInside.*"});
  ASSERT_TRUE(r.has_value()) << r.error().message;
  std::string output = r->out + r->err;
  EXPECT_TRUE(r->success()) << output;
  EXPECT_NE(output.find("[  PASSED  ] 1 test."), std::string::npos) << output;
  EXPECT_EQ(output.find("SKIPPED"), std::string::npos) << output;
}

// Runs only in the namespace that the test above makes.
TEST(VpnRealToolsInside, BringsUpAndRestartsOrvelan0) {
  if (std::getenv(kInsideFlag) == nullptr) {
    GTEST_SKIP() << "runs only inside the network namespace of VpnRealTools.BringsOrvelan0UpAndRestartsItInsideANetworkNamespace";
  }
  output_of("ip", {"link", "set", "lo", "up"});  // the fake cloud listens on loopback

  test::TempDir dir;
  std::filesystem::create_directories(dir / "wireguard");
  std::filesystem::permissions(dir / "wireguard", std::filesystem::perms::owner_all);
  test::FakeCloud cloud;
  auto use = cloud.use();
  cloud.write_config(dir.path());
  test::ScopedCwd cwd(dir.path());
  test::ScopedEnv wg_dir("ORVELAN_WIREGUARD_DIR", (dir / "wireguard").string());
  const std::string conf = (dir / "wireguard" / "orvelan0.conf").string();
  test::LogCapture logs{log::Level::Info};

  vpn::VpnLinkOptions options;
  options.down_pause = 1s;
  options.call_timeout = 30s;
  options.now = [] { return std::chrono::system_clock::from_time_t(12 * 3600); };  // far from the quiet window
  auto link = vpn::VpnLink::create(nullptr, options);

  // First run: no interface yet.
  cloud.set_wireguard_config(base64::encode(config_with_address("10.77.0.2/24")));
  test::run(link->refresh(), 120s);
  EXPECT_EQ(logs.count_records("INFO: Could not find interface orvelan0 to bring down."), 1u) << logs.text();
  EXPECT_EQ(logs.count_records("INFO: Wireguard interface restarted successfully"), 1u) << logs.text();
  EXPECT_EQ(cloud.request_count(test::FakeCloud::kRelaysNotify), 1u);
  std::string show = output_of("wg", {"show", "orvelan0"});
  EXPECT_NE(show.find(std::string("public key: ") + kPublicKey), std::string::npos) << show;
  EXPECT_NE(show.find(std::string("peer: ") + kPeerKey), std::string::npos) << show;
  EXPECT_NE(show.find("endpoint: 127.0.0.1:51821"), std::string::npos) << show;
  EXPECT_EQ(output_of("wg", {"show", "orvelan0", "private-key"}), std::string(kPrivateKey) + "\n");
  EXPECT_NE(output_of("ip", {"-4", "address", "show", "dev", "orvelan0"}).find("inet 10.77.0.2/24"), std::string::npos);

  // Second run: down and up again with the new address.
  cloud.set_wireguard_config(base64::encode(config_with_address("10.77.0.3/24")));
  test::run(link->refresh(), 120s);
  EXPECT_EQ(logs.count_records("INFO: Could not find interface orvelan0 to bring down."), 1u) << logs.text();
  EXPECT_EQ(logs.count("ERROR: "), 0u) << logs.text();
  EXPECT_EQ(logs.count_records("INFO: Wireguard interface restarted successfully"), 2u) << logs.text();
  EXPECT_EQ(cloud.request_count(test::FakeCloud::kRelaysNotify), 2u);
  std::string addresses = output_of("ip", {"-4", "address", "show", "dev", "orvelan0"});
  EXPECT_NE(addresses.find("inet 10.77.0.3/24"), std::string::npos) << addresses;
  EXPECT_EQ(addresses.find("10.77.0.2"), std::string::npos) << addresses;
  EXPECT_NE(output_of("wg", {"show", "orvelan0"}).find(std::string("peer: ") + kPeerKey), std::string::npos);
  EXPECT_FALSE(logs.contains(kPrivateKey));

  (void)run_tool("sudo", {"wg-quick", "down", conf});
}
