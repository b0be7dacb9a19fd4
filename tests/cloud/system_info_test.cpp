// Device facts: operating-system type, machine identifier components and stability, uname runs
// and the kernel configuration, with the fatal paths run in forked children.
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <atomic>

#include "cloud/system_info.hpp"
#include "core/build_settings.hpp"
#include "cloud/cloud_fixture.hpp"

using namespace orvelan;
using namespace orvelan::cloud;

// Both accepted spellings pass with or without a trailing newline. Any other value, including
// lower-case "linux", logs an error and exits with status 1, so each such case runs in a forked
// child, and the test checks the child's exit status and the end of its log.
TEST(OperatingSystem, NamesLinuxAndWindowsAndEndsTheAgentOnAnythingElse) {
  test::FakeDevice dev;
  dev.dir.write("ostype", "Linux\n");
  EXPECT_EQ(get_operating_system_name(dev.source), "linux");
  dev.dir.write("ostype", "Windows");
  EXPECT_EQ(get_operating_system_name(dev.source), "windows");

  // An empty ostype means the file is removed rather than written, which gives the E10005 record
  // instead of E10004.
  struct Case {
    std::optional<std::string> ostype;
    std::string record;
  } cases[] = {
      {"Darwin\n",
       "ERROR: Error: OVL-E10004 - The operating system is compatible to run the binary but not compatible to "
       "proceed with Orvelan. You had Darwin.\n"},
      {"linux\n",
       "ERROR: Error: OVL-E10004 - The operating system is compatible to run the binary but not compatible to "
       "proceed with Orvelan. You had linux.\n"},
      {std::nullopt, "ERROR: Error: OVL-E10005 - Could not detect the operating system.\n"},
  };
  for (const auto& c : cases) {
    if (c.ostype) {
      dev.dir.write("ostype", *c.ostype);
    } else {
      std::filesystem::remove(dev.dir / "ostype");
    }
    // The exit ends only the child. The returned pair is the child's exit status and the log it
    // captured.
    auto [status, log] = test::in_child([&] { get_operating_system_name(dev.source); });
    EXPECT_EQ(status, 1) << c.record;
    // Earlier log lines may precede the record, so only the end of the log is compared.
    EXPECT_TRUE(log.ends_with(c.record)) << log;
  }
}

// The count of 2 is cores, not threads, and the vendor comes back in lower case.
TEST(MachineId, ComponentsFromCpuinfoOnX86) {
  test::FakeDevice dev;  // two cores of two threads, no sysfs topology
  auto c = read_machine_id_components(dev.source);
  ASSERT_TRUE(c.has_value()) << c.error();
  EXPECT_EQ(c->physical_cores, "2");
  EXPECT_EQ(c->vendor, "genuineintel");
  EXPECT_EQ(c->machine_id, test::FakeDevice::kMachineId);
  // The identifier must never change across builds for the same device.
  if (settings::machine_id_key() == "q7Rv2x") {
    // The digest depends on the build key, so this fixed value is checked only under that one key
    // and skipped under any other.
    EXPECT_EQ(get_machine_id(dev.source), "a6d844b8ad980e0a8b4265b467d84e8a9916bd7d1cfead559e4e57489832bdeb");
  }
}

// ARM cpuinfo has no vendor_id line, so the vendor is taken from the "CPU implementer" value, 0x41
// here.
TEST(MachineId, ComponentsOnArmFromTopologyAndTheImplementer) {
  test::FakeDevice dev;
  std::string cpuinfo;
  for (int i = 0; i < 6; ++i) {
    cpuinfo += "processor\t: " + std::to_string(i) +
               "\nBogoMIPS\t: 108.00\nCPU implementer\t: 0x41\nCPU architecture: 8\nCPU part\t: 0xd0b\n\n";
  }
  dev.dir.write("cpuinfo", cpuinfo);
  // Without topology every processor entry is a core.
  EXPECT_EQ(read_machine_id_components(dev.source)->physical_cores, "6");
  EXPECT_EQ(read_machine_id_components(dev.source)->vendor, "0x41");

  // With topology, CPUs that list the same siblings share one core (SMT pairs here), whatever the
  // processor entries say; directories that are not CPUs are ignored.
  for (int i = 0; i < 6; ++i) {
    std::filesystem::create_directories(dev.dir / "cpu" / ("cpu" + std::to_string(i)) / "topology");
    // Here k is i/2, and the list is "2k-(2k+1)": cpu0 and cpu1 get "0-1", cpu2 and cpu3 get
    // "2-3", cpu4 and cpu5 get "4-5". Three distinct lists give three cores.
    dev.dir.write("cpu/cpu" + std::to_string(i) + "/topology/core_cpus_list",
                  std::to_string(i / 2 * 2) + "-" + std::to_string(i / 2 * 2 + 1) + "\n");
  }
  // cpufreq and cpuidle sit beside the cpuN directories with no topology and must not raise the
  // count.
  std::filesystem::create_directories(dev.dir / "cpu" / "cpufreq");
  std::filesystem::create_directories(dev.dir / "cpu" / "cpuidle");
  EXPECT_EQ(read_machine_id_components(dev.source)->physical_cores, "3");
}

TEST(MachineId, StableAcrossWhiteSpaceAndCaseAndPrefersTheDbusFile) {
  test::FakeDevice dev;
  const std::string id = get_machine_id(dev.source);
  // The identifier is 64 lower-case hex characters, and repeated calls on unchanged facts give the
  // same value.
  EXPECT_EQ(id.size(), 64u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(get_machine_id(dev.source), id);

  // Padding, a carriage return and letter case in the machine id and the vendor must not change
  // the digest. The rewritten cpuinfo keeps two distinct core ids, so the core count stays 2.
  dev.dir.write("machine-id", "  0123456789ABCDEF0123456789ABCDEF  \r\n");
  dev.dir.write("cpuinfo", "processor : 0\nvendor_id :   GENUINEINTEL  \nphysical id : 0\ncore id : 0\n\n"
                           "processor : 1\nvendor_id : GenuineIntel\nphysical id : 0\ncore id : 1\n");
  EXPECT_EQ(get_machine_id(dev.source), id);

  // The D-Bus copy wins when it exists.
  dev.dir.write("dbus-machine-id", "ffffffffffffffffffffffffffffffff\n");
  // dbus-machine-id is read in preference to machine-id, and the different id changes the digest.
  EXPECT_EQ(read_machine_id_components(dev.source)->machine_id, "ffffffffffffffffffffffffffffffff");
  EXPECT_NE(get_machine_id(dev.source), id);
}

// Each case builds its own FakeDevice, so one breakage never carries into the next case.
TEST(MachineId, AMissingComponentEndsTheAgent) {
  const std::string prefix = "ERROR: Error: OVL-E10006 - Could not compute the machine fingerprint due to WMI or otherwise. ";
  struct Case {
    std::function<void(test::FakeDevice&)> break_it;
    std::string cause;
  } cases[] = {
      {[](test::FakeDevice& d) { std::filesystem::remove(d.dir / "machine-id"); }, "no machine id file"},
      {[](test::FakeDevice& d) { d.dir.write("machine-id", "\n"); }, "empty machine id"},
      {[](test::FakeDevice& d) { d.dir.write("cpuinfo", "processor : 0\n"); }, "no processor vendor"},
      {[](test::FakeDevice& d) { std::filesystem::remove(d.dir / "cpuinfo"); }, "No such file or directory"},
  };
  for (const auto& c : cases) {
    test::FakeDevice dev;
    c.break_it(dev);
    auto [status, log] = test::in_child([&] { get_machine_id(dev.source); });
    EXPECT_EQ(status, 1) << c.cause;
    EXPECT_NE(log.find(prefix), std::string::npos) << log;
    // The specific cause follows the common prefix. For a missing cpuinfo it is the system's own
    // error text.
    EXPECT_NE(log.find(c.cause), std::string::npos) << log;
  }
}

// The test is skipped, not failed, when this machine's components cannot be read.
TEST(MachineId, ThisMachineHasAStableIdentifier) {
  DeviceFactsSource real;
  auto c = read_machine_id_components(real);
  if (!c) GTEST_SKIP() << "no machine id on this machine: " << c.error();
  EXPECT_NE(c->physical_cores, "0");
  EXPECT_FALSE(c->vendor.empty());
  // The identifier sent is the keyed digest of this machine's own facts: 32 bytes in lower-case
  // hex, and another machine id gives another identifier.
  const std::string id = get_machine_id(real);
  // machine_id_from is the digest of components alone, and get_machine_id gives the same result
  // from the components it reads.
  EXPECT_EQ(id, machine_id_from(*c));
  EXPECT_EQ(id.size(), 64u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
  auto other = *c;
  // Appending one character to the machine id is enough to change the digest.
  other.machine_id += "0";
  EXPECT_NE(machine_id_from(other), id);
}

TEST(KernelConfig, TrimsTheReleaseAndReportsWhatIsMissing) {
  test::FakeDevice dev;
  // The leading space and trailing newline are trimmed before the release names the
  // config-<release> file under boot_dir.
  auto found = system_info::get_kernel_config(std::string(" ") + test::FakeDevice::kRelease + "\n", dev.source.boot_dir);
  ASSERT_TRUE(found.has_value()) << found.error();
  EXPECT_EQ(*found, test::FakeDevice::kKernelConfig);

  // A release with no matching file gives an error value; it does not end the process.
  auto absent = system_info::get_kernel_config("5.10.0-other\n", dev.source.boot_dir);
  ASSERT_FALSE(absent.has_value());
  EXPECT_EQ(absent.error(), "Kernel config not found");

  // The bytes 0xff and 0xfe are not valid UTF-8, so reading fails with a message that names utf-8.
  dev.dir.write("boot/config-bad", std::string("CONFIG_X=\"\xff\xfe\"\n"));
  auto invalid = system_info::get_kernel_config("bad", dev.source.boot_dir);
  ASSERT_FALSE(invalid.has_value());
  EXPECT_NE(invalid.error().find("utf-8"), std::string::npos) << invalid.error();
}

TEST(Uname, KeepsTheOutputsAsPrintedAndReportsAMissingProgram) {
  test::FakeDevice dev;
  {
    // PATH is pointed at the fake device's directories, so the uname found there runs. The pair
    // holds the output of "uname -a" and then "uname -r", each with its newline kept.
    test::ScopedEnv path("PATH", dev.path_with_stand_ins());
    auto r = test::run(system_info::get_uname_info());
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->first, test::FakeDevice::kUnameAll);
    EXPECT_EQ(r->second, std::string(test::FakeDevice::kRelease) + "\n");
  }
  {
    // Invalid UTF-8 becomes U+FFFD; a failing exit status is not examined.
    test::write_script(dev.dir / "bin" / "uname", "printf 'Linux \\377\\n'; exit 3\n");
    test::ScopedEnv path("PATH", dev.path_with_stand_ins());
    auto r = test::run(system_info::get_uname_info());
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->first, "Linux \xEF\xBF\xBD\n");
  }
  {
    // This directory holds no uname, so starting the program fails with the errno text appended.
    test::ScopedEnv path("PATH", (dev.dir / "cpu").string());
    auto r = test::run(system_info::get_uname_info());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "cannot start uname: No such file or directory");
  }
}

// The kept kernel facts, with a stand-in uname that counts its runs and a host identity the test
// changes at will.
TEST(KernelFacts, RunsUnameOnlyWhenTheHostIdentityChangesAndReadsTheConfigurationOnce) {
  test::FakeDevice dev;
  const auto runs = dev.dir / "runs";
  auto uname_printing = [&](const std::string& host) {
    // The script appends its first argument to the runs file, so that file lists every invocation
    // in order.
    test::write_script(dev.dir / "bin" / "uname", "echo \"$1\" >> '" + runs.string() +
                                                      "'\ncase \"$1\" in -a) printf 'Linux " + host +
                                                      " 6.1.0-orvelan-test #1 SMP\\n';; -r) printf '6.1.0-orvelan-test\\n';; esac\n");
  };
  uname_printing("edge-7");
  test::ScopedEnv path("PATH", dev.path_with_stand_ins());
  // The identity function returns "host-N". Storing a new N makes the host identity change without
  // renaming anything.
  auto identity = std::make_shared<std::atomic<int>>(1);
  system_info::KernelFacts facts([identity] { return "host-" + std::to_string(identity->load()); });
  auto gather = [&] {
    auto r = test::run(facts.uname_info());
    EXPECT_TRUE(r.has_value()) << r.error();
    return r ? r->first : std::string();
  };

  EXPECT_EQ(gather(), "Linux edge-7 6.1.0-orvelan-test #1 SMP\n");
  EXPECT_EQ(gather(), "Linux edge-7 6.1.0-orvelan-test #1 SMP\n");
  // Two calls produced one run of each option: both outputs were kept.
  EXPECT_EQ(dev.dir.read("runs"), "-a\n-r\n");

  // The host was renamed: "uname -a" runs again, "uname -r" does not.
  uname_printing("edge-8");
  // Rewriting the script changes only what a new run would print. It is the changed identity that
  // makes the next call run "uname -a" again.
  identity->store(2);
  EXPECT_EQ(gather(), "Linux edge-8 6.1.0-orvelan-test #1 SMP\n");
  EXPECT_EQ(gather(), "Linux edge-8 6.1.0-orvelan-test #1 SMP\n");
  EXPECT_EQ(dev.dir.read("runs"), "-a\n-r\n-a\n");

  // Callers at the same moment share one run.
  system_info::KernelFacts fresh([] { return std::string("host"); });
  // Removing the file leaves only the runs of the new instance to count.
  std::filesystem::remove(runs);
  test::run([](system_info::KernelFacts& f) -> Task<void> {
    using namespace asio::experimental::awaitable_operators;
    // (Not a structured binding: GCC 12 miscompiles those of awaited values.)
    auto all = co_await (f.uname_info() && f.uname_info() && f.uname_info());
    EXPECT_TRUE(std::get<0>(all) && std::get<1>(all) && std::get<2>(all));
  }(fresh));
  // Three simultaneous callers produced one run of each option.
  EXPECT_EQ(dev.dir.read("runs"), "-a\n-r\n");

  // The configuration is read once per path; an absent file is looked for again.
  auto config = facts.kernel_config("6.1.0-orvelan-test\n", dev.source.boot_dir);
  ASSERT_TRUE(config.has_value());
  // The file is overwritten after the first read. The release without its newline names the same
  // path, so the content read first is returned.
  dev.dir.write("boot/config-6.1.0-orvelan-test", "CONFIG_CHANGED=y\n");
  EXPECT_EQ(facts.kernel_config("6.1.0-orvelan-test", dev.source.boot_dir).value_or(""), test::FakeDevice::kKernelConfig);
  // A missing file is not kept as a result: once config-6.2.0 exists, the next call finds it.
  EXPECT_EQ(facts.kernel_config("6.2.0", dev.source.boot_dir).error(), "Kernel config not found");
  dev.dir.write("boot/config-6.2.0", "CONFIG_NEW=y\n");
  EXPECT_EQ(facts.kernel_config("6.2.0", dev.source.boot_dir).value_or(""), "CONFIG_NEW=y\n");
}

TEST(KernelFacts, AFailedRunIsNotKeptAndTheProcessStoreIsShared) {
  test::FakeDevice dev;
  system_info::KernelFacts facts([] { return std::string("host"); });
  {
    test::ScopedEnv path("PATH", (dev.dir / "cpu").string());
    auto r = test::run(facts.uname_info());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "cannot start uname: No such file or directory");
  }
  // The failed start was not kept, so this call runs uname again and succeeds.
  test::ScopedEnv path("PATH", dev.path_with_stand_ins());
  auto r = test::run(facts.uname_info());
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->first, test::FakeDevice::kUnameAll);
  // Two calls to process() compare equal, so one process-wide store serves every instance.
  EXPECT_EQ(system_info::KernelFacts::process(), system_info::KernelFacts::process());
}
