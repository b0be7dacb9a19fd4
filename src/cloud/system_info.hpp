// Device facts sent with every authorization: operating system, machine identifier, kernel
// description and kernel configuration. The file locations are parameters so that tests can
// point them at fixtures; the defaults are the system's own.
#pragma once
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/async.hpp"

namespace orvelan::cloud {

namespace system_info {
class KernelFacts;
}

// Where the device facts are read from.
struct DeviceFactsSource {
  std::string ostype_path = "/proc/sys/kernel/ostype";
  // The first one that exists is used.
  std::vector<std::string> machine_id_paths = {"/var/lib/dbus/machine-id", "/etc/machine-id"};
  std::string cpuinfo_path = "/proc/cpuinfo";
  std::string cpu_sysfs_dir = "/sys/devices/system/cpu";
  std::string boot_dir = "/boot";
  // Where the kernel facts are kept between authorizations; the process-wide store when empty.
  std::shared_ptr<system_info::KernelFacts> kernel_facts;
};

// "linux" or "windows"; any other or an unreadable type ends the agent (OVL-E10004 / OVL-E10005).
std::string get_operating_system_name(const DeviceFactsSource& source = {});

// Lower-case hex HMAC-SHA256 over physical core count, processor vendor and machine id; ends the
// agent (OVL-E10006) when a component cannot be obtained.
std::string get_machine_id(const DeviceFactsSource& source = {});

// The three normalised components of the machine identifier, or the cause of the failure.
struct MachineIdComponents {
  std::string physical_cores;  // decimal
  std::string vendor;          // trimmed, lower case
  std::string machine_id;      // trimmed, lower case
};
std::expected<MachineIdComponents, std::string> read_machine_id_components(const DeviceFactsSource& source);
std::string machine_id_from(const MachineIdComponents& components);

namespace system_info {

// (output of "uname -a", output of "uname -r"), both untrimmed and made valid UTF-8; the error
// is the start failure of either run.
Task<std::expected<std::pair<std::string, std::string>, std::string>> get_uname_info();

inline constexpr const char* kKernelConfigNotFound = "Kernel config not found";

// The whole text of "{boot_dir}/config-{release}" (release trimmed). Absent: the error
// "Kernel config not found"; unreadable or not UTF-8: the reason.
std::expected<std::string, std::string> get_kernel_config(std::string_view release,
                                                          const std::string& boot_dir = "/boot");

// The kernel facts of the authorization, gathered once instead of at every authorization (every
// 4 seconds, for the life of the agent): the kernel release and its configuration cannot change
// while the process runs. "uname -a" also prints the host name, which can: its text is kept with
// what uname(2) reported when it ran, and the command runs again only when that report changes,
// so the text sent is always what the command would print now. Failures are not kept.
class KernelFacts {
 public:
  // What uname(2) reports (every field, the host name among them); empty when it cannot tell.
  using Identity = std::function<std::string()>;
  explicit KernelFacts(Identity identity = {});

  // As get_uname_info().
  Task<std::expected<std::pair<std::string, std::string>, std::string>> uname_info();
  // As get_kernel_config(); a text once read is kept for its path.
  std::expected<std::string, std::string> kernel_config(std::string_view release, const std::string& boot_dir);

  // The store the agent's authorizations share.
  static const std::shared_ptr<KernelFacts>& process();

 private:
  Identity identity_;
  AsyncMutex runs_;  // one gathering at a time, so that concurrent callers start no second run
  std::mutex m_;
  std::optional<std::pair<std::string, std::string>> all_;  // (identity when it ran, "uname -a" text)
  std::optional<std::string> release_;                      // "uname -r" text
  std::map<std::string, std::string> configs_;              // path to configuration text
};

}  // namespace system_info
}  // namespace orvelan::cloud
