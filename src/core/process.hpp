// Child processes run without blocking a worker: the program is found through PATH, its output
// is read through the run time and its exit is awaited on a pidfd (or a paced poll where the
// kernel has none).
#pragma once
#include <cstddef>
#include <expected>
#include <string>
#include <vector>

#include "core/async.hpp"

namespace orvelan::process {

enum class Stream {
  Capture,  // read into the result (bounded by `output_limit`)
  Discard,  // connected to /dev/null
  Inherit,  // the agent's own descriptor
};

struct Options {
  Stream stdout_mode = Stream::Capture;
  Stream stderr_mode = Stream::Capture;
  // Bytes kept of each captured stream; the rest is read and dropped so the child never stalls
  // on a full pipe.
  std::size_t output_limit = 4u << 20;
};

struct Output {
  // The exit status when the child exited; -1 when a signal ended it.
  int exit_code = -1;
  // The signal that ended the child, 0 when it exited.
  int signal = 0;
  std::string out;
  std::string err;
  bool out_truncated = false;
  bool err_truncated = false;

  bool success() const { return signal == 0 && exit_code == 0; }
};

// The child could not be started at all (no such program, no permission, no resources); kept
// apart from a child that started and failed.
struct StartError {
  int error_number = 0;
  std::string message;  // "cannot start {program}: {system error}"
};

// Runs `program` (looked up through PATH unless it contains a slash) with `args`, standard input
// from /dev/null and the agent's environment, and waits for its end. If the awaiting task goes
// away first, the child is killed and reaped so it never lingers.
Task<std::expected<Output, StartError>> run(std::string program, std::vector<std::string> args,
                                            Options options = {});

}  // namespace orvelan::process
