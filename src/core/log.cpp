// Logger implementation: records are formatted whole and written with one write(2) under a lock;
// a message cannot break its line.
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

// Length of the well-formed UTF-8 sequence at s[i] (RFC 3629), 0 when the byte there starts none.
std::size_t utf8_len(std::string_view s, std::size_t i) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  std::size_t need;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) need = 2;
  else if (c == 0xE0) { need = 3; lo = 0xA0; }
  else if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) need = 3;
  else if (c == 0xED) { need = 3; hi = 0x9F; }
  else if (c == 0xF0) { need = 4; lo = 0x90; }
  else if (c >= 0xF1 && c <= 0xF3) need = 4;
  else if (c == 0xF4) { need = 4; hi = 0x8F; }
  else return 0;
  if (i + need > s.size()) return 0;
  for (std::size_t k = 1; k < need; ++k) {
    const unsigned char n = b(i + k);
    if (n < (k == 1 ? lo : 0x80) || n > (k == 1 ? hi : 0xBF)) return 0;
  }
  return need;
}

// Appends the message so that it stays on its line and cannot pass for another record: control
// characters (C0 and DEL) and bytes that are not UTF-8 become escapes; valid UTF-8 is kept as is.
void append_escaped(std::string& out, std::string_view m) {
  std::size_t i = 0;
  while (i < m.size()) {
    const unsigned char c = static_cast<unsigned char>(m[i]);
    if (c >= 0x20 && c < 0x7F) {
      std::size_t j = i + 1;
      while (j < m.size() && static_cast<unsigned char>(m[j]) >= 0x20 && static_cast<unsigned char>(m[j]) < 0x7F) ++j;
      out.append(m, i, j - i);
      i = j;
      continue;
    }
    if (c >= 0x80) {
      if (std::size_t n = utf8_len(m, i); n != 0) {
        out.append(m, i, n);
        i += n;
        continue;
      }
    }
    switch (c) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: fmt::format_to(std::back_inserter(out), "\\x{:02x}", c); break;
    }
    ++i;
  }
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
  std::string escaped;
  escaped.reserve(message.size());
  append_escaped(escaped, message);
  return fmt::format("{} [Orvelan Agent] {}: {}", time::format_log_timestamp(std::chrono::system_clock::now()),
                     level_word(l), escaped);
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
