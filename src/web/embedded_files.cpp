// Lookup over the compiled-in file table.
#include "web/embedded_files.hpp"

#include <algorithm>

namespace orvelan::web {

// Copies the table and sorts it by path; find's binary search relies on that order.
FileTree::FileTree(std::span<const EmbeddedFile> files) : files_(files.begin(), files.end()) {
  std::sort(files_.begin(), files_.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
}

const EmbeddedFile* FileTree::find(std::string_view path) const {
  auto it = std::lower_bound(files_.begin(), files_.end(), path,
                             [](const EmbeddedFile& f, std::string_view p) { return f.path < p; });
  // lower_bound gives the first entry not ordered before path. Only an exact match is returned.
  if (it == files_.end() || it->path != path) return nullptr;
  return &*it;
}

std::size_t FileTree::total_size() const {
  std::size_t n = 0;
  for (const auto& f : files_) n += f.bytes.size();
  return n;
}

const FileTree& device_screen_files() {
  // The tree is built once, on the first call, and later calls share it.
  static const FileTree tree(std::span<const EmbeddedFile>(detail::kDeviceScreenFiles, detail::kDeviceScreenFileCount));
  return tree;
}

}  // namespace orvelan::web
