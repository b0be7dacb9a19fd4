// Shared pieces of the cloud client tests: log capture, a device described by fixture files, and
// stand-in programs placed first on PATH.
#pragma once
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <sstream>

#include "cloud/system_info.hpp"
#include "core/log.hpp"
#include "support/log_capture.hpp"
#include "support/test_util.hpp"

namespace orvelan::test {


// Writes an executable shell script.
inline void write_script(const std::filesystem::path& path, const std::string& body) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << "#!/bin/sh\n" << body;
  ::chmod(path.c_str(), 0755);
}

// A device described by files under one directory: x86-64 style cpuinfo with two cores of two
// threads each, a machine id, an operating-system type and a kernel configuration for the
// release that the stand-in `uname` (under bin/) prints.
struct FakeDevice {
  static constexpr const char* kRelease = "6.1.0-orvelan-test";
  static constexpr const char* kUnameAll = "Linux edge-7 6.1.0-orvelan-test #1 SMP PREEMPT aarch64 GNU/Linux\n";
  static constexpr const char* kKernelConfig = "CONFIG_LOCALVERSION=\"-orvelan-test\"\nCONFIG_WIREGUARD=m\n";
  static constexpr const char* kMachineId = "0123456789abcdef0123456789abcdef";

  TempDir dir;
  cloud::DeviceFactsSource source;

  FakeDevice() {
    dir.write("ostype", "Linux\n");
    dir.write("machine-id", std::string(kMachineId) + "\n");
    std::string cpuinfo;
    for (int i = 0; i < 4; ++i) {
      cpuinfo += "processor\t: " + std::to_string(i) + "\nvendor_id\t: GenuineIntel\nphysical id\t: 0\ncore id\t\t: " +
                 std::to_string(i / 2) + "\n\n";
    }
    dir.write("cpuinfo", cpuinfo);
    std::filesystem::create_directories(dir / "cpu");
    std::filesystem::create_directories(dir / "boot");
    dir.write("boot/config-" + std::string(kRelease), kKernelConfig);
    write_script(dir / "bin" / "uname",
                 std::string("case \"$1\" in -a) printf '%s' '") + kUnameAll + "';; -r) printf '" + kRelease +
                     "\\n';; esac\n");
    source.ostype_path = (dir / "ostype").string();
    source.machine_id_paths = {(dir / "dbus-machine-id").string(), (dir / "machine-id").string()};
    source.cpuinfo_path = (dir / "cpuinfo").string();
    source.cpu_sysfs_dir = (dir / "cpu").string();
    source.boot_dir = (dir / "boot").string();
    // Its own store of kernel facts, so that what one device's stand-ins printed stays with it.
    source.kernel_facts = std::make_shared<cloud::system_info::KernelFacts>();
  }
  // PATH with the stand-in programs first.
  std::string path_with_stand_ins() const { return (dir / "bin").string() + ":" + std::getenv("PATH"); }
};


}  // namespace orvelan::test
