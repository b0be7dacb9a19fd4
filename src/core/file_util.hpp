// File helpers: an owned descriptor, and crash-safe whole-file writes (a temporary file in the same
// directory, flushed and renamed over the old one, so a reader sees the old content or the new,
// never a partial file).
#pragma once
#include <utility>
#include <unistd.h>
#include <expected>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace orvelan::files {

// An owned file descriptor, closed when it goes.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset() {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};


// Writes `content` to `path` atomically; the final file has exactly `mode`. The error text names
// the failing step and the system error.
std::expected<void, std::string> write_atomic(const std::string& path, std::string_view content, mode_t mode);

// Flushes the directory that holds `path`, so that a rename into it survives a power cut.
void sync_parent_dir(const std::string& path);

// Reads a whole file; the error text is the system error.
std::expected<std::string, std::string> read_all(const std::string& path);

}  // namespace orvelan::files
