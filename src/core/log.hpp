// The agent's logger: one line per record on standard error, a global level from
// LOG_FILTER_LEVEL, and per-target filters.
#pragma once
#include <fmt/format.h>

#include <string>
#include <string_view>

namespace orvelan::log {

enum class Level { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// Reads LOG_FILTER_LEVEL once: the exact lower-case level names select that level, anything
// else (unset, upper case, "off") selects info. Safe to call again (tests).
void init();
Level level_from_env_value(const char* value);
void set_level(Level level);
Level level();

bool enabled(Level level, std::string_view target);
// Writes one whole record; records of different threads never interleave. The message is written
// on the record's line whatever it holds: a line feed as \n, a carriage return as \r, a tab as \t,
// other control characters (C0, DEL) and bytes that are not UTF-8 as \xNN; valid UTF-8 as it is.
void write(Level level, std::string_view target, std::string_view message);
// The record line without its newline (message escaped as above).
std::string format_line(Level level, std::string_view message);

// Redirects records to a file descriptor (tests); the default is standard error.
void set_output_fd(int fd);

template <typename... Args>
void error(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  if (enabled(Level::Error, target)) write(Level::Error, target, fmt::format(f, std::forward<Args>(args)...));
}
template <typename... Args>
void warn(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  if (enabled(Level::Warn, target)) write(Level::Warn, target, fmt::format(f, std::forward<Args>(args)...));
}
template <typename... Args>
void info(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  if (enabled(Level::Info, target)) write(Level::Info, target, fmt::format(f, std::forward<Args>(args)...));
}
template <typename... Args>
void debug(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  if (enabled(Level::Debug, target)) write(Level::Debug, target, fmt::format(f, std::forward<Args>(args)...));
}
template <typename... Args>
void trace(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  if (enabled(Level::Trace, target)) write(Level::Trace, target, fmt::format(f, std::forward<Args>(args)...));
}

// Ends the process with `status` right after writing one record, holding the output lock so that
// no other thread's record can cut in or be half-written when the process ends.
[[noreturn]] void write_and_exit(Level level, std::string_view target, std::string_view message, int status);

}  // namespace orvelan::log
