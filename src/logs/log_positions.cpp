// The log positions files: strict reading, compact writing, crash-safe replacement, and the
// per-program lock that keeps load-change-save cycles of one program from overlapping.
#include "logs/log_positions.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <system_error>

#include <boost/json/serialize.hpp>
#include <fmt/format.h>

#include "core/blocking.hpp"
#include "core/build_settings.hpp"
#include "core/file_util.hpp"

namespace orvelan::logs {
namespace {

// Given only to a directory that ensure_dir creates; parents created on the way keep their default
// mode.
constexpr mode_t kDirMode = 0750;
// Mode of each positions file, handed to the atomic write.
constexpr mode_t kFileMode = 0640;

// Keeps an id from naming a path outside the positions directory; load and save call it before
// building a file name.
std::expected<void, std::string> check_program_id(std::string_view id) {
  if (!is_plain_path_component(id)) return std::unexpected(std::string("program id is not a plain path component"));
  return {};
}

// Creates the directory with its parents when it is missing; only a directory created here gets
// its restricted mode, an existing one keeps whatever mode it has.
std::expected<void, std::string> ensure_dir(const std::string& dir) {
  struct stat st {};
  // Any existing entry at the path counts as present; its kind and mode are not checked.
  if (::stat(dir.c_str(), &st) == 0) return {};
  std::error_code ec;
  // The result is false when nothing had to be created, and then no chmod happens.
  bool created = std::filesystem::create_directories(dir, ec);
  if (ec) return std::unexpected(ec.message());
  if (created && ::chmod(dir.c_str(), kDirMode) != 0) return std::unexpected(std::string(std::strerror(errno)));
  return {};
}

// Maps each program id to its mutex through weak_ptr, so a mutex lives only while a
// LogPositionsLock or a waiter holds it. The transparent comparator lets lookups skip building a
// key.
struct LockRegistry {
  std::mutex m;
  std::map<std::string, std::weak_ptr<AsyncMutex>, std::less<>> locks;

  std::shared_ptr<AsyncMutex> get(const std::string& id) {
    std::lock_guard lk(m);
    auto it = locks.find(id);
    if (it != locks.end()) {
      // A live mutex is shared, so concurrent callers for one id queue on the same lock.
      if (auto strong = it->second.lock()) return strong;
    }
    // Drop entries of programs nobody holds any more, so the table stays as small as the set of
    // programs currently being worked on.
    std::erase_if(locks, [](const auto& kv) { return kv.second.expired(); });
    // Reached when the id is absent or its mutex has expired; the entry is overwritten with a new
    // one.
    auto fresh = std::make_shared<AsyncMutex>();
    locks[id] = fresh;
    return fresh;
  }
};
LockRegistry& registry() {
  // A function-local static, built on first use and shared by every call.
  static LockRegistry r;
  return r;
}

}  // namespace

// Rejects "", ".", "..", any "/" and any NUL. A backslash passes, so "a\b" is accepted while "a/b"
// is not.
bool is_plain_path_component(std::string_view id) {
  if (id.empty() || id == "." || id == "..") return false;
  return id.find('/') == std::string_view::npos && id.find('\0') == std::string_view::npos;
}

std::expected<LogPositionData, std::string> LogPositionData::read(const json::bj::value& v) {
  LogPositionData d;
  json::RecordReader r(v, "struct LogPositionData", 1);
  r.required("timestamp", d.timestamp);
  if (auto ok = r.finish(); !ok) return std::unexpected(ok.error());
  return d;
}

std::expected<LogPositions, std::string> LogPositions::read(const json::bj::value& v) {
  LogPositions p;
  json::bj::value raw_map;
  json::RecordReader r(v, "struct LogPositions", 2);
  r.required("last_position", raw_map).required("refresh_tailing", p.refresh_tailing);
  if (auto ok = r.finish(); !ok) return std::unexpected(ok.error());
  // The map's shape is checked only after the record itself has read cleanly. Each value must then
  // read as a LogPositionData.
  if (!raw_map.is_object()) return std::unexpected(json::invalid_type(raw_map, "a map"));
  const auto& obj = raw_map.get_object();
  for (const auto& kv : obj) {
    std::string_view key = kv.key();
    if (json::is_note_key(key)) continue;
    // A key present twice fails the whole read instead of letting one entry win.
    if (json::has_duplicate(obj, key)) return std::unexpected(fmt::format("duplicate field `{}`", key));
    auto d = LogPositionData::read(kv.value());
    if (!d) return std::unexpected(d.error());
    p.last_position.emplace(std::string(key), std::move(*d));
  }
  return p;
}

// Only timestamps and the flag are written, so keys skipped on read do not survive a save.
std::string LogPositions::to_json() const {
  json::bj::object positions;
  for (const auto& [id, data] : last_position) {
    json::bj::object entry;
    entry["timestamp"] = data.timestamp;
    positions[id] = std::move(entry);
  }
  json::bj::object root;
  root["last_position"] = std::move(positions);
  root["refresh_tailing"] = refresh_tailing;
  return json::bj::serialize(root);
}

LogPositions LogPositions::create() { return LogPositions{}; }

std::string log_positions_dir() { return settings::programs_dir() + "/log_positions"; }

std::string log_positions_path(std::string_view program_id) {
  return fmt::format("{}/{}.json", log_positions_dir(), program_id);
}

// Has a side effect: when stat fails for any reason, fresh positions are saved and returned. An
// existing file that fails to parse is reported, not replaced.
std::expected<LogPositions, std::string> LogPositions::load(std::string_view program_id) {
  if (auto ok = check_program_id(program_id); !ok) return std::unexpected(ok.error());
  const std::string path = log_positions_path(program_id);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    LogPositions fresh = create();
    if (auto saved = fresh.save(program_id); !saved) return std::unexpected(saved.error());
    return fresh;
  }
  auto text = files::read_all(path);
  if (!text) return std::unexpected(text.error());
  return json::read_text<LogPositions>(*text);
}

std::expected<void, std::string> LogPositions::save(std::string_view program_id) const {
  if (auto ok = check_program_id(program_id); !ok) return std::unexpected(ok.error());
  if (auto ok = ensure_dir(log_positions_dir()); !ok) return std::unexpected(ok.error());
  return files::write_atomic(log_positions_path(program_id), to_json(), kFileMode);
}

std::optional<std::string> LogPositions::get_timestamp(std::string_view program_id) const {
  auto it = last_position.find(std::string(program_id));
  if (it == last_position.end()) return std::nullopt;
  return it->second.timestamp;
}

// The shared_ptr moves into the returned lock, keeping the registry entry alive until that lock is
// destroyed.
Task<LogPositionsLock> lock_log_positions(std::string program_id) {
  auto m = registry().get(program_id);
  auto guard = co_await m->lock();
  co_return LogPositionsLock(std::move(m), std::move(guard));
}

Task<std::expected<void, std::string>> modify_log_positions(std::string program_id,
                                                            std::function<void(LogPositions&)> change) {
  auto lock = co_await lock_log_positions(program_id);
  // Loading may write a fresh file and saving fsyncs: both are blocking work.
  co_return co_await blocking::run([&]() -> std::expected<void, std::string> {
    auto positions = LogPositions::load(program_id);
    // A load error is swallowed: an unreadable or invalid file gives fresh positions, and the save
    // then writes over it.
    LogPositions value = positions ? std::move(*positions) : LogPositions::create();
    change(value);
    return value.save(program_id);
  });
}

Task<std::expected<bool, std::string>> modify_log_positions_if(std::string program_id,
                                                               std::function<bool(LogPositions&)> change) {
  auto lock = co_await lock_log_positions(program_id);
  co_return co_await blocking::run([&]() -> std::expected<bool, std::string> {
    auto positions = LogPositions::load(program_id);
    LogPositions value = positions ? std::move(*positions) : LogPositions::create();
    // When the change declines, the function returns without saving, although load may already
    // have created the file.
    if (!change(value)) return false;
    if (auto saved = value.save(program_id); !saved) return std::unexpected(saved.error());
    return true;
  });
}

Task<LogPositions> read_log_positions(std::string program_id) {
  auto lock = co_await lock_log_positions(program_id);
  // Reads under the same lock as the writers, so it never sees a half-done cycle; a failed load
  // yields fresh positions rather than an error.
  co_return co_await blocking::run([&]() -> LogPositions {
    auto positions = LogPositions::load(program_id);
    return positions ? std::move(*positions) : LogPositions::create();
  });
}

}  // namespace orvelan::logs
