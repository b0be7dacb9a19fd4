// ZipManager: fetches a program's ZIP bundle and unpacks it into the program's directory under the
// programs root, which the program's container mounts as its application directory. The bundle
// streams to an unnamed file on the programs root's file system and is unpacked into a staging
// directory beside the program's; only a complete extraction takes the program directory's place,
// so a failed deployment leaves the running program's code as it was.
#pragma once
#include <chrono>
#include <functional>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "core/async.hpp"
#include "net/http_engine.hpp"

namespace orvelan::deploy {

// Whether an entry name of a bundle may be written below the program directory: no NUL, not
// absolute, no drive prefix, not empty, and no ".." that climbs above the directory ("a/../b" is
// fine, "a/../../b" is not). "/" and "\" both separate components.
bool is_safe_entry_name(std::string_view name);

class ZipManager {
 public:
  // Requests run on `http` when given (connection reuse), else on an engine of their own.
  explicit ZipManager(std::shared_ptr<net::HttpEngine> http = nullptr) : http_(std::move(http)) {}

  // How long the download may go without an answer or a byte before it fails. A bundle may take
  // long on a slow link, so there is no bound on the whole; a server that stops sending must not
  // hold the deployment (and the commands queued behind it) for ever.
  static constexpr std::chrono::milliseconds kStallBound = std::chrono::minutes(2);
  void set_stall_bound(std::chrono::milliseconds d) { stall_bound_ = d; }

  // Awaited once the bundle is unpacked, just before it takes the program directory's place:
  // false keeps the previous directory (the unpacked bundle is dropped). The deployment uses it to
  // put new code in place only when the new image is there as well.
  using CommitGate = std::function<Task<bool>()>;

  // Downloads the bundle at `bundle_url` and unpacks it into the program directory of
  // `program_id`. True on success; every failure is logged and leaves the program directory as it
  // was, and so does a gate that says no.
  Task<bool> download_and_extract_zip(std::string bundle_url, std::string program_id, CommitGate gate = {}) const;

  // "" stays ""; a text ending in "/" or "\" is kept; anything else gets "/" appended.
  static std::string ensure_trailing_slash(std::string_view text);
  // Removes whatever is at `path` (recursively) and creates the directory again, without its
  // parents, with mode 0777 before the umask.
  static std::expected<void, std::string> recreate_directory(const std::string& path);

 private:
  Task<bool> run(std::string bundle_url, std::string program_id, CommitGate gate) const;

  std::shared_ptr<net::HttpEngine> http_;
  std::chrono::milliseconds stall_bound_ = kStallBound;
};

}  // namespace orvelan::deploy
