// Captures the agent's log records in a temporary file for the life of the object.
#pragma once
#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/log.hpp"
#include "support/test_util.hpp"

namespace orvelan::test {

class LogCapture {
 public:
  explicit LogCapture(log::Level level = log::Level::Debug) {
    path_ = dir_ / "log";
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    log::set_level(level);
    log::set_output_fd(fd_);
  }
  ~LogCapture() {
    log::set_output_fd(2);
    log::set_level(log::Level::Info);
    ::close(fd_);
  }
  std::string text() const {
    std::ifstream in(path_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Records whose "LEVEL: message" part equals `record` ("INFO: Sent ACK for message").
  std::size_t count(const std::string& record) const {
    std::size_t n = 0;
    std::istringstream in(text());
    for (std::string line; std::getline(in, line);) {
      auto p = line.find("] ");
      if (p != std::string::npos && line.substr(p + 2) == record) ++n;
    }
    return n;
  }
  bool contains(const std::string& piece) const { return text().find(piece) != std::string::npos; }
  bool wait_for(const std::string& record, std::size_t n = 1,
                std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
    return wait_until([&] { return count(record) >= n; }, timeout);
  }

 private:
  TempDir dir_;
  std::filesystem::path path_;
  int fd_ = -1;
};

}  // namespace orvelan::test
