// The local route table report, read through a stand-in `ip` placed first on PATH.
#include <gtest/gtest.h>

#include "cloud/local_state.hpp"
#include "cloud/cloud_fixture.hpp"

using namespace orvelan;
using namespace orvelan::cloud;

namespace {
// A stand-in `ip` that records its arguments and prints the file "out" of its directory to
// standard output, "err" to standard error, and exits with the status in "status".
struct StandInIp {
  test::TempDir dir;
  std::unique_ptr<test::ScopedEnv> path;

  // The script writes its arguments to args, each followed by a space, copies out and err to
  // standard output and standard error, and exits with the number in status. set("", 0) creates
  // all three files before any run. The script's bin directory stays first on PATH for the
  // object's lifetime.
  StandInIp() {
    test::write_script(dir / "bin" / "ip",
                       "d=$(dirname \"$0\")/..\nprintf '%s ' \"$@\" > \"$d/args\"\ncat \"$d/out\"\n"
                       "cat \"$d/err\" >&2\nexit $(cat \"$d/status\")\n");
    set("", 0);
    path = std::make_unique<test::ScopedEnv>("PATH", (dir / "bin").string() + ":" + std::getenv("PATH"));
  }
  void set(const std::string& out, int status, const std::string& err = "") {
    dir.write("out", out);
    dir.write("err", err);
    dir.write("status", std::to_string(status));
  }
  // Runs get_local_state and passes a result through write, so tests compare the JSON text of the
  // report. An error string is passed back unchanged.
  std::expected<std::string, std::string> report() {
    auto r = test::run(get_local_state());
    if (!r) return std::unexpected(r.error());
    return write(*r);
  }
};
}  // namespace

// Routes keep their order. Only dst, gateway and dev are kept, under the names destination,
// gateway and device.
TEST(LocalState, MapsEachRouteInOrder) {
  StandInIp ip;
  struct Case {
    const char* ip_output;
    const char* report;
  } cases[] = {
      // Extra members (protocol, metric, flags…) are dropped.
      {R"([{"dst":"default","gateway":"192.168.1.1","dev":"eth0","protocol":"dhcp","prefsrc":"192.168.1.20","metric":100,"flags":[]}])",
       R"({"localRouteTable":[{"destination":"default","gateway":"192.168.1.1","device":"eth0"}]})"},
      // A connected route has no gateway: null, not absent.
      {R"([{"dst":"10.8.0.0/24","dev":"orvelan0","scope":"link","flags":[]}])",
       R"({"localRouteTable":[{"destination":"10.8.0.0/24","gateway":null,"device":"orvelan0"}]})"},
      {"[]\n", R"({"localRouteTable":[]})"},
      {R"([{"dst":"default","gateway":"192.0.2.1","dev":"eth0","flags":[]},{"dst":"192.0.2.0/24","dev":"eth0","protocol":"kernel","scope":"link","flags":["linkdown"]},{"dst":"10.0.0.0/8","gateway":"192.0.2.254","dev":"eth1","flags":["onlink"]}])",
       R"({"localRouteTable":[{"destination":"default","gateway":"192.0.2.1","device":"eth0"},)"
       R"({"destination":"192.0.2.0/24","gateway":null,"device":"eth0"},)"
       R"({"destination":"10.0.0.0/8","gateway":"192.0.2.254","device":"eth1"}]})"},
  };
  for (const auto& c : cases) {
    ip.set(c.ip_output, 0);
    auto r = ip.report();
    ASSERT_TRUE(r.has_value()) << c.ip_output << ": " << r.error();
    EXPECT_EQ(*r, c.report);
  }
  // args holds only the last run's arguments; the trailing space comes from the script's printf.
  EXPECT_EQ(ip.dir.read("args"), "--json route list ");
}

// One bad route fails the whole report instead of being skipped. An empty expected part, as for
// non-JSON output, accepts any error. A nonzero exit fails even with valid output, and the error
// carries the status and what ip wrote to standard error.
TEST(LocalState, NoReportWhenTheTableCannotBeRead) {
  StandInIp ip;
  struct Case {
    std::string out;
    int status;
    std::string error_part;
  } cases[] = {
      // An unreachable route carries no interface.
      {R"([{"dst":"default","gateway":"192.0.2.1","dev":"eth0","flags":[]},{"type":"unreachable","dst":"198.51.100.0/24","flags":[]}])",
       0, "missing field `dev`"},
      {R"([{"gateway":"192.0.2.1","dev":"eth0"}])", 0, "missing field `dst`"},
      {R"([{"dst":"default","dev":7}])", 0, "invalid type"},
      {R"({"dst":"default","dev":"eth0"})", 0, "invalid type"},
      {"not json", 0, ""},
      {"[{\"dst\":\"default\",\"dev\":\"eth\xff\"}]", 0, "utf-8"},
      {"[]", 1, "ip exited with status 1: Error: something broke"},
  };
  for (const auto& c : cases) {
    ip.set(c.out, c.status, "Error: something broke\n");
    auto r = ip.report();
    ASSERT_FALSE(r.has_value()) << c.out;
    EXPECT_NE(r.error().find(c.error_part), std::string::npos) << r.error();
  }
}

// With PATH naming only an empty directory, ip cannot be started, and the error gives the system's
// reason.
TEST(LocalState, NoReportWithoutAnIpProgram) {
  test::TempDir empty;
  test::ScopedEnv path("PATH", empty.path().string());
  auto r = test::run(get_local_state());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "cannot start ip: No such file or directory");
}
