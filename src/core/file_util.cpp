// Atomic file replacement and whole-file reads.
#include "core/file_util.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fmt/format.h>
#include <random>

namespace orvelan::files {
namespace {
// Reads errno at once, so each failure path must call this before close or unlink can overwrite
// errno.
std::string sys_error(const char* what) { return fmt::format("{}: {}", what, std::strerror(errno)); }

std::string temp_suffix() {
  // Each thread seeds its own generator once, so concurrent callers share no state and need no
  // lock. The process id plus 64 random bits in hex make a name that O_EXCL is unlikely to find
  // taken.
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  return fmt::format(".tmp.{}.{:x}", ::getpid(), rng());
}
}  // namespace

std::expected<void, std::string> write_atomic(const std::string& path, std::string_view content, mode_t mode) {
  const std::string tmp = path + temp_suffix();
  // O_EXCL refuses to reuse an existing file at that name rather than writing through it.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(sys_error("create temporary file"));
  // Captures the error text first, then closes and removes the temporary, so no stray file stays
  // beside the target.
  auto fail = [&](const char* what) -> std::expected<void, std::string> {
    std::string err = sys_error(what);
    ::close(fd);
    ::unlink(tmp.c_str());
    return std::unexpected(err);
  };
  // fchmod, unlike the open mode, is not reduced by the umask, so the final file gets exactly
  // `mode`.
  if (::fchmod(fd, mode) != 0) return fail("set mode");
  std::string_view rest = content;
  // write may take fewer bytes than asked, so the loop advances past what was written and retries
  // on EINTR. An empty content skips the loop and gives an empty file.
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write");
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
  // The data must be on disk before the rename, or a crash after it could leave the name pointing
  // at partial content.
  if (::fsync(fd) != 0) return fail("flush");
  // After a failed close the descriptor is already gone, so fail(), which closes again, is not
  // used here.
  if (::close(fd) != 0) {
    std::string err = sys_error("close");
    ::unlink(tmp.c_str());
    return std::unexpected(err);
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    std::string err = sys_error("rename");
    ::unlink(tmp.c_str());
    return std::unexpected(err);
  }
  // Make the rename itself durable.
  sync_parent_dir(path);
  return {};
}

void sync_parent_dir(const std::string& path) {
  // Built in one initialisation: assigning "." to the string trips GCC 12's -Wstringop-overflow
  // at -O2 (a false positive).
  const std::filesystem::path parent = std::filesystem::path(path).parent_path();
  // A bare file name has an empty parent, so the current directory is flushed. Failing to open or
  // flush it is ignored.
  const std::string dir = parent.empty() ? std::string(".") : parent.string();
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
}

std::expected<std::string, std::string> read_all(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
  std::string out;
  char buf[8192];
  for (;;) {
    // Reads 8 KiB at a time until read returns 0. EINTR retries, and any other failure closes the
    // descriptor and returns only the errno text.
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::string err = std::strerror(errno);
      ::close(fd);
      return std::unexpected(err);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace orvelan::files
