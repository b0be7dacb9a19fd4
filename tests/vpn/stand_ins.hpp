// Stand-ins for the tools the VPN link runs (`ip`, `sudo`, `wg-quick`, `sysctl`), first on PATH:
// each records its arguments and behaves as the files under its state directory say.
#pragma once
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/test_util.hpp"

namespace orvelan::test {

class VpnStandIns {
 public:
  VpnStandIns() {
    std::filesystem::create_directories(dir_ / "state");
    const std::string state = (dir_ / "state").string();
    const std::string calls = (dir_ / "calls").string();
    script("ip", R"(echo "ip $*" >> ")" + calls + R"("
if [ "$1" = "--json" ]; then echo '[{"dst":"default","gateway":"192.0.2.1","dev":"eth0","flags":[]}]'; exit 0; fi
if [ "$1 $2" = "link show" ]; then
  [ -e ")" + state + R"(/iface" ] && { echo "5: $3: <POINTOPOINT,NOARP,UP,LOWER_UP> mtu 1420"; exit 0; }
  echo "Device \"$3\" does not exist." >&2; exit 1
fi
exit 0
)");
    script("sudo", R"(echo "sudo $*" >> ")" + calls + R"("
exec "$@"
)");
    // `wg-quick down` waits while state/hold-down exists (a test holding a run in place).
    script("wg-quick", R"(echo "wg-quick $*" >> ")" + calls + R"("
s=")" + state + R"("
if [ "$1" = down ]; then
  n=0; while [ -e "$s/hold-down" ] && [ $n -lt 1200 ]; do sleep 0.05; n=$((n+1)); done
fi
if [ -e "$s/fail-$1" ]; then cat "$s/fail-$1" >&2; exit 1; fi
echo "[#] ip link $1 dev orvelan0" >&2
case "$1" in
  up) touch "$s/iface"; case "$2" in */*) cp "$2" "$s/up.conf";; esac;;
  down) rm -f "$s/iface";;
esac
exit 0
)");
    script("sysctl", R"(echo "sysctl $*" >> ")" + calls + R"("
[ -e ")" + state + R"(/fail-sysctl" ] && { echo "sysctl: permission denied" >&2; exit 255; }
echo "net.ipv4.ip_forward = 1"
)");
  }

  // PATH with only the stand-ins (the scripts need nothing else): a removed stand-in cannot start.
  std::string path() const { return (dir_ / "bin").string(); }
  void set_interface_present(bool present) const {
    if (present) {
      dir_.write("state/iface", "");
    } else {
      std::filesystem::remove(dir_ / "state" / "iface");
    }
  }
  bool interface_present() const { return std::filesystem::exists(dir_ / "state" / "iface"); }
  // `wg-quick <what>` ("up", "down") or `sysctl` ("sysctl") fails with `message` on standard error.
  void fail(const std::string& what, const std::string& message) const { dir_.write("state/fail-" + what, message); }
  void hold_down(bool hold) const {
    if (hold) {
      dir_.write("state/hold-down", "");
    } else {
      std::filesystem::remove(dir_ / "state" / "hold-down");
    }
  }
  void remove(const std::string& tool) const { std::filesystem::remove(dir_ / "bin" / tool); }
  // The configuration the last `wg-quick up` read.
  std::string used_config() const { return dir_.read("state/up.conf"); }

  // Every call so far, one line each: "tool arg arg…".
  std::vector<std::string> calls() const {
    std::vector<std::string> out;
    std::ifstream in(dir_ / "calls");
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  // The calls without the local-state report's route listing.
  std::vector<std::string> interface_calls() const {
    std::vector<std::string> out;
    for (auto& c : calls()) {
      if (!c.starts_with("ip --json")) out.push_back(c);
    }
    return out;
  }

 private:
  void script(const std::string& name, const std::string& body) const {
    auto p = dir_ / "bin" / name;
    std::filesystem::create_directories(p.parent_path());
    // The agent looks the tools up on the stand-ins' directory alone; the scripts themselves use
    // the system's basic tools.
    std::ofstream(p, std::ios::binary | std::ios::trunc)
        << "#!/bin/sh\nPATH='" << (dir_ / "bin").string() << ":/usr/bin:/bin'; export PATH\n" << body;
    ::chmod(p.c_str(), 0755);
  }
  TempDir dir_;
};

}  // namespace orvelan::test
