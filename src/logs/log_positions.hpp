// LogPositions: per program, the moment from which its container output must be read again, kept
// in one small JSON file per program so that it survives restarts and power cuts.
#pragma once
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/async.hpp"
#include "core/json.hpp"

namespace orvelan::logs {

// Not empty, not "." or "..", no "/" and no NUL: the id names exactly one entry of its directory.
bool is_plain_path_component(std::string_view id);

struct LogPositionData {
  // Whole microseconds since the Unix epoch, as decimal text.
  std::string timestamp;
  static std::expected<LogPositionData, std::string> read(const json::bj::value& v);
};

struct LogPositions {
  std::map<std::string, LogPositionData> last_position;
  bool refresh_tailing = false;

  // An empty set with refresh_tailing false.
  static LogPositions create();
  // The program's stored set; a program without a file gets an empty set, saved at once.
  static std::expected<LogPositions, std::string> load(std::string_view program_id);
  // Replaces the program's file whole: readers see the old content or the new, never a mix.
  std::expected<void, std::string> save(std::string_view program_id) const;
  std::optional<std::string> get_timestamp(std::string_view program_id) const;

  static std::expected<LogPositions, std::string> read(const json::bj::value& v);
  // {"last_position":{"P":{"timestamp":"T"}},"refresh_tailing":false}
  std::string to_json() const;
};

// The directory holding the position files (under the programs directory).
std::string log_positions_dir();
std::string log_positions_path(std::string_view program_id);

// Holds the program's position lock: load-change-save cycles of one program within this process
// run one after the other, so that no cycle's change is lost to another's save.
class LogPositionsLock {
 public:
  LogPositionsLock(std::shared_ptr<AsyncMutex> m, AsyncMutex::Guard g) : mutex_(std::move(m)), guard_(std::move(g)) {}

 private:
  std::shared_ptr<AsyncMutex> mutex_;  // declared first: outlives the guard
  AsyncMutex::Guard guard_;
};
Task<LogPositionsLock> lock_log_positions(std::string program_id);

// One whole cycle under the program's lock: load (an empty set when loading fails), change, save.
// The error is the save's.
Task<std::expected<void, std::string>> modify_log_positions(std::string program_id,
                                                            std::function<void(LogPositions&)> change);
// The same cycle, except that `change` decides whether there is anything to save: when it
// returns false the file is left as it was (no write). True when a save happened; the error is
// the save's.
Task<std::expected<bool, std::string>> modify_log_positions_if(std::string program_id,
                                                               std::function<bool(LogPositions&)> change);
// The program's stored set, read under its lock (an empty set when loading fails).
Task<LogPositions> read_log_positions(std::string program_id);

}  // namespace orvelan::logs
