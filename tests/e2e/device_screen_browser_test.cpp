// The device screen in a real browser: the built agent serves it with the fake engine's apps, and
// web/device-screen/browser-tests/screen.mjs drives headless Chromium against it at phone, tablet
// and desktop sizes, saving a screenshot per size under the build directory.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fmt/format.h>

#include "support/fake_broker.hpp"
#include "support/fake_cloud.hpp"
#include "support/fake_engine.hpp"
#include "support/http_test_server.hpp"
#include "support/test_ca.hpp"
#include "support/test_util.hpp"

// Declared here for posix_spawn, so the child script inherits the test's own environment,
// including PATH.
extern char** environ;

using namespace orvelan;
using namespace orvelan::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

const fs::path kScreenSources = fs::path(__FILE__).parent_path().parent_path().parent_path() / "web" / "device-screen";
const fs::path kChromium = "/usr/bin/chromium";

// Walks PATH one colon-separated entry at a time and returns the first entry holding an executable
// of that name; for PATH "/a:/b" it tries /a/node, then /b/node. An empty entry yields the bare
// name, checked relative to the working directory.
std::optional<fs::path> on_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  if (!path) return std::nullopt;
  std::string_view rest = path;
  while (!rest.empty()) {
    auto colon = rest.find(':');
    fs::path candidate = fs::path(std::string(rest.substr(0, colon))) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    // The last entry has no colon after it, so the loop ends here instead of stripping past the
    // end of the string.
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

// One plain GET; true when the answer's status line says 200.
bool answers_ok(std::uint16_t port, const std::string& path) {
  // The socket is closed on every path, including a failed connect, so calling this repeatedly
  // from a wait loop leaks no descriptors.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    std::string req = fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", path);
    // A two-second receive timeout keeps a server that accepts but never answers from stalling the
    // wait loop that calls this.
    timeval tv{2, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // MSG_NOSIGNAL turns a peer that closed early into a failed send instead of a SIGPIPE that
    // would end the test process.
    if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size())) {
      char buf[64];
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      // One recv of up to 64 bytes is enough, since only the start of the status line is checked;
      // "HTTP/1.1 200" is 12 characters, so more than 12 bytes are required. Any other status or a
      // short read counts as not ready.
      ok = n > 12 && std::string_view(buf, static_cast<std::size_t>(n)).starts_with("HTTP/1.1 200");
    }
  }
  ::close(fd);
  return ok;
}

// A child process with standard output and error collected into one text.
class Child {
 public:
  // Standard output and error are both duplicated onto the write end of one pipe, so text() holds
  // them interleaved in arrival order. The parent closes its write end right after spawning,
  // leaving the child's copies as the writers. posix_spawn takes argv[0] as a path without
  // searching PATH, which is why the caller passes node's full path.
  explicit Child(const std::vector<std::string>& args) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, out[1], 2);
    int rc = ::posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    if (rc != 0) throw std::runtime_error("cannot start " + args[0]);
    fd_ = out[0];
    ::fcntl(fd_, F_SETFL, O_NONBLOCK);
  }
  // A child still running when the test ends, for instance after a failed assertion, is killed and
  // reaped so it does not outlive the test.
  ~Child() {
    if (!status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(fd_);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Reads what is there; true once the child has exited (its status is then known).
  bool poll() {
    char buf[4096];
    for (;;) {
      // read returns -1 with EAGAIN when the pipe is empty and 0 at end of file; either ends the
      // drain.
      ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) break;
      text_.append(buf, static_cast<std::size_t>(n));
    }
    if (!status_) {
      int st = 0;
      // WNOHANG makes this a check rather than a wait; a child ended by a signal is reported as
      // 128 plus the signal number, e.g. 137 for SIGKILL. Once set, the status stays, since the
      // process has been reaped.
      if (::waitpid(pid_, &st, WNOHANG) == pid_) status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    }
    return status_.has_value();
  }
  std::optional<int> status() const { return status_; }
  const std::string& text() const { return text_; }

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
  std::string text_;
  std::optional<int> status_;
};

}  // namespace

TEST(DeviceScreenBrowser, ShowsAppsOpensThemAndTurnsOnline) {
  // The test skips rather than fails when node, Chromium or the script's packages are absent.
  auto node = on_path("node");
  if (!node) GTEST_SKIP() << "node is not installed (apt-get install nodejs npm)";
  if (::access(kChromium.c_str(), X_OK) != 0) GTEST_SKIP() << kChromium << " is not installed (apt-get install chromium)";
  if (!fs::exists(kScreenSources / "node_modules" / "playwright-core"))
    GTEST_SKIP() << "the device screen's packages are not installed (npm ci in " << kScreenSources << ")";

  // The pages the apps point at: small HTML pages on loopback, so frames and new tabs load.
  HttpTestServer pages;
  // Every GET path answers 200 with a page naming that path, so each app frame or tab shows which
  // URL it opened.
  pages.route("GET", "/**", [](const RecordedRequest& r) {
    return Action::respond(200,
                           "<!doctype html><title>App</title><body style=\"font:18px sans-serif;margin:32px\">"
                           "<h1>App page</h1><p>" + r.path + "</p></body>",
                           {{"Content-Type", "text/html"}});
  });

  FakeCloud cloud;
  FakeBroker::Options broker_options;
  broker_options.tls = TestCa::trusted().server_context();
  broker_options.token = "e2e-token";
  broker_options.host = "localhost";
  FakeBroker broker{broker_options};
  FakeEngine engine;
  TempDir dir;
  cloud.set_command_channel(FakeBroker::consumer_channel(), "e2e-token");
  cloud.always_status(FakeCloud::kAuthenticate, 500);  // autonomous until the screen has shown it
  const std::uint16_t port = test::free_port();
  // The extra configuration puts the agent's HTTP server on a free port and sets the device name.
  cloud.write_config(dir.path(), fmt::format("http_port: {}\ndevice_name: Line 3 Gateway\n", port));

  int containers = 0;
  // Each call adds a container /app-N, with N counting up from 1; an empty name leaves out the
  // name label.
  auto app = [&](std::string name, std::string url, std::string visible, std::string state = "running") {
    std::map<std::string, std::string> labels{{"ovl.app.appUrl", std::move(url)}, {"ovl.app.isVisible", std::move(visible)}};
    if (!name.empty()) labels["ovl.app.appName"] = name;
    engine.add_container(
        {.names = {fmt::format("/app-{}", ++containers)}, .state = std::move(state), .labels = std::move(labels)});
  };
  // 18 visible apps: two pages on a phone (16 a page), one page on a tablet and a desktop.
  const char* names[] = {"Dashboard",     "Camera Feed", "Sensor Monitor", "Energy Meter", "Door Control",   "Weather Station",
                         "Inventory",     "Line Status", "Maintenance Log", "Alarm Panel", "Production",     "Quality Check",
                         "HVAC",          "Lighting",    "Water Pumps",    "Solar Array",  "Conveyor Speed"};
  // containers + 1 is evaluated before app() increments the counter, so each URL matches its
  // container: Dashboard becomes /app-1 with /app/1, Conveyor Speed /app-17 with /app/17.
  for (const char* name : names) app(name, pages.url(fmt::format("/app/{}", containers + 1)), "true");
  app("Hidden Service", pages.url("/hidden"), "false");
  app("Stopped App", pages.url("/stopped"), "true", "exited");
  app("Manual", "newtab=1;" + pages.url("/manual"), "true");
  engine.add_container({.names = {"/infrastructure"}});  // not an app: no labels

  auto env = cloud.agent_env();
  env["ORVELAN_BROKER_CONSUMER_URL"] = broker.endpoint();
  env["DOCKER_HOST"] = engine.address();
  env["ORVELAN_PROGRAMS_DIR"] = (dir.path() / "programs").string();
  env["ORVELAN_WIREGUARD_DIR"] = (dir.path() / "wireguard").string();
  AgentProcess agent({}, dir.path(), env);
  // A 200 from /state shows the agent's HTTP server is up before the browser script starts
  // requesting pages from it.
  ASSERT_TRUE(wait_until([&] { return answers_ok(port, "/state"); }, 20s)) << agent.stderr_text();

  // Screenshots go beside the built agent binary, where they remain after the test.
  const fs::path shots = fs::path(AgentProcess::binary()).parent_path() / "device-screen-screenshots";
  fs::create_directories(shots);
  // A marker left by an earlier run would otherwise let the cloud accept before this run's screen
  // has shown Cloud Offline.
  fs::remove(shots / "offline-seen");
  Child script({node->string(), (kScreenSources / "browser-tests" / "screen.mjs").string(),
                fmt::format("http://127.0.0.1:{}", port), shots.string()});

  // The script creates offline-seen once the footer reads Cloud Offline; then the cloud accepts.
  bool let_online = wait_until([&] { return script.poll() || fs::exists(shots / "offline-seen"); }, 60s);
  ASSERT_TRUE(let_online && !script.status()) << "the screen never showed Cloud Offline\n" << script.text();
  // Clearing the forced 500 lets the next authorization succeed, so the agent turns online while
  // the script is still running.
  cloud.reset(FakeCloud::kAuthenticate);

  // poll() also keeps draining the script's output while waiting for it to exit, up to 240
  // seconds.
  bool ended = wait_until([&] { return script.poll(); }, 240s);
  ASSERT_TRUE(ended) << "the browser tests did not finish in time\n" << script.text();
  // Both the script's output and the agent's log are printed on failure, since either side can be
  // the cause.
  EXPECT_EQ(script.status(), 0) << script.text() << "\nagent:\n" << agent.stderr_text();
  for (const char* size : {"phone", "tablet", "desktop"}) EXPECT_TRUE(fs::exists(shots / fmt::format("{}.png", size))) << size;
  EXPECT_NE(agent.stderr_text().find("INFO: Transitioning from autonomous mode to online mode."), std::string::npos);
}
