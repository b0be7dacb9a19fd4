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
#include "support/test_util.hpp"

namespace orvelan::test {

// Collects the agent's log records in a file for the life of the object, at the given level.
class LogCapture {
 public:
  explicit LogCapture(log::Level level = log::Level::Info) : old_level_(log::level()) {
    fd_ = ::open((dir_ / "log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
    log::set_output_fd(fd_);
    log::set_level(level);
  }
  ~LogCapture() {
    log::set_output_fd(2);
    log::set_level(old_level_);
    ::close(fd_);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::string text() const { return dir_.read("log"); }
  // The records without their timestamp: "INFO: message".
  std::vector<std::string> records() const {
    std::vector<std::string> out;
    std::istringstream in(text());
    for (std::string line; std::getline(in, line);) {
      auto at = line.find(" [Orvelan Agent] ");
      out.push_back(at == std::string::npos ? line : line.substr(at + 17));
    }
    return out;
  }

 private:
  TempDir dir_;
  int fd_ = -1;
  log::Level old_level_;
};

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
  }
  // PATH with the stand-in programs first.
  std::string path_with_stand_ins() const { return (dir / "bin").string() + ":" + std::getenv("PATH"); }
};

// Runs `fn` in a forked child whose log goes to a pipe; returns its exit status and its log.
inline std::pair<int, std::string> in_child(const std::function<void()>& fn) {
  int p[2];
  if (::pipe(p) != 0) return {-1, ""};
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(p[0]);
    log::set_output_fd(p[1]);
    fn();
    ::_exit(0);
  }
  ::close(p[1]);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(p[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(p[0]);
  int st = 0;
  ::waitpid(pid, &st, 0);
  return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, out};
}

}  // namespace orvelan::test
