// Bundle deployment of a 200 MB ZIP (a few large deflated entries) served over loopback: the
// agent's download and extraction, run in a fresh child process so that its peak memory (VmHWM)
// is the deployment's alone, beside curl downloading the same bundle and bsdtar extracting it.
#include <archive.h>
#include <archive_entry.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "core/log.hpp"
#include "deploy/zip_manager.hpp"
#include "support/http_test_server.hpp"
#include "support/test_util.hpp"

using namespace orvelan;
using namespace std::chrono;
namespace fs = std::filesystem;

namespace {

constexpr int kEntries = 4;
constexpr std::size_t kEntrySize = 50u << 20;

long vm_hwm_kb() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

// Random bytes (deflate cannot shrink them, so the ZIP is as large as its content).
void write_bundle(const fs::path& path) {
  archive* a = archive_write_new();
  archive_write_set_format_zip(a);
  archive_write_set_options(a, "zip:compression=deflate,zip:compression-level=1");
  if (archive_write_open_filename(a, path.c_str()) != ARCHIVE_OK) {
    std::fprintf(stderr, "cannot write %s: %s\n", path.c_str(), archive_error_string(a));
    std::exit(1);
  }
  std::mt19937_64 gen(42);
  std::vector<std::uint64_t> block((1u << 20) / 8);
  for (int i = 0; i < kEntries; ++i) {
    archive_entry* e = archive_entry_new();
    std::string name = "data/part-" + std::to_string(i) + ".bin";
    archive_entry_set_pathname(e, name.c_str());
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_perm(e, 0644);
    archive_entry_set_size(e, static_cast<la_int64_t>(kEntrySize));
    archive_write_header(a, e);
    for (std::size_t done = 0; done < kEntrySize; done += block.size() * 8) {
      for (auto& w : block) w = gen();
      archive_write_data(a, block.data(), block.size() * 8);
    }
    archive_entry_free(e);
  }
  archive_write_close(a);
  archive_write_free(a);
}

double run_command(const std::string& cmd) {
  auto t0 = steady_clock::now();
  int rc = std::system(cmd.c_str());
  double s = duration<double>(steady_clock::now() - t0).count();
  if (rc != 0) std::fprintf(stderr, "command failed (%d): %s\n", rc, cmd.c_str());
  return s;
}

// The child: one deployment, then its figures on standard output.
int child(const std::string& url, const std::string& programs_dir) {
  log::init();
  log::set_level(log::Level::Warn);
  setenv("ORVELAN_PROGRAMS_DIR", programs_dir.c_str(), 1);
  long before = vm_hwm_kb();
  auto t0 = steady_clock::now();
  bool ok = test::run(deploy::ZipManager().download_and_extract_zip(url, "bench-program"), std::chrono::minutes(10));
  double s = duration<double>(steady_clock::now() - t0).count();
  std::printf("%d %.3f %ld %ld\n", ok ? 1 : 0, s, before, vm_hwm_kb());
  return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--child") return child(argv[2], argv[3]);

  test::TempDir tmp;
  const fs::path bundle = tmp / "bundle.zip";
  std::printf("generating %d entries of %zu MB...\n", kEntries, kEntrySize >> 20);
  std::fflush(stdout);
  write_bundle(bundle);
  const auto bundle_size = fs::file_size(bundle);

  // Served from the file in pieces, so the server holds little of it either.
  test::HttpTestServer server;
  server.route("GET", "/bundle.zip", [bundle](const test::RecordedRequest&) {
    return test::Action::stream(200, {{"Content-Type", "application/zip"}}, [bundle](test::StreamWriter& w) -> Task<void> {
      std::ifstream in(bundle, std::ios::binary);
      std::string chunk(1u << 20, '\0');
      while (in) {
        in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
        auto n = in.gcount();
        if (n <= 0) break;
        if (!co_await w.write(chunk.substr(0, static_cast<std::size_t>(n)))) co_return;
      }
    });
  });
  const std::string url = server.url("/bundle.zip");
  const fs::path programs = tmp / "programs";
  fs::create_directory(programs);

  // The bundle just written is flushed first, so that its write-back does not weigh on the run.
  run_command("sync");

  // The agent, in a child started afresh from this program's file.
  int out[2];
  if (pipe(out) != 0) return 1;
  std::string self = fs::read_symlink("/proc/self/exe").string();
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    close(out[0]);
    execl(self.c_str(), self.c_str(), "--child", url.c_str(), programs.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(out[1]);
  std::string text;
  char buf[256];
  for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  int ok = 0;
  double agent_s = 0;
  long hwm_before = 0, hwm_after = 0;
  if (std::sscanf(text.c_str(), "%d %lf %ld %ld", &ok, &agent_s, &hwm_before, &hwm_after) != 4) {
    std::fprintf(stderr, "child gave no figures: %s\n", text.c_str());
    return 1;
  }
  std::uintmax_t extracted = 0;
  for (const auto& e : fs::recursive_directory_iterator(programs / "bench-program")) {
    if (e.is_regular_file()) extracted += e.file_size();
  }

  // The same bundle through curl and bsdtar, one after the other.
  const fs::path peer_zip = tmp / "curl.zip";
  const fs::path peer_dir = tmp / "bsdtar";
  fs::create_directory(peer_dir);
  run_command("sync");  // the agent's leftovers are not the peers' to flush
  double curl_s = run_command("curl -sS -o '" + peer_zip.string() + "' '" + url + "'");
  double bsdtar_s = run_command("bsdtar -xf '" + peer_zip.string() + "' -C '" + peer_dir.string() + "'");
  // The agent flushes every extracted file to the disk before the directory takes the program's
  // place; the same flush of bsdtar's files, for a like-for-like figure.
  double sync_s = run_command("sync '" + peer_dir.string() + "'/data/*");

#ifdef NDEBUG
  std::printf("optimised build\n");
#else
  std::printf("debug build: the agent's figures are those of unoptimised code\n");
#endif
  std::printf("bundle                 %8.1f MB (%d deflated entries), extracted %.1f MB, success %s\n",
              bundle_size / 1048576.0, kEntries, extracted / 1048576.0, ok ? "yes" : "NO");
  std::printf("agent peak memory      %8.1f MB VmHWM (%.1f MB before the deployment)   target <= 32 MB\n",
              hwm_after / 1024.0, hwm_before / 1024.0);
  std::printf("agent download+extract %8.3f s\n", agent_s);
  std::printf("curl download          %8.3f s\n", curl_s);
  std::printf("bsdtar extract         %8.3f s   (+ %.3f s to flush its files to the disk)\n", bsdtar_s, sync_s);
  std::printf("agent / (curl+bsdtar)  %8.2f      target <= 1.10   (with bsdtar's files flushed as the agent does: %.2f)\n",
              agent_s / (curl_s + bsdtar_s), agent_s / (curl_s + bsdtar_s + sync_s));
  return ok ? 0 : 1;
}
