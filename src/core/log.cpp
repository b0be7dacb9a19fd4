// Logger implementation: records are formatted whole and written with one write(2) under a lock.
#include "core/log.hpp"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <mutex>

#include "core/rfc3339.hpp"

namespace orvelan::log {
namespace {
std::atomic<Level> g_level{Level::Info};
std::atomic<int> g_fd{2};
std::mutex g_write_mutex;

// Records of the HTTP client and of the container-engine client are switched off whatever the level.
constexpr std::string_view kSilencedTargets[] = {"quelton::net::http_client", "quelton::deploy::engine_client"};

const char* level_word(Level l) {
  switch (l) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
  }
  return "INFO";
}

void write_all(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    s.remove_prefix(static_cast<size_t>(n));
  }
}
}  // namespace

Level level_from_env_value(const char* v) {
  if (v == nullptr) return Level::Info;
  std::string_view s(v);
  if (s == "error") return Level::Error;
  if (s == "warn") return Level::Warn;
  if (s == "info") return Level::Info;
  if (s == "debug") return Level::Debug;
  if (s == "trace") return Level::Trace;
  return Level::Info;
}

void init() { g_level.store(level_from_env_value(std::getenv("LOG_FILTER_LEVEL"))); }
void set_level(Level l) { g_level.store(l); }
Level level() { return g_level.load(); }
void set_output_fd(int fd) { g_fd.store(fd); }

bool enabled(Level l, std::string_view target) {
  if (static_cast<int>(l) > static_cast<int>(g_level.load(std::memory_order_relaxed))) return false;
  for (auto silenced : kSilencedTargets) {
    if (target.starts_with(silenced)) return false;
  }
  return true;
}

std::string format_line(Level l, std::string_view message) {
  return fmt::format("{} [Orvelan Agent] {}: {}", time::format_log_timestamp(std::chrono::system_clock::now()),
                     level_word(l), message);
}

void write(Level l, std::string_view /*target*/, std::string_view message) {
  std::string line = format_line(l, message);
  line.push_back('\n');
  std::lock_guard lock(g_write_mutex);
  write_all(g_fd.load(), line);
}

void write_and_exit(Level l, std::string_view target, std::string_view message, int status) {
  std::string line;
  if (enabled(l, target)) {
    line = format_line(l, message);
    line.push_back('\n');
  }
  g_write_mutex.lock();  // never released: the process ends while holding it
  write_all(g_fd.load(), line);
  ::_exit(status);
}

}  // namespace orvelan::log
