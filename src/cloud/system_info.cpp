// Device facts: operating-system type, machine identifier, uname output and kernel configuration.
#include "cloud/system_info.hpp"

#include <sys/utsname.h>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fmt/format.h>
#include <set>
#include <system_error>

#include "core/build_settings.hpp"
#include "core/errors.hpp"
#include "core/file_util.hpp"
#include "core/process.hpp"
#include "core/utf8.hpp"

namespace orvelan::cloud {
namespace {

namespace fs = std::filesystem;

// The result is a view into the caller's storage, so that text must outlive it.
std::string_view trim(std::string_view s) {
  auto is_space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

std::string lower(std::string_view s) {
  std::string out(s);
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// The error is prefixed with the path, so a failure in the machine-id components names the file
// involved.
std::expected<std::string, std::string> read_file(const std::string& path) {
  auto r = files::read_all(path);
  if (!r) return std::unexpected(fmt::format("{}: {}", path, r.error()));
  return r;
}

// "key : value" lines of /proc/cpuinfo, one map per processor block.
struct CpuInfoLine {
  // The key and value are views into the text given to parse_cpuinfo and are valid only while that
  // text lives.
  std::string_view key;
  std::string_view value;
  // This is true for a blank line and for the sentinel added at the end; both close a processor
  // block.
  bool block_end;
};
// Lines without a colon are dropped. Only the first colon splits a line, so values may contain
// colons. Several blank lines in a row give empty blocks, which add nothing to the core count.
std::vector<CpuInfoLine> parse_cpuinfo(std::string_view text) {
  std::vector<CpuInfoLine> lines;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // When there is no newline, the rest of the text is the last line and the loop ends.
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    if (trim(line).empty()) {
      lines.push_back({{}, {}, true});
      continue;
    }
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    lines.push_back({trim(line.substr(0, colon)), trim(line.substr(colon + 1)), false});
  }
  // This sentinel closes the last block even when the file does not end with a blank line.
  lines.push_back({{}, {}, true});
  return lines;
}

// An empty string is rejected. As a result, "cpu" alone, "cpufreq" and "cpuidle" are all skipped
// by the directory scan.
bool all_digits(std::string_view s) {
  return !s.empty() && std::ranges::all_of(s, [](char c) { return c >= '0' && c <= '9'; });
}

// Physical cores from the kernel's CPU topology: logical CPUs that share one core list the same
// siblings, so the number of distinct sibling lists is the number of cores (with or without SMT,
// on x86-64 and ARM alike).
std::size_t cores_from_sysfs(const std::string& dir) {
  // Equal sibling lists collapse into one entry. For example, eight logical CPUs listing "0,4",
  // "1,5", "2,6" and "3,7" pairwise count as 4 cores.
  std::set<std::string> cores;
  std::error_code ec;
  // An error opening or advancing the directory ends the scan. A missing directory therefore gives
  // 0, which makes the caller fall back to cpuinfo.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (!name.starts_with("cpu") || !all_digits(std::string_view(name).substr(3))) continue;
    // core_cpus_list is preferred, and thread_siblings_list is used only when the first is missing
    // or blank. A CPU with neither file adds nothing.
    for (const char* file : {"topology/core_cpus_list", "topology/thread_siblings_list"}) {
      auto text = files::read_all((it->path() / file).string());
      if (text && !trim(*text).empty()) {
        cores.insert(std::string(trim(*text)));
        break;
      }
    }
  }
  return cores.size();
}

// Fallback without sysfs: distinct (physical id, core id) pairs where the kernel prints them
// (x86-64), otherwise one core per processor entry (ARM prints no core ids).
std::size_t cores_from_cpuinfo(const std::vector<CpuInfoLine>& lines) {
  std::set<std::pair<std::string, std::string>> pairs;
  std::size_t processors = 0;
  std::string physical, core;
  bool has_core = false;
  for (const auto& l : lines) {
    if (l.block_end) {
      // A pair is recorded at a block's end only if that block had a "core id". The physical id
      // stays empty when the block printed none.
      if (has_core) pairs.emplace(physical, core);
      physical.clear();
      core.clear();
      has_core = false;
      continue;
    }
    // Keys are compared exactly, so "Processor" with a capital letter or a non-numeric value is
    // not counted.
    if (l.key == "processor" && all_digits(l.value)) ++processors;
    if (l.key == "physical id") physical = l.value;
    if (l.key == "core id") {
      core = l.value;
      has_core = true;
    }
  }
  // For example, blocks with (0,0), (0,1), (0,0) and (0,1) give 2 cores. No core ids and 4
  // processor entries give 4.
  return pairs.empty() ? processors : pairs.size();
}

// x86-64 names the vendor ("GenuineIntel"); 64-bit ARM names the implementer ("0x41").
std::optional<std::string_view> vendor_from_cpuinfo(const std::vector<CpuInfoLine>& lines) {
  // "vendor_id" is searched through the whole file before "CPU implementer", so it wins wherever
  // it appears. The first non-empty value found is returned.
  for (const char* key : {"vendor_id", "CPU implementer"}) {
    for (const auto& l : lines) {
      if (!l.block_end && l.key == key && !l.value.empty()) return l.value;
    }
  }
  return std::nullopt;
}

}  // namespace

std::string get_operating_system_name(const DeviceFactsSource& source) {
  auto text = files::read_all(source.ostype_path);
  if (!text) fatal_error(compose(ErrorCode::OperatingSystemUndetected));
  // The kernel prints the type with a newline; the comparison itself is exact.
  std::string_view type = *text;
  while (!type.empty() && (type.back() == '\n' || type.back() == '\r')) type.remove_suffix(1);
  // Only the exact texts "Linux" and "Windows" are accepted; "linux" in lower case, for example,
  // reaches the incompatible-system error.
  if (type == "Linux") return "linux";
  if (type == "Windows") return "windows";
  fatal_error(compose(ErrorCode::IncompatibleOperatingSystem, "{} - {} You had {}.", type));
}

std::expected<MachineIdComponents, std::string> read_machine_id_components(const DeviceFactsSource& source) {
  MachineIdComponents c;

  // cpuinfo must be readable even when sysfs supplies the core count, because the vendor comes
  // only from cpuinfo.
  auto cpuinfo_text = read_file(source.cpuinfo_path);
  if (!cpuinfo_text) return std::unexpected(cpuinfo_text.error());
  auto cpuinfo = parse_cpuinfo(*cpuinfo_text);

  std::size_t cores = cores_from_sysfs(source.cpu_sysfs_dir);
  if (cores == 0) cores = cores_from_cpuinfo(cpuinfo);
  if (cores == 0) return std::unexpected(std::string("the number of physical processor cores is unknown"));
  c.physical_cores = std::to_string(cores);

  auto vendor = vendor_from_cpuinfo(cpuinfo);
  if (!vendor) return std::unexpected(fmt::format("{}: no processor vendor", source.cpuinfo_path));
  c.vendor = lower(*vendor);

  std::optional<std::string> path;
  for (const auto& p : source.machine_id_paths) {
    std::error_code ec;
    // The first path that exists is used even if it then proves unreadable. Its read error is
    // returned, and later paths are not tried.
    if (fs::exists(p, ec)) {
      path = p;
      break;
    }
  }
  if (!path) {
    std::string tried;
    // The paths are joined with ", " for the message, for example "/var/lib/dbus/machine-id,
    // /etc/machine-id".
    for (const auto& p : source.machine_id_paths) tried += (tried.empty() ? "" : ", ") + p;
    return std::unexpected(fmt::format("no machine id file (tried {})", tried));
  }
  auto id = read_file(*path);
  if (!id) return std::unexpected(id.error());
  // Trimming removes the file's trailing newline, and lowering the case makes an upper-case id
  // give the same identifier.
  c.machine_id = lower(trim(*id));
  // An empty id would give every such device the same identifier.
  if (c.machine_id.empty()) return std::unexpected(fmt::format("{}: empty machine id", *path));
  return c;
}

std::string machine_id_from(const MachineIdComponents& c) {
  const std::string key = settings::machine_id_key();
  // The three components are concatenated without separators, for example "8" + "genuineintel" +
  // the id.
  const std::string data = c.physical_cores + c.vendor + c.machine_id;
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), mac, &len);
  std::string hex;
  hex.reserve(len * 2);
  // SHA-256 gives 32 bytes, so the result is 64 lower-case hex digits, each byte zero-padded to
  // two.
  for (unsigned int i = 0; i < len; ++i) hex += fmt::format("{:02x}", mac[i]);
  return hex;
}

std::string get_machine_id(const DeviceFactsSource& source) {
  auto c = read_machine_id_components(source);
  // The component error is placed into the fatal message.
  if (!c) fatal_error(compose(ErrorCode::MachineFingerprintFailed, "{} - {} {}", c.error()));
  return machine_id_from(*c);
}

namespace system_info {

namespace {
// Standard output as text; exit statuses are not examined, only whether uname could start.
Task<std::expected<std::string, std::string>> run_uname(std::string flag) {
  process::Options opts;
  // stderr is discarded. Because the exit status is never examined, a failing uname returns
  // whatever it printed, possibly an empty string.
  opts.stderr_mode = process::Stream::Discard;
  std::vector<std::string> args{std::move(flag)};
  auto r = co_await process::run("uname", std::move(args), opts);
  if (!r) co_return std::unexpected(r.error().message);
  co_return utf8::to_lossy(r->out);
}
}  // namespace

namespace {
// Every field uname(2) fills in, one per line.
std::string system_identity() {
  // The struct is zero-initialised. If uname(2) fails, the empty string makes KernelFacts treat
  // the identity as unknown.
  struct utsname u {};
  if (::uname(&u) != 0) return {};
  return fmt::format("{}\n{}\n{}\n{}\n{}", u.sysname, u.nodename, u.release, u.version, u.machine);
}
}  // namespace

// The two runs happen one after the other, and the first start failure ends the call without
// running the second.
Task<std::expected<std::pair<std::string, std::string>, std::string>> get_uname_info() {
  auto all = co_await run_uname("-a");
  if (!all) co_return std::unexpected(all.error());
  auto release = co_await run_uname("-r");
  if (!release) co_return std::unexpected(release.error());
  co_return std::pair{std::move(*all), std::move(*release)};
}

std::expected<std::string, std::string> get_kernel_config(std::string_view release, const std::string& boot_dir) {
  // The release is trimmed before building the path: "6.1.0\n" with "/boot" gives
  // "/boot/config-6.1.0".
  const std::string path = fmt::format("{}/config-{}", boot_dir, trim(release));
  std::error_code ec;
  // An error while checking existence counts as absent and gives the same "not found" text.
  if (!fs::exists(path, ec)) return std::unexpected(std::string(kKernelConfigNotFound));
  auto text = read_file(path);
  if (!text) return std::unexpected(text.error());
  if (auto ok = utf8::validate(*text); !ok) return std::unexpected(ok.error());
  return text;
}

// An empty Identity is replaced by system_identity, so the store always has a way to query
// uname(2).
KernelFacts::KernelFacts(Identity identity) : identity_(identity ? std::move(identity) : Identity(system_identity)) {}

const std::shared_ptr<KernelFacts>& KernelFacts::process() {
  // This function-local static is created once, on first use, and shared by every caller.
  static const std::shared_ptr<KernelFacts> facts = std::make_shared<KernelFacts>();
  return facts;
}

Task<std::expected<std::pair<std::string, std::string>, std::string>> KernelFacts::uname_info() {
  // runs_ stays held across every await below, so a second caller waits and then finds the values
  // this call stored.
  auto guard = co_await runs_.lock();
  // Taken before the run: a change while it runs makes the next call run it again.
  const std::string identity = identity_();
  std::optional<std::string> all;
  std::optional<std::string> release;
  {
    std::lock_guard lk(m_);
    // The cached "uname -a" text is reused only for a non-empty identity equal to the stored one.
    // An empty identity is never stored, so it runs the command every time.
    if (all_ && !identity.empty() && all_->first == identity) all = all_->second;
    // m_ guards these members because kernel_config uses them without taking runs_.
    release = release_;
  }
  if (!all) {
    auto r = co_await run_uname("-a");
    // A failed run returns before anything is stored, so the next call tries again.
    if (!r) co_return std::unexpected(r.error());
    all = std::move(*r);
    std::lock_guard lk(m_);
    if (!identity.empty()) all_.emplace(identity, *all);
  }
  if (!release) {
    auto r = co_await run_uname("-r");
    if (!r) co_return std::unexpected(r.error());
    release = std::move(*r);
    std::lock_guard lk(m_);
    release_ = *release;
  }
  co_return std::pair{std::move(*all), std::move(*release)};
}

std::expected<std::string, std::string> KernelFacts::kernel_config(std::string_view release,
                                                                   const std::string& boot_dir) {
  // The key is built the same way as the path in get_kernel_config. Only successes are stored, so
  // a missing configuration is looked for again on every call.
  const std::string key = fmt::format("{}/config-{}", boot_dir, trim(release));
  {
    std::lock_guard lk(m_);
    if (auto it = configs_.find(key); it != configs_.end()) return it->second;
  }
  // The file is read outside m_. Two callers may both read it; emplace keeps the first text and
  // ignores the second.
  auto text = get_kernel_config(release, boot_dir);
  if (text) {
    std::lock_guard lk(m_);
    configs_.emplace(key, *text);
  }
  return text;
}

}  // namespace system_info
}  // namespace orvelan::cloud
