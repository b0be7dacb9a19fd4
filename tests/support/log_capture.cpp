// Log capture for tests.
#include "support/log_capture.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <sstream>

namespace orvelan::test {

// dir_ is built before this body runs, so the directory for the log file exists when it is opened.
LogCapture::LogCapture(log::Level level) : old_level_(log::level()) {
  // O_TRUNC starts the capture empty, and O_APPEND puts each write at the end of the file.
  fd_ = ::open((dir_ / "log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
  log::set_output_fd(fd_);
  log::set_level(level);
}

LogCapture::~LogCapture() {
  // Output goes back to descriptor 2 before fd_ is closed, so no record is written to a closed
  // descriptor.
  log::set_output_fd(2);
  log::set_level(old_level_);
  ::close(fd_);
}

std::string LogCapture::text() const { return dir_.read("log"); }

std::vector<std::string> LogCapture::records() const {
  std::vector<std::string> out;
  std::istringstream in(text());
  for (std::string line; std::getline(in, line);) {
    // 17 is the length of this marker, so the kept part starts just after it; a line without the
    // marker is kept whole.
    auto at = line.find(" [Orvelan Agent] ");
    out.push_back(at == std::string::npos ? line : line.substr(at + 17));
  }
  return out;
}

std::size_t LogCapture::count(std::string_view piece) const {
  std::string t = text();
  std::size_t n = 0;
  // Searching again from p + 1 also counts overlapping matches, so "aa" is found twice in "aaa".
  for (auto p = t.find(piece); p != std::string::npos; p = t.find(piece, p + 1)) ++n;
  return n;
}

std::size_t LogCapture::count_records(std::string_view record) const {
  std::size_t n = 0;
  for (const auto& r : records()) n += r == record;
  return n;
}

bool LogCapture::wait_for(std::string_view piece, std::chrono::milliseconds timeout) const {
  return wait_until([&] { return contains(piece); }, timeout);
}

bool LogCapture::wait_for_records(std::string_view record, std::size_t n, std::chrono::milliseconds timeout) const {
  return wait_until([&] { return count_records(record) >= n; }, timeout);
}

}  // namespace orvelan::test
