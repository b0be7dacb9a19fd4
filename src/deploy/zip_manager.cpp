// Bundle download and extraction. The download streams to an unnamed file beside the program
// directories (memory stays flat whatever the bundle's size, and the file vanishes with its last
// descriptor, even after a crash); libarchive reads that file, and the agent itself creates every
// directory and file below a staging directory through descriptors opened without following
// links, so no entry can write through a link or outside the directory. A complete extraction is
// swapped into the program directory's place; any failure removes the staging directory and
// leaves the program directory untouched.
#include "deploy/zip_manager.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/url/parse.hpp>
#include <fcntl.h>
#include <fmt/format.h>
#include <locale.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <random>
#include <system_error>
#include <vector>

#include "core/blocking.hpp"
#include "core/build_settings.hpp"
#include "core/file_util.hpp"
#include "core/log.hpp"
#include "core/utf8.hpp"
#include "logs/log_positions.hpp"
#include "net/http_client.hpp"

namespace orvelan::deploy {
namespace {

constexpr std::string_view kTarget = "quelton::parts::deploy";
// Downloaded bytes are gathered to this size before one write to the bundle file.
constexpr std::size_t kWriteChunk = 1u << 20;
// libarchive's read size from the bundle file.
constexpr std::size_t kReadBlock = 256u << 10;
// At most this much of one entry is copied per turn on the blocking pool, so that a large entry
// does not hold one of its threads for long.
constexpr std::size_t kCopySlice = 16u << 20;
// Written data is handed to the disk in steps of this size while the extraction goes on.
constexpr std::size_t kWritebackStep = 4u << 20;

std::string sys_error(int err) { return fmt::format("{} (os error {})", std::generic_category().message(err), err); }

// The bundle address as logs show it: bundle addresses are often pre-signed, with the signature
// in the query, so no user information, query or fragment is logged.
std::string url_for_log(const std::string& url) {
  auto u = boost::urls::parse_uri(url);
  if (!u) return url.substr(0, url.find_first_of("?#"));
  std::string out = std::string(u->scheme()) + "://" + std::string(u->encoded_host_and_port());
  out += u->encoded_path();
  return out;
}

using files::Fd;

std::expected<void, int> write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

// Entry names are decoded to UTF-8 by libarchive (names flagged UTF-8 as they are, others as code
// page 437), which converts to the calling thread's locale; the extraction runs under a UTF-8
// locale on whatever pool thread it is on.
locale_t utf8_locale() {
  static locale_t l = [] {
    locale_t made = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    if (made == static_cast<locale_t>(0)) made = ::newlocale(LC_CTYPE_MASK, "C.utf8", static_cast<locale_t>(0));
    return made;
  }();
  return l;
}

class Utf8LocaleScope {
 public:
  Utf8LocaleScope() {
    if (locale_t l = utf8_locale(); l != static_cast<locale_t>(0)) old_ = ::uselocale(l);
  }
  ~Utf8LocaleScope() {
    if (old_ != static_cast<locale_t>(0)) ::uselocale(old_);
  }
  Utf8LocaleScope(const Utf8LocaleScope&) = delete;
  Utf8LocaleScope& operator=(const Utf8LocaleScope&) = delete;

 private:
  locale_t old_ = static_cast<locale_t>(0);
};

constexpr std::size_t kSuffixLength = 10;

std::string random_suffix() {
  static thread_local std::mt19937_64 gen{std::random_device{}()};
  static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::string s(kSuffixLength, 'x');
  for (auto& c : s) c = kChars[gen() % (sizeof(kChars) - 1)];
  return s;
}

void remove_tree(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

// Splits an entry name into its components; "/" and "\" both separate, empty components (from
// doubled or trailing separators) are dropped.
std::vector<std::string_view> components(std::string_view name) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= name.size(); ++i) {
    if (i == name.size() || name[i] == '/' || name[i] == '\\') {
      if (i > start) out.push_back(name.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

// The bundle file: created under a hidden name in the programs root and unlinked at once, so it
// lives exactly as long as its descriptor. Returns the descriptor, or -errno.
int make_bundle_file(const std::string& root, const std::string& program_id) {
  std::string name = fmt::format("{}/.bundle-{}-XXXXXX", root, program_id);
  int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return -errno;
  ::unlink(name.c_str());
  return fd;
}

// One extraction of a bundle file into a staging directory inside the programs root. Its steps
// run on the blocking pool one after another, never two at once.
class Extraction {
 public:
  enum class Step { Entry, Done, Failed };

  Extraction(std::string root, std::string program_id, std::string program_dir, std::shared_ptr<Fd> bundle)
      : root_(std::move(root)),
        id_(std::move(program_id)),
        dir_(std::move(program_dir)),
        bundle_(std::move(bundle)),
        bundle_fd_(bundle_->get()) {}
  ~Extraction() {
    if (archive_) archive_read_free(archive_);
    out_.reset();
    if (!staging_name_.empty()) remove_tree(root_ + "/" + staging_name_);
  }
  Extraction(const Extraction&) = delete;
  Extraction& operator=(const Extraction&) = delete;

  // Opens the programs root and makes an empty staging directory in it.
  bool prepare() {
    root_fd_ = Fd(::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!root_fd_) return fail_recreate(errno);
    remove_leftovers();
    for (int attempt = 0; attempt < 100; ++attempt) {
      std::string name = fmt::format(".staging-{}-{}", id_, random_suffix());
      if (::mkdirat(root_fd_.get(), name.c_str(), 0777) == 0) {
        staging_name_ = std::move(name);
        break;
      }
      if (errno != EEXIST) return fail_recreate(errno);
    }
    if (staging_name_.empty()) return fail_recreate(EEXIST);
    staging_fd_ = Fd(::openat(root_fd_.get(), staging_name_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!staging_fd_) return fail_recreate(errno);
    return true;
  }

  bool open_archive() {
    Utf8LocaleScope locale;
    archive_ = archive_read_new();
    if (archive_ == nullptr) {
      log::error(kTarget, "Failed to open ZIP archive for program {}: {}", id_, "out of memory");
      return false;
    }
    archive_read_support_format_zip_seekable(archive_);
    // Without this option names not flagged as UTF-8 would pass through as raw bytes.
    archive_read_set_format_option(archive_, "zip", "hdrcharset", "CP437");
    if (::lseek(bundle_fd_, 0, SEEK_SET) < 0 ||
        archive_read_open_fd(archive_, bundle_fd_, kReadBlock) != ARCHIVE_OK) {
      if (is_empty_archive()) {
        empty_ = true;
        return true;
      }
      log::error(kTarget, "Failed to open ZIP archive for program {}: {}", id_, archive_text());
      return false;
    }
    return true;
  }

  // Reads the next entry's header and handles it; a file entry is created and left to copy().
  Step next_entry() {
    if (empty_) return Step::Done;
    Utf8LocaleScope locale;
    archive_entry* entry = nullptr;
    int r = archive_read_next_header(archive_, &entry);
    if (r == ARCHIVE_EOF) return Step::Done;
    std::size_t index = index_++;
    if (r < ARCHIVE_WARN) return fail_entry(index, archive_text());
    const bool is_link = archive_entry_filetype(entry) == AE_IFLNK;
    // The first block read now, so that an unsupported method or an encrypted entry fails on
    // opening the entry rather than half-way through writing it.
    first_ = {};
    if (archive_entry_is_encrypted(entry)) {
      return fail_entry(index, "the entry is encrypted and no password is given");
    }
    if (!is_link) {
      const void* buf = nullptr;
      size_t size = 0;
      la_int64_t offset = 0;
      r = archive_read_data_block(archive_, &buf, &size, &offset);
      if (r != ARCHIVE_OK && r != ARCHIVE_EOF) return fail_entry(index, archive_text());
      if (r == ARCHIVE_OK) first_ = Block{buf, size, offset};
      entry_done_ = r == ARCHIVE_EOF;
    } else {
      entry_done_ = true;
    }

    const char* raw = archive_entry_pathname(entry);
    std::string name = raw ? raw : "";
    if (!is_safe_entry_name(name)) {
      log::info(kTarget, "Skipping potentially unsafe or invalid path in zip: '{}' for program {}", name, id_);
      return Step::Entry;
    }
    const std::string out_path = dir_ + "/" + name;
    auto parts = components(name);
    if (name.back() == '/' || name.back() == '\\') {
      log::info(kTarget, "Creating directory: '{}' for program {}", out_path, id_);
      auto made = walk(parts, parts.size());
      if (!made) {
        log::error(kTarget, "Failed to create directory '{}': {}", out_path, sys_error(made.error()));
        return Step::Failed;
      }
      return Step::Entry;
    }

    // A file: its directory first, created with every missing parent.
    auto cut = out_path.find_last_of('/');
    const std::string parent = out_path.substr(0, cut);
    auto parent_fd = walk(parts, parts.size() - 1);
    if (!parent_fd) {
      log::error(kTarget, "Failed to create parent directory '{}': {}", parent, sys_error(parent_fd.error()));
      return Step::Failed;
    }
    log::info(kTarget, "Extracting file: '{}' for program {}", out_path, id_);
    const std::string leaf(parts.back());
    out_ = Fd(::openat(parent_fd->get(), leaf.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!out_) {
      log::error(kTarget, "Failed to create file '{}': {}", out_path, sys_error(errno));
      return Step::Failed;
    }
    out_path_ = out_path;
    position_ = 0;
    flushed_ = 0;
    written_.push_back(relative_path(parts));
    if (is_link) {
      // A link is written as a plain file holding the link's text.
      const char* target = archive_entry_symlink(entry);
      std::string_view text = target ? target : "";
      if (auto w = write_all(out_.get(), text.data(), text.size()); !w) return fail_copy(sys_error(w.error()));
      position_ = static_cast<la_int64_t>(text.size());
    }
    return Step::Entry;
  }

  bool has_open_file() const { return static_cast<bool>(out_); }
  const std::string& program_dir() const { return dir_; }
  const std::string& program_id() const { return id_; }

  // Copies up to one slice of the current file entry; Entry while more remains, Done when the file
  // is complete.
  Step copy() {
    Utf8LocaleScope locale;
    std::size_t copied = 0;
    for (;;) {
      if (first_.data != nullptr) {
        Block b = std::exchange(first_, {});
        if (auto w = write_block(b); !w) return w.error();
        copied += b.size;
      }
      if (position_ - flushed_ >= static_cast<la_int64_t>(kWritebackStep)) start_writeback();
      if (entry_done_) break;
      if (copied >= kCopySlice) return Step::Entry;
      const void* buf = nullptr;
      size_t size = 0;
      la_int64_t offset = 0;
      int r = archive_read_data_block(archive_, &buf, &size, &offset);
      if (r == ARCHIVE_EOF) {
        entry_done_ = true;
        break;
      }
      if (r != ARCHIVE_OK) return fail_copy(archive_text());
      first_ = Block{buf, size, offset};
    }
    start_writeback();
    out_.reset();
    return Step::Done;
  }

  // Puts the staging directory in the program directory's place and removes what was there.
  bool commit() {
    // Everything written reaches the disk before the directory takes the program's place, so
    // that a power cut never leaves a program of empty or partial files.
    if (auto synced = sync_files(); !synced) return fail_recreate(synced.error());
    if (auto synced = sync_directories(); !synced) return fail_recreate(synced.error());
    int r = ::renameat2(root_fd_.get(), staging_name_.c_str(), root_fd_.get(), id_.c_str(), RENAME_EXCHANGE);
    if (r != 0 && errno == ENOENT) {
      // No previous directory: a plain rename.
      r = ::renameat(root_fd_.get(), staging_name_.c_str(), root_fd_.get(), id_.c_str());
      if (r != 0) return fail_recreate(errno);
      staging_name_.clear();
    } else if (r != 0 && (errno == EINVAL || errno == ENOSYS)) {
      // A file system without the exchange: the old directory is moved aside first, and moved
      // back should the second rename fail.
      std::string aside = fmt::format(".previous-{}-{}", id_, random_suffix());
      if (::renameat(root_fd_.get(), id_.c_str(), root_fd_.get(), aside.c_str()) != 0) return fail_recreate(errno);
      if (::renameat(root_fd_.get(), staging_name_.c_str(), root_fd_.get(), id_.c_str()) != 0) {
        int err = errno;
        ::renameat(root_fd_.get(), aside.c_str(), root_fd_.get(), id_.c_str());
        return fail_recreate(err);
      }
      staging_name_ = std::move(aside);
    } else if (r != 0) {
      return fail_recreate(errno);
    }
    // staging_name_ now names the previous directory, if there was one.
    ::fsync(root_fd_.get());
    if (!staging_name_.empty()) {
      std::error_code ec;
      std::string previous = root_ + "/" + std::exchange(staging_name_, {});
      std::filesystem::remove_all(previous, ec);
      if (ec) log::warn(kTarget, "Failed to remove the previous bundle directory '{}': {}", previous, ec.message());
    }
    return true;
  }

 private:
  struct Block {
    const void* data = nullptr;
    std::size_t size = 0;
    la_int64_t offset = 0;
  };

  std::expected<void, Step> write_block(const Block& b) {
    // Blocks come with their offsets; a gap would be a hole of zeros.
    if (b.offset != position_ && ::lseek(out_.get(), b.offset, SEEK_SET) < 0) {
      return std::unexpected(fail_copy(sys_error(errno)));
    }
    if (auto w = write_all(out_.get(), static_cast<const char*>(b.data), b.size); !w) {
      return std::unexpected(fail_copy(sys_error(w.error())));
    }
    position_ = b.offset + static_cast<la_int64_t>(b.size);
    return {};
  }

  // The directory `parts[0..count)` below the staging directory, created where missing; each
  // component is opened without following links, so only real directories are ever entered.
  std::expected<Fd, int> walk(const std::vector<std::string_view>& parts, std::size_t count) {
    std::vector<Fd> stack;
    stack.emplace_back(::dup(staging_fd_.get()));
    if (!stack.back()) return std::unexpected(errno);
    for (std::size_t i = 0; i < count; ++i) {
      const std::string part(parts[i]);
      if (part == ".") continue;
      if (part == "..") {
        // The name was checked never to climb above the staging directory.
        if (stack.size() > 1) stack.pop_back();
        continue;
      }
      const int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
      int fd = ::openat(stack.back().get(), part.c_str(), flags);
      if (fd < 0 && errno == ENOENT) {
        if (::mkdirat(stack.back().get(), part.c_str(), 0777) != 0 && errno != EEXIST) return std::unexpected(errno);
        fd = ::openat(stack.back().get(), part.c_str(), flags);
      }
      if (fd < 0) return std::unexpected(errno == ELOOP ? ENOTDIR : errno);
      stack.emplace_back(fd);
    }
    return std::move(stack.back());
  }

  // Staging and set-aside directories of this program that an earlier run left behind when it
  // was killed half-way. Deployments run one at a time, so none of them is in use.
  void remove_leftovers() {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(root_, ec)) {
      const std::string name = e.path().filename().string();
      for (std::string_view kind : {".staging-", ".previous-"}) {
        const std::string prefix = fmt::format("{}{}-", kind, id_);
        if (name.size() == prefix.size() + kSuffixLength && name.starts_with(prefix)) remove_tree(e.path().string());
      }
    }
  }

  // Starts the disk writes of the current file's data so far without waiting for them; the
  // commit's flush then finds most of the data already written.
  void start_writeback() {
    if (position_ > flushed_) ::sync_file_range(out_.get(), flushed_, 0, SYNC_FILE_RANGE_WRITE);
    flushed_ = position_;
  }

  std::expected<void, int> sync_files() {
    std::sort(written_.begin(), written_.end());
    written_.erase(std::unique(written_.begin(), written_.end()), written_.end());
    for (const auto& path : written_) {
      Fd f(::openat(staging_fd_.get(), path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
      if (!f || ::fdatasync(f.get()) != 0) return std::unexpected(errno);
    }
    return {};
  }

  // The file's path below the staging directory with "." and ".." resolved (nothing below it is
  // a link, so the lexical path is the real one).
  static std::string relative_path(const std::vector<std::string_view>& parts) {
    std::vector<std::string_view> stack;
    for (auto part : parts) {
      if (part == ".") continue;
      if (part == "..") {
        if (!stack.empty()) stack.pop_back();
        continue;
      }
      stack.push_back(part);
    }
    std::string out;
    for (auto part : stack) {
      if (!out.empty()) out += '/';
      out += part;
    }
    return out;
  }

  // Every directory of the staging tree, so that the entries made in them survive a power cut.
  std::expected<void, int> sync_directories() {
    if (::fsync(staging_fd_.get()) != 0) return std::unexpected(errno);
    std::error_code ec;
    std::filesystem::recursive_directory_iterator it(root_ + "/" + staging_name_, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
      if (!it->is_directory(ec) || it->is_symlink(ec)) continue;
      Fd d(::open(it->path().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!d || ::fsync(d.get()) != 0) return std::unexpected(errno);
    }
    if (ec) return std::unexpected(ec.value());
    return {};
  }

  // libarchive does not take a ZIP without entries (only the end record, with its optional
  // comment) for an archive, yet such a bundle is valid: it makes an empty program directory.
  bool is_empty_archive() const {
    struct stat st {};
    if (::fstat(bundle_fd_, &st) != 0 || st.st_size < 22 || st.st_size > 22 + 0xFFFF) return false;
    unsigned char rec[22];
    if (::pread(bundle_fd_, rec, sizeof rec, 0) != static_cast<ssize_t>(sizeof rec)) return false;
    static constexpr unsigned char kEnd[] = {'P', 'K', 5, 6};
    if (std::memcmp(rec, kEnd, 4) != 0) return false;
    for (int i = 4; i < 20; ++i) {
      if (rec[i] != 0) return false;  // disk numbers, entry counts, directory size and offset
    }
    return 22 + (rec[20] | (rec[21] << 8)) == st.st_size;
  }

  std::string archive_text() const {
    const char* s = archive_ ? archive_error_string(archive_) : nullptr;
    return s ? s : "unknown error";
  }

  bool fail_recreate(int err) {
    log::error(kTarget, "Failed to recreate directory '{}': {}", dir_, sys_error(err));
    return false;
  }
  Step fail_entry(std::size_t index, const std::string& error) {
    log::error(kTarget, "Failed to get file at index {} from zip for program {}: {}", index, id_, error);
    return Step::Failed;
  }
  Step fail_copy(const std::string& error) {
    log::error(kTarget, "Failed to copy content to file '{}': {}", out_path_, error);
    out_.reset();
    return Step::Failed;
  }

  std::string root_;
  std::string id_;
  std::string dir_;
  std::shared_ptr<Fd> bundle_;  // held while the extraction lives
  int bundle_fd_;
  Fd root_fd_;
  Fd staging_fd_;
  std::string staging_name_;  // inside root_: the staging directory, after commit the previous one
  archive* archive_ = nullptr;
  bool empty_ = false;
  std::size_t index_ = 0;
  Block first_;
  bool entry_done_ = false;
  Fd out_;
  std::string out_path_;
  la_int64_t position_ = 0;
  la_int64_t flushed_ = 0;
  std::vector<std::string> written_;  // files written, relative to the staging directory
};

// Runs `fn` on the blocking pool and resumes the caller on its own executor with the result. The
// hand-over is a plain posted function rather than a coroutine spawned on the pool: with GCC 12,
// a coroutine spawned there that returns a value intermittently completed through an executor
// read from stale stack memory. `fn` is dropped before the caller resumes, so whatever it holds
// is released on the pool and before the caller goes on.
template <typename F>
Task<std::invoke_result_t<F&>> on_pool(F fn) {
  using R = std::invoke_result_t<F&>;
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(R)>(
      [](auto handler, F f) {
        asio::post(blocking::pool(), [handler = std::move(handler), f = std::optional<F>(std::move(f))]() mutable {
          R result = (*f)();
          f.reset();
          orvelan::detail::post_completion(std::move(handler), std::move(result));
        });
      },
      asio::use_awaitable, std::move(fn));
}

// Writes batches of the download to the bundle file on the blocking pool, one at a time, so that
// the network is read while the disk is written.
class BackgroundWriter {
 public:
  using Result = std::expected<void, int>;

  explicit BackgroundWriter(std::shared_ptr<Fd> file) : state_(std::make_shared<State>()) {
    state_->file = std::move(file);
  }

  // Starts writing `data`; the caller gets an empty buffer back to fill next. Only after wait().
  void start(std::string& data) {
    {
      std::lock_guard lk(state_->m);
      state_->busy = true;
      state_->buffer.clear();
      state_->buffer.swap(data);
    }
    asio::post(blocking::pool(), [state = state_] {
      Result r = write_all(state->file->get(), state->buffer.data(), state->buffer.size());
      std::move_only_function<void(Result)> waiter;
      {
        std::lock_guard lk(state->m);
        state->busy = false;
        if (!r && state->result) state->result = r;
        waiter = std::move(state->waiter);
        state->waiter = nullptr;
      }
      if (waiter) waiter(state->result);
    });
  }

  // Waits for the write under way, if any; the first failure sticks.
  Task<Result> wait() {
    return asio::async_initiate<const asio::use_awaitable_t<>&, void(Result)>(
        [state = state_](auto handler) {
          std::unique_lock lk(state->m);
          if (!state->busy) {
            Result r = state->result;
            lk.unlock();
            orvelan::detail::post_completion(std::move(handler), r);
            return;
          }
          state->waiter = orvelan::detail::make_resumer<Result>(std::move(handler));
        },
        asio::use_awaitable);
  }

 private:
  struct State {
    std::mutex m;
    std::shared_ptr<Fd> file;
    std::string buffer;
    bool busy = false;
    Result result;
    std::move_only_function<void(Result)> waiter;
  };
  std::shared_ptr<State> state_;
};

// One step of an extraction on the pool. The job holds the extraction, so that even a task torn
// down while it waits (the run time ending) never leaves the pool a dangling object. (A plain
// function builds the job: no object of class type is a temporary of the awaiting coroutine.)
template <typename R>
Task<R> step(const std::shared_ptr<Extraction>& ex, R (Extraction::*op)()) {
  return on_pool([ex, op] { return ((*ex).*op)(); });
}

// Runs an extraction's steps on the blocking pool, one at a time.
Task<bool> extract(const std::shared_ptr<Extraction>& ex, const ZipManager::CommitGate& gate) {
  const bool prepared = co_await step(ex, &Extraction::prepare);
  if (!prepared) co_return false;
  const bool opened = co_await step(ex, &Extraction::open_archive);
  if (!opened) co_return false;
  log::info(kTarget, "Starting file extraction to '{}' for program {}", ex->program_dir(), ex->program_id());
  for (;;) {
    Extraction::Step next = co_await step(ex, &Extraction::next_entry);
    if (next == Extraction::Step::Failed) co_return false;
    if (next == Extraction::Step::Done) break;
    while (ex->has_open_file()) {
      next = co_await step(ex, &Extraction::copy);
      if (next == Extraction::Step::Failed) co_return false;
    }
  }
  if (gate) {
    const bool go = co_await gate();
    if (!go) co_return false;
  }
  const bool committed = co_await step(ex, &Extraction::commit);
  if (!committed) co_return false;
  log::info(kTarget, "File extraction complete for program {}", ex->program_id());
  co_return true;
}

// Streams the bundle at `url` into `bundle`; false (logged) on any failure.
Task<bool> download(const std::shared_ptr<net::HttpEngine>& http, const std::string& url, const std::string& root,
                    const std::shared_ptr<Fd>& bundle, std::chrono::milliseconds stall_bound) {
  using namespace asio::experimental::awaitable_operators;
  net::HttpClient client(http);
  net::HttpRequest req;
  req.url = url;
  asio::steady_timer stall(co_await asio::this_coro::executor);
  const std::string stalled = fmt::format("nothing received for {} s", stall_bound.count() / 1000.0);
  stall.expires_after(stall_bound);
  auto opening = co_await (client.open_stream(std::move(req)) || stall.async_wait(asio::use_awaitable));
  if (opening.index() == 1) {
    log::error(kTarget, "Failed to download ZIP from {}: {}", url_for_log(url), stalled);
    co_return false;
  }
  auto stream = std::move(std::get<0>(opening));
  if (!stream) {
    log::error(kTarget, "Failed to download ZIP from {}: {}", url_for_log(url), stream.error().message);
    co_return false;
  }
  const int status = (*stream)->status();
  if (status < 200 || status > 299) {
    log::error(kTarget, "Failed to download ZIP: {} returned status {}", url_for_log(url),
               net::status_text(status));
    co_return false;
  }
  // The bundle file is written on the pool while the next batch is read from the network.
  BackgroundWriter writer(bundle);
  std::string pending;
  pending.reserve(kWriteChunk);
  bool more = true;
  while (more) {
    stall.expires_after(stall_bound);
    auto raced = co_await ((*stream)->read_some() || stall.async_wait(asio::use_awaitable));
    if (raced.index() == 1) {
      log::error(kTarget, "Failed to read bytes from HTTP response: {}", stalled);
      co_return false;
    }
    auto piece = std::move(std::get<0>(raced));
    if (!piece) {
      log::error(kTarget, "Failed to read bytes from HTTP response: {}", piece.error().message);
      co_return false;
    }
    more = piece->has_value();
    if (more) pending += **piece;
    if (more && pending.size() < kWriteChunk) continue;
    const std::expected<void, int> written = co_await writer.wait();
    if (!written) {
      log::error(kTarget, "Failed to store the downloaded bundle in '{}': {}", root, sys_error(written.error()));
      co_return false;
    }
    writer.start(pending);
  }
  const std::expected<void, int> written = co_await writer.wait();
  if (!written) {
    log::error(kTarget, "Failed to store the downloaded bundle in '{}': {}", root, sys_error(written.error()));
    co_return false;
  }
  co_return true;
}

}  // namespace

bool is_safe_entry_name(std::string_view name) {
  if (name.empty() || name.find('\0') != std::string_view::npos) return false;
  if (name.front() == '/' || name.front() == '\\') return false;
  if (name.size() >= 2 && name[1] == ':' && std::isalpha(static_cast<unsigned char>(name[0]))) return false;
  int depth = 0;
  for (auto part : components(name)) {
    if (part == ".") continue;
    if (part == "..") {
      if (depth == 0) return false;
      --depth;
    } else {
      ++depth;
    }
  }
  return true;
}

std::string ZipManager::ensure_trailing_slash(std::string_view text) {
  std::string out(text);
  if (!out.empty() && out.back() != '/' && out.back() != '\\') out += '/';
  return out;
}

std::expected<void, std::string> ZipManager::recreate_directory(const std::string& path) {
  std::error_code ec;
  if (std::filesystem::exists(std::filesystem::symlink_status(path, ec))) {
    std::filesystem::remove_all(path, ec);
    if (ec) return std::unexpected(ec.message());
  }
  if (::mkdir(path.c_str(), 0777) != 0) return std::unexpected(sys_error(errno));
  return {};
}

Task<bool> ZipManager::download_and_extract_zip(std::string bundle_url, std::string program_id,
                                                CommitGate gate) const {
  try {
    const bool ok = co_await run(std::move(bundle_url), std::move(program_id), std::move(gate));
    co_return ok;
  } catch (const std::exception& e) {
    if (is_cancellation(e)) throw;  // the agent is stopping: not a failure of the bundle
    log::error(kTarget, "Bundle step failed: {}", e.what());
    co_return false;
  }
}

Task<bool> ZipManager::run(std::string bundle_url, std::string program_id, CommitGate gate) const {
  log::info(kTarget, "About to process bundle file for program {}", program_id);
  const std::string root_setting = settings::programs_dir();
  const std::string program_dir = ensure_trailing_slash(root_setting) + program_id;
  // The root without a trailing slash, for the names made inside it.
  std::string root = root_setting;
  while (root.size() > 1 && root.back() == '/') root.pop_back();

  // An id that is not one plain name could point anywhere; nothing is downloaded for it.
  if (!logs::is_plain_path_component(program_id)) {
    log::info(kTarget, "Preparing bundle directory at '{}'", program_dir);
    log::error(kTarget, "Program id '{}' is not a plain path component; the bundle is not extracted", program_id);
    co_return false;
  }
  // The log positions of every program live in the programs root under this name.
  if (program_id == "log_positions") {
    log::info(kTarget, "Preparing bundle directory at '{}'", program_dir);
    log::error(kTarget, "Program id '{}' names the log positions directory; the bundle is not extracted", program_id);
    co_return false;
  }

  const int file = co_await on_pool([&root, &program_id] { return make_bundle_file(root, program_id); });
  if (file < 0) {
    log::error(kTarget, "Failed to create a file for the bundle in '{}': {}", root, sys_error(-file));
    co_return false;
  }
  // Closing the last descriptor drops the file.
  auto bundle = std::make_shared<Fd>(file);

  const bool downloaded = co_await download(http_, bundle_url, root, bundle, stall_bound_);
  if (!downloaded) {
    // Closing the file frees its blocks: file work as well.
    co_await on_pool([&bundle] {
      bundle.reset();
      return 0;
    });
    co_return false;
  }
  log::info(kTarget, "Bundle downloaded successfully for program {}", program_id);

  log::info(kTarget, "Preparing bundle directory at '{}'", program_dir);
  if (!utf8::validate(program_dir)) {
    log::error(kTarget, "Program path is not valid UTF-8: {}", program_dir);
    co_return false;
  }

  auto ex = std::make_shared<Extraction>(root, program_id, program_dir, bundle);
  const bool ok = co_await extract(ex, gate);
  // The extraction's cleanup (the staging directory's removal) is file work too: the last
  // references go on the pool. (Results are kept in named values: a co_await inside a condition
  // mishandles its temporaries on GCC 12.)
  co_await on_pool([&ex, &bundle] {
    ex.reset();
    bundle.reset();
    return 0;
  });
  co_return ok;
}

}  // namespace orvelan::deploy
