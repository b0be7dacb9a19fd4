// Captures the agent's log records in a temporary file for the life of the object.
#pragma once
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "core/log.hpp"
#include "support/test_util.hpp"

namespace orvelan::test {

class LogCapture {
 public:
  explicit LogCapture(log::Level level = log::Level::Debug);
  ~LogCapture();  // restores standard error and the previous level
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::string text() const;
  // The records without their timestamp: "INFO: message".
  std::vector<std::string> records() const;
  bool contains(std::string_view piece) const { return text().find(piece) != std::string::npos; }
  // Occurrences of a piece of text anywhere in the log.
  std::size_t count(std::string_view piece) const;
  // Records equal to `record` ("INFO: Sent ACK for message").
  std::size_t count_records(std::string_view record) const;
  bool wait_for(std::string_view piece, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  bool wait_for_records(std::string_view record, std::size_t n = 1,
                        std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

 private:
  TempDir dir_;
  int fd_ = -1;
  log::Level old_level_;
};

}  // namespace orvelan::test
