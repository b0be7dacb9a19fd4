// The VPN link against the fake cloud and stand-in tools: the run's requests, commands, file and
// records, its failure paths, the quiet window, and runs that never overlap or block a worker.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <ctime>

#include "control/dispatch.hpp"
#include "core/base64.hpp"
#include "support/fake_cloud.hpp"
#include "support/log_capture.hpp"
#include "support/task_runner.hpp"
#include "support/test_util.hpp"
#include "vpn/stand_ins.hpp"
#include "vpn/vpn_link.hpp"

using namespace orvelan;
using namespace std::chrono_literals;
using test::FakeCloud;

namespace {

// The key sits both in the configuration the fake cloud serves and in the failing `wg-quick up`
// message, so the command-failure test can check that the log shows it nowhere.
constexpr const char* kPrivateKey = "yAup8SN+mJEFao15oed8vzBId+xv2aVTQvLJtJ7mBbs=";
const std::string kConfig = std::string("[Interface]\nPrivateKey = ") + kPrivateKey +
                            "\nAddress = 10.8.0.2/24\n\n[Peer]\nPublicKey = xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=\n"
                            "AllowedIPs = 10.8.0.0/24\nEndpoint = 127.0.0.1:51821\n";

// Only the permission bits are kept (07777 masks off the file type), and a path that cannot be
// stat'ed gives 0, so a missing file fails any 0600 check instead of erroring.
mode_t mode_of(const std::filesystem::path& p) {
  struct stat st{};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// A wall-clock instant at the given local time today (the system's time zone).
std::chrono::system_clock::time_point local_today(int hour, int minute, int second = 0) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&now, &tm);
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  // -1 lets mktime work out daylight saving itself, so 5:01 means 5:01 on the local clock even
  // when today's offset differs from the one localtime_r reported.
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

class VpnLinkTest : public ::testing::Test {
 public:
  VpnLinkTest() {
    cloud.write_config(dir.path());
    std::filesystem::create_directories(wg_dir());
    cloud.set_wireguard_config(base64::encode(kConfig));
  }
  // The working directory moves into the temporary directory, where the constructor wrote the
  // cloud settings, for the length of each test.
  void SetUp() override { cwd.emplace(dir.path()); }

  std::filesystem::path wg_dir() const { return dir.path() / "wireguard"; }
  std::filesystem::path conf() const { return wg_dir() / "orvelan0.conf"; }
  // The clock is pinned to noon local time, outside the 5:00:00 to 5:02:59 quiet window, so a run
  // always proceeds whatever hour the suite runs at; a zero pause keeps runs fast.
  std::shared_ptr<vpn::VpnLink> make_link(std::chrono::milliseconds pause = 0ms) {
    vpn::VpnLinkOptions o;
    o.down_pause = pause;
    o.call_timeout = 20s;
    o.now = [] { return local_today(12, 0); };
    return vpn::VpnLink::create(nullptr, std::move(o));
  }
  // Each call runs one whole `get_latest_wireguard_config` to completion on a fresh link unless
  // one is passed in.
  void run_once(std::shared_ptr<vpn::VpnLink> link = nullptr) {
    if (!link) link = make_link();
    test::run(link->get_latest_wireguard_config());
  }
  std::vector<std::string> expected_commands(bool down) const {
    std::string target = conf().string();
    std::vector<std::string> c{"ip link show orvelan0"};
    if (down) c.insert(c.end(), {"sudo wg-quick down " + target, "wg-quick down " + target});
    c.insert(c.end(), {"sudo wg-quick up " + target, "wg-quick up " + target, "sudo sysctl net.ipv4.ip_forward=1",
                       "sysctl net.ipv4.ip_forward=1"});
    return c;
  }

  test::TempDir dir;
  test::FakeCloud cloud;
  std::unique_ptr<FakeCloud::UseInProcess> use = cloud.use();
  test::VpnStandIns tools;
  test::ScopedEnv path{"PATH", tools.path()};
  // Pointing the directory away from /etc/wireguard makes `wg-quick` receive the full file path
  // (see VpnPaths), which is why expected_commands uses `conf()` and not the bare interface name.
  test::ScopedEnv wg_dir_env{"ORVELAN_WIREGUARD_DIR", (dir.path() / "wireguard").string()};
  std::optional<test::ScopedCwd> cwd;
  test::LogCapture logs{log::Level::Info};
};

}  // namespace

TEST_F(VpnLinkTest, RestartsThePresentInterfaceWithTheCloudsConfigurationAndNotifiesTheRelays) {
  tools.set_interface_present(true);
  run_once();

  auto all = cloud.requests();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].method, "POST");
  EXPECT_EQ(all[0].path, FakeCloud::kLocalState);
  EXPECT_EQ(all[0].body, R"({"localRouteTable":[{"destination":"default","gateway":"192.0.2.1","device":"eth0"}]})");
  EXPECT_EQ(all[1].method, "GET");
  EXPECT_EQ(all[1].path, FakeCloud::kCloudLinkConfig);
  EXPECT_EQ(all[1].body, "");
  EXPECT_EQ(all[2].method, "POST");
  EXPECT_EQ(all[2].path, FakeCloud::kRelaysNotify);
  EXPECT_EQ(all[2].body, "");
  // Every request, including the bodiless GET and notify, carries both JSON headers and the
  // agent's credentials.
  for (const auto& r : all) {
    EXPECT_EQ(r.header("Content-Type"), "application/json") << r.path;
    EXPECT_EQ(r.header("Accept"), "application/json") << r.path;
    EXPECT_EQ(r.header("Agent-Id"), cloud.agent_id()) << r.path;
    EXPECT_EQ(r.header("Agent-Secret"), cloud.agent_secret()) << r.path;
  }

  // A present interface is first brought down, then up from the new file, then forwarding is set.
  EXPECT_EQ(tools.interface_calls(), expected_commands(true));
  EXPECT_EQ(tools.used_config(), kConfig);
  EXPECT_EQ(mode_of(conf()), 0600u);
  EXPECT_TRUE(tools.interface_present());

  // The records trace the run in order: report, down, file write, up, forwarding, restart, notify.
  std::vector<std::string> expected_records{
      "INFO: Initiating request to get latest Wireguard config.",
      "INFO: Informed cloud of local system state.",
      "INFO: Bringing down interface orvelan0",
      "INFO: Wireguard interface configuration file updated successfully",
      "INFO: Bringing up interface orvelan0",
      "INFO: Ensuring packet forwarding is enabled",
      "INFO: Kernel packet forwarding enabled",
      "INFO: Wireguard interface restarted successfully",
      "INFO: Informed cloud that the latest relay configuration requests have been met.",
  };
  EXPECT_EQ(logs.records(), expected_records);
}

TEST_F(VpnLinkTest, AnAbsentInterfaceIsNotBroughtDownButIsBroughtUpFromTheNewFile) {
  run_once();
  EXPECT_EQ(tools.interface_calls(), expected_commands(false));
  EXPECT_EQ(logs.count_records("INFO: Could not find interface orvelan0 to bring down."), 1u);
  EXPECT_EQ(tools.used_config(), kConfig);
  EXPECT_EQ(cloud.request_count(FakeCloud::kRelaysNotify), 1u);
}

// The old file is longer than the new one and world-readable; the checks prove no tail of it
// survives and its mode is tightened to 0600.
TEST_F(VpnLinkTest, TheFileIsReplacedWholeAndEndsOwnerOnly) {
  // An older, longer file readable by everyone.
  std::string old(4096, 'x');
  dir.write("wireguard/orvelan0.conf", old);
  ::chmod(conf().c_str(), 0644);
  run_once();
  EXPECT_EQ(dir.read("wireguard/orvelan0.conf"), kConfig);
  EXPECT_EQ(mode_of(conf()), 0600u);
  // Nothing else is left beside it.
  std::vector<std::string> names;
  // The directory listing proves no temporary or backup file is left behind by the replacement.
  for (const auto& e : std::filesystem::directory_iterator(wg_dir())) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"orvelan0.conf"});
}

TEST_F(VpnLinkTest, ConfigurationThatIsNotBase64KeepsTheOldFileStillBringsUpAndDoesNotNotify) {
  dir.write("wireguard/orvelan0.conf", "[Interface]\n# the old one\n");
  // Only the padding is at fault here, which must still be refused as base64.
  cloud.set_wireguard_config("W0ludGVyZmFjZV0K===");  // bad padding
  run_once();
  EXPECT_EQ(dir.read("wireguard/orvelan0.conf"), "[Interface]\n# the old one\n");
  // The undecodable configuration still leads to `wg-quick up`, which reads the untouched old
  // file, and the run counts as failed so the relays are not told.
  EXPECT_EQ(tools.interface_calls(), expected_commands(false));
  EXPECT_EQ(tools.used_config(), "[Interface]\n# the old one\n");
  EXPECT_EQ(logs.count_records("ERROR: Could not update local Wireguard interface configuration file"), 1u);
  EXPECT_EQ(logs.count_records("ERROR: Could not restart the local Wireguard interface"), 1u);
  EXPECT_EQ(cloud.request_count(FakeCloud::kRelaysNotify), 0u);
}

// Each case breaks only the configuration fetch; together they must leave the file, the interface
// and the command record untouched and log exactly one error apiece.
TEST_F(VpnLinkTest, AConfigurationThatCannotBeHadLeavesTheDeviceUntouched) {
  struct Case {
    std::string name;
    test::Action answer;
    std::string record;  // a piece of the one error record
  };
  std::vector<Case> cases{
      {"404", test::Action::json(404, R"({"message":"no link"})"),
       "ERROR: OVL-E10015 - Could not make successful API request to get latest Wireguard config.. Status code of 404."},
      {"no answer", test::Action::drop(),
       "ERROR: OVL-E10015 - Could not make successful API request to get latest Wireguard config.. Error: "},
      {"not JSON", test::Action::json(200, "{\"wireguardConfigFile\":"), "ERROR: OVL-E10015 - "},
      {"member missing", test::Action::json(200, R"({"config":"W0ludGVyZmFjZV0K"})"),
       "ERROR: OVL-E10015 - Could not make successful API request to get latest Wireguard config.. Error: missing "
       "field `wireguardConfigFile`"},
      {"member mistyped", test::Action::json(200, R"({"wireguardConfigFile":["W0ludGVyZmFjZV0K"]})"),
       "ERROR: OVL-E10015 - "},
  };
  dir.write("wireguard/orvelan0.conf", "old");
  tools.set_interface_present(true);
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A capture per case keeps the single-error count limited to that case's run.
    test::LogCapture case_logs{log::Level::Info};
    cloud.clear_requests();
    // `once` answers only the next configuration request, so each case gets its own broken answer.
    cloud.once(FakeCloud::kCloudLinkConfig, c.answer);
    run_once();
    EXPECT_TRUE(case_logs.contains(c.record)) << case_logs.text();
    EXPECT_EQ(case_logs.count("ERROR: "), 1u) << case_logs.text();
    EXPECT_EQ(cloud.request_count(FakeCloud::kRelaysNotify), 0u);
  }
  // Checked after all five runs: not even the `ip link show` check ran, though the route listing
  // (filtered out here) may have.
  EXPECT_TRUE(tools.interface_calls().empty());
  EXPECT_EQ(dir.read("wireguard/orvelan0.conf"), "old");
  EXPECT_TRUE(tools.interface_present());
}

// The report and the notification fail with 500 while the fetch succeeds; the report failure does
// not stop the fetch, and a refused notification is logged as an authentication error.
TEST_F(VpnLinkTest, RefusedReportAndNotificationAreLoggedWithTheirCodes) {
  cloud.always_status(FakeCloud::kLocalState, 500, R"({"message":"boom"})");
  cloud.always_status(FakeCloud::kRelaysNotify, 500, R"({"message":"boom"})");
  run_once();
  EXPECT_EQ(logs.count_records("ERROR: OVL-E10011 - Cannot notify the server of the local system state. Status code of 500."),
            1u);
  EXPECT_EQ(cloud.request_count(FakeCloud::kCloudLinkConfig), 1u);
  EXPECT_EQ(tools.used_config(), kConfig);
  EXPECT_EQ(logs.count_records("ERROR: OVL-E10002 - Unhandled/unknown authentication error."), 1u);

  // Unanswered: the report's failure is logged, the notification's is not.
  test::LogCapture quiet{log::Level::Info};
  cloud.always_drop(FakeCloud::kLocalState);
  cloud.always_drop(FakeCloud::kRelaysNotify);
  run_once();
  // The doubled period is how the record joins the message and its error text.
  EXPECT_TRUE(quiet.contains("ERROR: OVL-E10011 - Cannot notify the server of the local system state.. Error: "));
  EXPECT_EQ(quiet.count("ERROR: "), 1u) << quiet.text();
  EXPECT_EQ(quiet.count_records("INFO: Wireguard interface restarted successfully"), 1u);
}

TEST_F(VpnLinkTest, CommandFailuresAreLoggedWithTheToolsOwnMessage) {
  tools.set_interface_present(true);
  tools.fail("down", "wg-quick: `orvelan0' is not a WireGuard interface\n");
  tools.fail("up", std::string("Key is not the correct length or format: `") + kPrivateKey + "'\nboom: device busy");
  tools.fail("sysctl", "");
  run_once();
  auto records = logs.records();
  auto has = [&](std::string_view r) { return std::ranges::count(records, std::string(r)) == 1; };
  // The `\\n` in the literal means the record holds a backslash and "n": the tool's newlines,
  // trailing one included, are logged escaped on a single line.
  EXPECT_TRUE(has("ERROR: OVL-E10012 - Could not bring down the Wireguard interface.. wg-quick: `orvelan0' is not a "
                  "WireGuard interface\\n"))
      << logs.text();
  // The key the tool quoted is not logged.
  EXPECT_TRUE(has("ERROR: OVL-E10013 - Could not bring up the Wireguard interface.. Key is not the correct length or "
                  "format: `(hidden)'\\nboom: device busy"))
      << logs.text();
  // The raw key appears nowhere in the whole log text, not only in the up record.
  EXPECT_FALSE(logs.contains(kPrivateKey));
  EXPECT_TRUE(has("ERROR: Could not enable kernel packet forwarding (second layer)"));
  EXPECT_TRUE(has("ERROR: Could not restart the local Wireguard interface"));
  EXPECT_EQ(cloud.request_count(FakeCloud::kRelaysNotify), 0u);
}

// Only a failed `wg-quick up` decides the run: a failed down and failed forwarding still end in
// "restarted successfully" and a notification.
TEST_F(VpnLinkTest, FailedDownAndForwardingDoNotStopTheRun) {
  tools.set_interface_present(true);
  tools.fail("down", "wg-quick: `orvelan0' is not a WireGuard interface");
  tools.fail("sysctl", "");
  run_once();
  EXPECT_EQ(logs.count_records("INFO: Wireguard interface restarted successfully"), 1u);
  EXPECT_EQ(cloud.request_count(FakeCloud::kRelaysNotify), 1u);
}

// Without `ip` there is no route table and no interface check, and without `sudo` nothing
// privileged can start; the file is still written from the fetched configuration.
TEST_F(VpnLinkTest, ToolsThatCannotStartAreReported) {
  tools.remove("ip");
  tools.remove("sudo");
  run_once();
  auto records = logs.records();
  auto has = [&](std::string_view r) { return std::ranges::count(records, std::string(r)) == 1; };
  // No route table: the report is skipped and the configuration is fetched all the same.
  EXPECT_TRUE(logs.contains("ERROR: OVL-E10011 - Cannot notify the server of the local system state.. Error: "));
  // The report is not sent at all, though its failure is logged under the report's own code.
  EXPECT_EQ(cloud.request_count(FakeCloud::kLocalState), 0u);
  EXPECT_TRUE(has("ERROR: OVL-E10014 - Could not check if the interface in question existed.. Checked for interface "
                  "orvelan0"));
  // A failed existence check is treated as an absent interface, so no down is tried.
  EXPECT_TRUE(has("INFO: Could not find interface orvelan0 to bring down."));
  EXPECT_TRUE(logs.contains("ERROR: OVL-E10013 - Could not bring up the Wireguard interface.. cannot start sudo: "));
  EXPECT_TRUE(has("ERROR: Could not enable kernel packet forwarding (second layer)"));
  EXPECT_TRUE(has("ERROR: Could not restart the local Wireguard interface"));
  EXPECT_EQ(dir.read("wireguard/orvelan0.conf"), kConfig);
  EXPECT_EQ(cloud.request_count(FakeCloud::kRelaysNotify), 0u);
}

// The window is 5:00:00 through 5:02:59; 17:01 stays outside, so the hour is read on a 24-hour
// clock, and 0:01 shows the minutes alone do not decide it.
TEST(VpnQuietWindow, CoversFiveOClockToTwoMinutesFiftyNinePast) {
  struct Case {
    int h, m, s;
    bool quiet;
  };
  for (auto c : {Case{4, 59, 59, false}, Case{5, 0, 0, true}, Case{5, 1, 0, true}, Case{5, 2, 59, true},
                 Case{5, 3, 0, false}, Case{17, 1, 0, false}, Case{17, 2, 0, false}, Case{0, 1, 0, false}}) {
    // Only hour, minute and second are set on a zeroed tm, so the tm overload must decide from
    // those fields alone; the same times are then checked through a real local instant.
    std::tm tm{};
    tm.tm_hour = c.h;
    tm.tm_min = c.m;
    tm.tm_sec = c.s;
    EXPECT_EQ(vpn::in_quiet_window(tm), c.quiet) << c.h << ":" << c.m << ":" << c.s;
    EXPECT_EQ(vpn::in_quiet_window(local_today(c.h, c.m, c.s)), c.quiet) << c.h << ":" << c.m << ":" << c.s;
  }
}

// Inside the window the run makes no request, starts no tool and writes no record at all.
TEST_F(VpnLinkTest, ARunInTheQuietWindowDoesNothing) {
  vpn::VpnLinkOptions o;
  o.down_pause = 0ms;
  o.now = [] { return local_today(5, 1); };
  test::run(vpn::VpnLink::create(nullptr, o)->get_latest_wireguard_config());
  EXPECT_EQ(cloud.request_count(), 0u);
  EXPECT_TRUE(tools.calls().empty());
  EXPECT_EQ(logs.text(), "");

  // Two minutes later, at 5:03, an otherwise identical link runs through to the notification.
  o.now = [] { return local_today(5, 3); };
  test::run(vpn::VpnLink::create(nullptr, o)->get_latest_wireguard_config());
  EXPECT_EQ(cloud.request_count(FakeCloud::kRelaysNotify), 1u);
}

// A directory spelled as /etc/wireguard/, trailing slash included, gives `wg-quick` the bare name;
// any other directory gives it the full file path.
TEST(VpnPaths, WgQuickIsGivenTheNameOnlyWhereItLooksByItself) {
  {
    test::ScopedEnv d{"ORVELAN_WIREGUARD_DIR", "/etc/wireguard/"};
    EXPECT_EQ(vpn::config_file_path(), "/etc/wireguard/orvelan0.conf");
    EXPECT_EQ(vpn::wg_quick_target(), "orvelan0");
  }
  test::ScopedEnv d{"ORVELAN_WIREGUARD_DIR", "/tmp/wg"};
  EXPECT_EQ(vpn::wg_quick_target(), "/tmp/wg/orvelan0.conf");
}

// Requests made while a run is under way (here: the interface held while going down) give one
// more run, not one each, and the runs' commands never interleave.
TEST_F(VpnLinkTest, RequestsDuringARunGiveExactlyOneMoreRunAfterIt) {
  tools.set_interface_present(true);
  tools.hold_down(true);
  auto link = make_link();
  test::TaskRunner runner;
  std::atomic<int> returned{0};
  auto request = [&] {
    runner.spawn([](std::shared_ptr<vpn::VpnLink> l, std::atomic<int>& done) -> Task<void> {
      co_await l->refresh();
      ++done;
    }(link, returned));
  };
  request();
  // Four calls are the route listing, the link check, and the sudo and wg-quick lines of the held
  // down, so the first run is now stuck in `wg-quick down`.
  ASSERT_TRUE(test::wait_until([&] { return tools.calls().size() >= 4; }, 30s));  // down is held
  request();
  request();
  // Both later requests return while the first run is still held, and no run has finished yet.
  ASSERT_TRUE(test::wait_until([&] { return returned.load() == 2; }, 30s));  // they return at once
  EXPECT_EQ(link->runs_finished(), 0u);
  tools.hold_down(false);
  ASSERT_TRUE(test::wait_until([&] { return returned.load() == 3; }, 60s));
  EXPECT_EQ(link->runs_finished(), 2u);
  // Two fetches and two finished runs show the two later requests were merged into a single extra
  // run.
  EXPECT_EQ(cloud.request_count(FakeCloud::kCloudLinkConfig), 2u);
  auto one = expected_commands(true);
  auto both = one;
  both.insert(both.end(), one.begin(), one.end());
  // The two runs' command lists appear back to back, with no commands interleaved.
  EXPECT_EQ(tools.interface_calls(), both);

  // The link is free again afterwards.
  request();
  // A request after the merged runs starts a new run of its own and gets a third finished run.
  ASSERT_TRUE(test::wait_until([&] { return returned.load() == 4; }, 60s));
  EXPECT_EQ(link->runs_finished(), 3u);
}

// A message and an online transition close together, through the dispatcher's handler table.
TEST_F(VpnLinkTest, TheMessageStartsARunOfItsOwn) {
  auto link = make_link();
  test::TaskRunner runner;
  auto handlers = std::make_shared<control::MessageHandlers>();
  // The table routes the refresh message to this link and spawns handler tasks on the runner's
  // group.
  handlers->vpn_refresh = [link] { return link->refresh(); };
  handlers->tasks = &runner.group();
  std::shared_ptr<const control::MessageHandlers> table = handlers;
  // Parsing this message type must reach `vpn_refresh`; the wait on one finished run and one
  // notification shows a whole run took place.
  runner.run(control::parse_and_switch_message(R"({"type":"wireguard:let-latest-config"})", table,
                                               make_program_logs_fresh()));
  ASSERT_TRUE(test::wait_until([&] { return link->runs_finished() == 1; }, 60s));
  EXPECT_EQ(cloud.request_count(FakeCloud::kRelaysNotify), 1u);
}

// The commands and the pause are awaited: a single worker goes on serving other tasks meanwhile,
// and the agent's stop ends a run in its pause.
TEST_F(VpnLinkTest, TheCommandsAndThePauseLeaveTheWorkerFree) {
  tools.set_interface_present(true);
  tools.hold_down(true);
  // An hour-long pause guarantees the run is still pausing when the runner is torn down.
  auto link = make_link(std::chrono::hours(1));
  auto served = [](test::TaskRunner& runner) {
    // The trivial coroutine can only complete if the single worker thread is free; a blocking
    // command or sleep would leave the future unready after 30 s.
    auto f = asio::co_spawn(asio::make_strand(runner.pool()), []() -> Task<int> { co_return 7; }(), asio::use_future);
    return f.wait_for(30s) == std::future_status::ready && f.get() == 7;
  };
  {
    test::TaskRunner runner(1);
    runner.spawn(link->refresh());
    ASSERT_TRUE(test::wait_until([&] { return tools.calls().size() >= 4; }, 30s));
    EXPECT_TRUE(served(runner));  // while `wg-quick down` runs
    tools.hold_down(false);
    // The interface vanishing means `wg-quick down` finished, so the run is now in its pause.
    ASSERT_TRUE(test::wait_until([&] { return !tools.interface_present(); }, 30s));
    EXPECT_TRUE(served(runner));  // while the pause lasts
  }
  // Destroying the runner ended the run during its pause: it never finished and never reached the
  // up step.
  EXPECT_EQ(link->runs_finished(), 0u);
  EXPECT_EQ(logs.count("Bringing up interface"), 0u);
}
