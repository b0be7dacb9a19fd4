// The device screen's built files, compiled into the agent: a read-only tree addressed by relative
// path ("index.html", "assets/index-….js"). Lookups never touch the file system.
#pragma once
#include <cstddef>
#include <span>
#include <string_view>
#include <vector>

namespace orvelan::web {

struct EmbeddedFile {
  std::string_view path;   // relative, '/'-separated, no leading '/'
  std::string_view bytes;  // the file's content, exactly
};

class FileTree {
 public:
  FileTree() = default;
  explicit FileTree(std::span<const EmbeddedFile> files);
  // The file at exactly this relative path (no decoding, no normalisation); nullptr when absent.
  const EmbeddedFile* find(std::string_view path) const;
  // Sorted by path.
  std::span<const EmbeddedFile> files() const { return files_; }
  std::size_t total_size() const;

 private:
  std::vector<EmbeddedFile> files_;
};

// The tree built from web/device-screen (or ORVELAN_DEVICE_SCREEN_DIR) at build time.
const FileTree& device_screen_files();

namespace detail {
// Defined by the generated source.
extern const EmbeddedFile kDeviceScreenFiles[];
extern const std::size_t kDeviceScreenFileCount;
}  // namespace detail

}  // namespace orvelan::web
