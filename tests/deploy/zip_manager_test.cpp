// Bundle download and extraction against a loopback HTTP server serving ZIPs built here byte by
// byte: every compression method, code page 437 and UTF-8 names, hostile entry names and links,
// and the failures that must leave the previous program directory exactly as it was.
#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <random>

#include "deploy/zip_manager.hpp"
#include "support/http_test_server.hpp"
#include "support/log_capture.hpp"
#include "support/test_util.hpp"

using namespace orvelan;
using namespace orvelan::deploy;
using orvelan::test::Action;
using orvelan::test::HttpTestServer;
using orvelan::test::RecordedRequest;
namespace fs = std::filesystem;

namespace {

// Table-driven CRC-32 in the reflected form that ZIP headers store. The table is built once, on
// the first call. Example: crc32("") starts from 0xFFFFFFFF, reads no bytes and XORs with
// 0xFFFFFFFF, giving 0.
std::uint32_t crc32(std::string_view data) {
  static const auto table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t c = i;
      // Each entry shifts its index right eight times, XORing in the polynomial whenever the bit
      // shifted out is 1.
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  std::uint32_t c = 0xFFFFFFFFu;
  // Per byte: the low byte of the running value XOR the input byte selects the table entry, which
  // is combined with the value shifted down by eight.
  for (unsigned char b : data) c = table[(c ^ b) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

// The output of one of libarchive's compression filters over `data`, as a bare stream.
std::string filter_output(std::string_view data, int (*add_filter)(archive*)) {
  // Writes a single entry in the raw format through the filter, and the write callback appends
  // every output block to `out`. Raw carries no archive headers, so `out` holds only the filter's
  // stream.
  archive* a = archive_write_new();
  EXPECT_EQ(add_filter(a), ARCHIVE_OK) << archive_error_string(a);
  archive_write_set_format_raw(a);
  // Zero bytes per block turns off libarchive's block padding, so nothing follows the end of the
  // compressed stream.
  archive_write_set_bytes_per_block(a, 0);
  std::string out;
  // Only a write callback is given; the user pointer is `out`, which the lambda casts back.
  archive_write_open(
      a, &out, nullptr,
      [](archive*, void* user, const void* buf, size_t n) -> la_ssize_t {
        static_cast<std::string*>(user)->append(static_cast<const char*>(buf), n);
        return static_cast<la_ssize_t>(n);
      },
      nullptr);
  archive_entry* e = archive_entry_new();
  archive_entry_set_pathname(e, "x");
  archive_entry_set_filetype(e, AE_IFREG);
  archive_entry_set_size(e, static_cast<la_int64_t>(data.size()));
  archive_write_header(a, e);
  archive_write_data(a, data.data(), data.size());
  archive_write_close(a);
  archive_write_free(a);
  archive_entry_free(e);
  return out;
}

// The enumerator values are the numbers written into the method fields of both headers.
enum Method : std::uint16_t { kStore = 0, kDeflate = 8, kBzip2 = 12, kZstd = 93 };

std::string compress(std::string_view data, Method m) {
  switch (m) {
    case kStore: return std::string(data);
    case kDeflate: {
      // A gzip stream is a 10-byte header, the raw deflate data ZIP wants, and an 8-byte trailer.
      std::string gz = filter_output(data, archive_write_add_filter_gzip);
      // gz[3] is the gzip flag byte. Any set flag adds optional fields, and the fixed 10-byte cut
      // would then leave header bytes inside the deflate data. Example: an 1000-byte gzip stream
      // yields 972 bytes of deflate data.
      EXPECT_EQ(gz[3], 0) << "gzip header with optional fields";
      return gz.substr(10, gz.size() - 18);
    }
    // The bzip2 and zstd streams are used whole, with no header or trailer removed.
    case kBzip2: return filter_output(data, archive_write_add_filter_bzip2);
    case kZstd: return filter_output(data, archive_write_add_filter_zstd);
  }
  // Reached only for a value outside the four enumerators, which gives an empty payload.
  return {};
}

// A ZIP written field by field, so that tests can store names, methods and flags that no
// well-behaved writer produces.
class ZipBuilder {
 public:
  struct Entry {
    std::string name;  // the bytes stored as the name
    std::string data;  // uncompressed content (a link's target for links)
    Method method = kStore;
    std::uint16_t flags = 0;
    // Regular file, permissions 0644 (octal Unix mode bits).
    std::uint32_t unix_mode = 0100644;
    std::optional<std::uint16_t> method_override;  // stored instead of `method`
    std::optional<std::string> payload_override;   // stored instead of the compressed data
  };

  // Builds an entry with both overrides unset. Unlike file(), the default method here is store.
  static Entry entry(std::string name, std::string data, Method m = kStore, std::uint16_t flags = 0,
                     std::uint32_t unix_mode = 0100644) {
    Entry e;
    e.name = std::move(name);
    e.data = std::move(data);
    e.method = m;
    e.flags = flags;
    e.unix_mode = unix_mode;
    return e;
  }

  ZipBuilder& add(Entry e) {
    entries_.push_back(std::move(e));
    return *this;
  }
  ZipBuilder& file(std::string name, std::string data, Method m = kDeflate) {
    return add(entry(std::move(name), std::move(data), m));
  }
  // Mode 040755 marks a directory in the Unix mode bits. Mode 0120777 on link() marks a symbolic
  // link whose target is the entry's data.
  ZipBuilder& dir(std::string name) { return add(entry(std::move(name), "", kStore, 0, 040755)); }
  ZipBuilder& link(std::string name, std::string target) {
    return add(entry(std::move(name), std::move(target), kStore, 0, 0120777));
  }

  // Writes, for each entry, a local header followed by its payload, and collects a matching
  // central record. The central directory and the end record follow the last payload. Sizes and
  // offsets are 32-bit and counts 16-bit, with no Zip64 form.
  std::string build() const {
    std::string out, central;
    for (const auto& e : entries_) {
      // With an override, the sizes written describe the override, while the CRC is still computed
      // over e.data. This is how the bad-checksum and encrypted entries are made.
      std::string payload = e.payload_override ? *e.payload_override : compress(e.data, e.method);
      std::uint16_t method = e.method_override.value_or(e.method);
      // The offset is taken before the local header is written, so the central record points at
      // the header's first byte.
      std::uint32_t offset = static_cast<std::uint32_t>(out.size());
      // The CRC covers the uncompressed data, as readers check it after decompression.
      std::uint32_t crc = crc32(e.data);
      // Local file header signature, then version needed (2.0), flags, method, time and date, CRC,
      // both sizes, the name length and an empty extra field.
      u32(out, 0x04034b50);
      u16(out, 20);
      u16(out, e.flags);
      u16(out, method);
      u16(out, 0);       // time
      u16(out, 0x5821);  // date: 2024-01-01
      u32(out, crc);
      u32(out, static_cast<std::uint32_t>(payload.size()));
      u32(out, static_cast<std::uint32_t>(e.data.size()));
      u16(out, static_cast<std::uint16_t>(e.name.size()));
      u16(out, 0);
      out += e.name;
      out += payload;

      u32(central, 0x02014b50);
      // High byte 3 declares the entry made on Unix; without it, readers ignore the mode in the
      // external attributes.
      u16(central, (3 << 8) | 20);  // made on Unix: the mode in the external attributes counts
      u16(central, 20);
      u16(central, e.flags);
      u16(central, method);
      u16(central, 0);
      u16(central, 0x5821);
      u32(central, crc);
      u32(central, static_cast<std::uint32_t>(payload.size()));
      u32(central, static_cast<std::uint32_t>(e.data.size()));
      u16(central, static_cast<std::uint16_t>(e.name.size()));
      u16(central, 0);  // extra
      u16(central, 0);  // comment
      u16(central, 0);  // disk
      u16(central, 0);  // internal attributes
      // The Unix mode occupies the high 16 bits of the external attributes.
      u32(central, e.unix_mode << 16);
      u32(central, offset);
      central += e.name;
    }
    // The central directory starts right after the last payload.
    std::uint32_t cd_offset = static_cast<std::uint32_t>(out.size());
    out += central;
    // End-of-central-directory record: two disk numbers of 0, the entry count for this disk and in
    // total, the directory's size and offset, and no comment.
    u32(out, 0x06054b50);
    u16(out, 0);
    u16(out, 0);
    u16(out, static_cast<std::uint16_t>(entries_.size()));
    u16(out, static_cast<std::uint16_t>(entries_.size()));
    u32(out, static_cast<std::uint32_t>(central.size()));
    u32(out, cd_offset);
    u16(out, 0);
    return out;
  }

 private:
  // ZIP fields are little-endian: low byte first.
  static void u16(std::string& s, std::uint16_t v) {
    s += static_cast<char>(v & 0xFF);
    s += static_cast<char>(v >> 8);
  }
  static void u32(std::string& s, std::uint32_t v) {
    u16(s, static_cast<std::uint16_t>(v & 0xFFFF));
    u16(s, static_cast<std::uint16_t>(v >> 16));
  }
  std::vector<Entry> entries_;
};

// General-purpose flag bit 11 says the name is UTF-8; without it, the name is read as code page
// 437. Bit 0 marks an encrypted entry.
constexpr std::uint16_t kUtf8Flag = 1 << 11;
constexpr std::uint16_t kEncryptedFlag = 1;

// Every file and directory below `dir`: relative path to content ("<dir>" for directories,
// "<link>" for links).
std::map<std::string, std::string> tree(const fs::path& dir) {
  std::map<std::string, std::string> out;
  if (!fs::exists(dir)) return out;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
    std::string rel = fs::relative(it->path(), dir).string();
    // The link test comes first, because is_directory follows a link to a directory.
    if (it->is_symlink()) {
      out[rel] = "<link>";
    } else if (it->is_directory()) {
      out[rel] = "<dir>";
    } else {
      std::ifstream f(it->path(), std::ios::binary);
      out[rel] = std::string(std::istreambuf_iterator<char>(f), {});
    }
  }
  return out;
}

class ZipManagerTest : public ::testing::Test {
 protected:
  // Relies on member order: sandbox_ is built before programs_, and programs_ before env_, which
  // points ORVELAN_PROGRAMS_DIR at it. The route reads bundle_ on each request, so bundle_ must be
  // set before each fetch.
  ZipManagerTest() : programs_(sandbox_ / "programs"), env_("ORVELAN_PROGRAMS_DIR", programs_.string()) {
    fs::create_directory(programs_);
    server_.route("GET", "/bundle.zip", [this](const RecordedRequest&) { return Action::respond(200, bundle_); });
  }

  // A fresh ZipManager each time; test::run drives the coroutine to completion and returns its
  // result.
  bool deploy(const std::string& url, const std::string& id = "prog") {
    return test::run(ZipManager().download_and_extract_zip(url, id));
  }
  bool deploy_bundle(std::string bundle) {
    bundle_ = std::move(bundle);
    return deploy(server_.url("/bundle.zip"));
  }
  fs::path dir() const { return programs_ / "prog"; }
  // The path is built with '/' as the error records print it, rather than through fs::path
  // formatting.
  std::string dir_text() const { return programs_.string() + "/prog"; }
  // A previous deployment's directory.
  void seed_previous() {
    fs::create_directories(dir() / "sub");
    std::ofstream(dir() / "old.txt") << "old";
    std::ofstream(dir() / "sub" / "keep.txt") << "keep";
  }
  // seed_previous's content as tree() reports it, for comparisons after a failed deployment.
  std::map<std::string, std::string> previous() const {
    return {{"old.txt", "old"}, {"sub", "<dir>"}, {"sub/keep.txt", "keep"}};
  }
  // The names in the programs root: nothing but the program directories may stay there.
  std::vector<std::string> root_names() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(programs_)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  test::TempDir sandbox_;
  fs::path programs_;
  test::ScopedEnv env_;
  HttpTestServer server_;
  std::string bundle_;
  test::LogCapture logs_{log::Level::Info};
};

// "./a/b.txt" creates a and a/b.txt, and "a/../c.txt" lands at c.txt. bz.txt appears twice, and
// the later stored copy replaces the bzip2 one. The logs name each entry as stored, without
// normalising it.
TEST_F(ZipManagerTest, ExtractsEveryMethodAndLogsEachStep) {
  std::mt19937 gen(7);
  // Random bytes from a fixed seed (7) keep the content reproducible while defeating any
  // compression.
  std::string big(2'500'000, '\0');  // spans several writes of the download
  for (auto& c : big) c = static_cast<char>(gen());
  ZipBuilder zip;
  zip.file("./a/b.txt", "stored", kStore)
      .file("deep/x/y.txt", std::string(5000, 'd'), kDeflate)
      .file("bz.txt", "bzip2 content", kBzip2)
      .file("zs.txt", "zstd content", kZstd)
      .dir("empty/")
      .file("a/../c.txt", "via dot-dot", kDeflate)
      .file("big.bin", big, kStore)
      .file("bz.txt", "later entry wins", kStore);
  ASSERT_TRUE(deploy_bundle(zip.build()));

  const std::map<std::string, std::string> expected = {
      {"a", "<dir>"},         {"a/b.txt", "stored"},           {"deep", "<dir>"},
      {"deep/x", "<dir>"},    {"deep/x/y.txt", std::string(5000, 'd')},
      {"bz.txt", "later entry wins"},                          {"zs.txt", "zstd content"},
      {"empty", "<dir>"},     {"c.txt", "via dot-dot"},        {"big.bin", big}};
  EXPECT_EQ(tree(dir()), expected);
  // No staging or previous-directory leftovers remain in the programs root after success.
  EXPECT_EQ(root_names(), std::vector<std::string>{"prog"});
  const std::string d = dir_text();
  const std::vector<std::string> records = {
      "INFO: About to process bundle file for program prog",
      "INFO: Bundle downloaded successfully for program prog",
      "INFO: Preparing bundle directory at '" + d + "'",
      "INFO: Starting file extraction to '" + d + "' for program prog",
      "INFO: Extracting file: '" + d + "/./a/b.txt' for program prog",
      "INFO: Extracting file: '" + d + "/deep/x/y.txt' for program prog",
      "INFO: Extracting file: '" + d + "/bz.txt' for program prog",
      "INFO: Extracting file: '" + d + "/zs.txt' for program prog",
      "INFO: Creating directory: '" + d + "/empty/' for program prog",
      "INFO: Extracting file: '" + d + "/a/../c.txt' for program prog",
      "INFO: Extracting file: '" + d + "/big.bin' for program prog",
      "INFO: Extracting file: '" + d + "/bz.txt' for program prog",
      "INFO: File extraction complete for program prog",
  };
  // Exact record order: one extraction record per entry, duplicates included.
  EXPECT_EQ(logs_.records(), records);
}

TEST_F(ZipManagerTest, RedeployLeavesNothingOfThePreviousDirectory) {
  seed_previous();
  // The new tree replaces the old one entirely; sub/keep.txt does not survive even though sub
  // exists again.
  ASSERT_TRUE(deploy_bundle(ZipBuilder().file("new.txt", "new").file("sub/other.txt", "other").build()));
  EXPECT_EQ(tree(dir()), (std::map<std::string, std::string>{
                             {"new.txt", "new"}, {"sub", "<dir>"}, {"sub/other.txt", "other"}}));
  // An archive without entries leaves an empty directory.
  ASSERT_TRUE(deploy_bundle(ZipBuilder().build()));
  EXPECT_TRUE(fs::is_directory(dir()));
  EXPECT_TRUE(tree(dir()).empty());
  EXPECT_EQ(root_names(), std::vector<std::string>{"prog"});
}

// The program directory path is a directory link to elsewhere. Deployment replaces the link
// itself, and the linked directory keeps its file.
TEST_F(ZipManagerTest, ALinkInThePlaceOfTheProgramDirectoryIsReplacedNotFollowed) {
  fs::create_directory(sandbox_ / "elsewhere");
  std::ofstream(sandbox_ / "elsewhere" / "precious.txt") << "keep";
  fs::create_directory_symlink(sandbox_ / "elsewhere", dir());
  ASSERT_TRUE(deploy_bundle(ZipBuilder().file("a.txt", "a").build()));
  EXPECT_FALSE(fs::is_symlink(dir()));
  EXPECT_EQ(tree(dir()), (std::map<std::string, std::string>{{"a.txt", "a"}}));
  EXPECT_EQ(tree(sandbox_ / "elsewhere"), (std::map<std::string, std::string>{{"precious.txt", "keep"}}));
  EXPECT_EQ(root_names(), std::vector<std::string>{"prog"});
}

// Leftovers named after this id are removed. ".staging-prog-x-..." only starts with this id's
// prefix, belongs to program prog-x, and must stay.
TEST_F(ZipManagerTest, RemovesWhatAKilledDeploymentOfTheProgramLeft) {
  fs::create_directories(programs_ / ".staging-prog-abcdefghij" / "half");
  fs::create_directories(programs_ / ".previous-prog-0123456789");
  fs::create_directories(programs_ / ".staging-prog-x-abcdefghij");  // another program's
  ASSERT_TRUE(deploy_bundle(ZipBuilder().file("a.txt", "a").build()));
  EXPECT_EQ(root_names(), (std::vector<std::string>{".staging-prog-x-abcdefghij", "prog"}));
}

// Each hostile form appears: parent climbs, absolute paths, backslash separators, drive letters, a
// name with an embedded NUL, and links pointing outside. Deployment still succeeds with the safe
// entries.
TEST_F(ZipManagerTest, NothingLandsOutsideTheProgramDirectory) {
  const std::string absolute = (sandbox_ / "absolute.txt").string();
  ZipBuilder zip;
  zip.file("../evil.sh", "x")
      .file(absolute, "x")
      .file("a/../../x", "x")
      .file("..\\..\\backslash.txt", "x")
      .file("C:/drive.txt", "x")
      .file("C:\\drive2.txt", "x")
      .file(std::string("evil\0/../../../nul.txt", 22), "nul")
      .link("link", "../../outside")
      .link("abs-link", "/etc/passwd")
      .file("ok.txt", "ok");
  ASSERT_TRUE(deploy_bundle(zip.build()));

  // Outside the program directory there is nothing but the programs root.
  auto everything = tree(sandbox_.path());
  // Any path under the sandbox other than the programs root and the program directory means an
  // entry escaped.
  for (const auto& [path, content] : everything) {
    EXPECT_TRUE(path == "programs" || path == "programs/prog" || path.starts_with("programs/prog/")) << path;
  }
  auto inside = tree(dir());
  EXPECT_EQ(inside["ok.txt"], "ok");
  // Links are plain files holding their target; no link exists on disk.
  EXPECT_EQ(inside["link"], "../../outside");
  EXPECT_EQ(inside["abs-link"], "/etc/passwd");
  for (const auto& [path, content] : inside) EXPECT_NE(content, "<link>") << path;
  // Backslash names appear in the skip records with '/' separators; for example "C:\\drive2.txt"
  // is logged as "C:/drive2.txt".
  for (const std::string& name : std::vector<std::string>{"../evil.sh", absolute, "a/../../x", "../../backslash.txt", "C:/drive.txt", "C:/drive2.txt"}) {
    EXPECT_EQ(logs_.count_records("INFO: Skipping potentially unsafe or invalid path in zip: '" + name + "' for program prog"), 1u)
        << name;
  }
}

TEST_F(ZipManagerTest, ALinkEntryNeverCarriesALaterEntryOutside) {
  // Written as a plain file, the link cannot be a directory for the next entry: the deployment
  // fails instead of writing through it.
  seed_previous();
  fs::create_directory(sandbox_ / "target");
  // The link entry becomes a regular file, so creating "escape/" as the parent of planted.txt
  // fails. The whole deployment is rolled back, and the target stays empty.
  EXPECT_FALSE(deploy_bundle(ZipBuilder().link("escape", "../../target").file("escape/planted.txt", "x").build()));
  EXPECT_TRUE(fs::is_empty(sandbox_ / "target"));
  EXPECT_EQ(tree(dir()), previous());
  EXPECT_TRUE(logs_.contains("ERROR: Failed to create parent directory '" + dir_text() + "/escape': "));
}

// The first two names lack the UTF-8 flag, so their bytes are decoded as code page 437. The third
// sets kUtf8Flag, so its bytes are taken as UTF-8.
TEST_F(ZipManagerTest, DecodesCodePage437AndUtf8Names) {
  ZipBuilder zip;
  zip.add(ZipBuilder::entry("\x81" "ber.txt", "cp437"))                   // 0x81 is ü in code page 437
      .add(ZipBuilder::entry("\xe1\x9b.txt", "cp437 too"))                // ß and ¢
      .add(ZipBuilder::entry("caf\xc3\xa9.txt", "utf8", kStore, kUtf8Flag));  // é, flagged UTF-8
  // Through a redirect, as bundle stores often answer.
  server_.route("GET", "/moved", [](const RecordedRequest&) {
    return Action::respond(302, "", {{"Location", "/bundle.zip"}});
  });
  // bundle_ is set directly because the fetch starts at /moved, not at /bundle.zip.
  bundle_ = zip.build();
  ASSERT_TRUE(deploy(server_.url("/moved")));
  EXPECT_EQ(tree(dir()), (std::map<std::string, std::string>{
                             {"über.txt", "cp437"}, {"ß¢.txt", "cp437 too"}, {"café.txt", "utf8"}}));
}

TEST_F(ZipManagerTest, FailuresLeaveThePreviousDirectoryAsItWas) {
  server_.route("GET", "/missing.zip", [](const RecordedRequest&) { return Action::respond(404, "gone"); });
  server_.route("GET", "/unchanged.zip", [](const RecordedRequest&) { return Action::respond(304); });
  server_.route("GET", "/cut.zip", [](const RecordedRequest&) {
    // Declares 100000 bytes but sends far fewer, then closes, so reading the body fails.
    return Action::raw("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\nPK\x03\x04 only the beginning");
  });
  const std::string good(200, 'g');
  auto unsupported = ZipBuilder::entry("second.txt", "data");
  // Only the method field changes; the payload stays the stored data.
  unsupported.method_override = 18;  // a method nobody reads
  auto encrypted = ZipBuilder::entry("second.txt", "data", kStore, kEncryptedFlag);
  encrypted.payload_override = std::string(12, '\x55') + "data";
  // Large enough that the checksum is checked after the first block, while the file is written.
  auto bad_crc = ZipBuilder::entry("second.txt", std::string(1000000, 's'), kDeflate);
  // The payload decompresses cleanly but to 't's, while the CRC was computed over 's's. The
  // mismatch surfaces while second.txt is being written, after first.txt was already extracted.
  bad_crc.payload_override = compress(std::string(1000000, 't'), kDeflate);
  std::string truncated = ZipBuilder().file("first.txt", good).file("second.txt", std::string(3000, 'x')).build();
  // Halving the archive drops the central directory and the end record, so opening it fails.
  truncated.resize(truncated.size() / 2);

  struct Case {
    std::string name;
    std::string url;     // "" for the bundle route
    std::string bundle;
    std::string error;   // the start of the error record
  };
  const std::string base = server_.url();
  // A url of "bundle" serves c.bundle through /bundle.zip; any other url, including "", is passed
  // to deploy unchanged. The query string carrying SECRET must not appear in the logged URL.
  const std::vector<Case> cases = {
      {"404", base + "/missing.zip?signature=SECRET", "",
       "ERROR: Failed to download ZIP: " + base + "/missing.zip returned status 404 Not Found"},
      {"304", base + "/unchanged.zip", "", "ERROR: Failed to download ZIP: " + base + "/unchanged.zip returned status 304 Not Modified"},
      {"unreachable", "http://127.0.0.1:1/bundle.zip?signature=SECRET", "",
       "ERROR: Failed to download ZIP from http://127.0.0.1:1/bundle.zip: "},
      {"empty URL", "", "", "ERROR: Failed to download ZIP from : "},
      {"body cut short", base + "/cut.zip", "", "ERROR: Failed to read bytes from HTTP response: "},
      {"not a ZIP", "bundle", "this is not a zip archive at all", "ERROR: Failed to open ZIP archive for program prog: "},
      {"truncated", "bundle", truncated, "ERROR: Failed to open ZIP archive for program prog: "},
      {"unsupported method", "bundle", ZipBuilder().file("first.txt", good).add(unsupported).build(),
       "ERROR: Failed to get file at index 1 from zip for program prog: "},
      {"encrypted", "bundle", ZipBuilder().file("first.txt", good).add(encrypted).build(),
       "ERROR: Failed to get file at index 1 from zip for program prog: "},
      {"bad checksum", "bundle", ZipBuilder().file("first.txt", good).add(bad_crc).build(),
       "ERROR: Failed to copy content to file '" + dir_text() + "/second.txt': "},
      {"file where a directory is needed", "bundle", ZipBuilder().file("first.txt", good).file("first.txt/x", "x").build(),
       "ERROR: Failed to create parent directory '" + dir_text() + "/first.txt': "},
  };
  // Seeded once: every case must leave this same tree, so each case also checks that the previous
  // one restored it.
  seed_previous();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A capture per case, so the counts see only this case's records.
    test::LogCapture logs(log::Level::Info);
    if (c.url == "bundle") {
      EXPECT_FALSE(deploy_bundle(c.bundle));
    } else {
      EXPECT_FALSE(deploy(c.url));
    }
    EXPECT_EQ(tree(dir()), previous());
    EXPECT_EQ(root_names(), std::vector<std::string>{"prog"});
    auto records = logs.records();
    std::size_t errors = 0;
    for (const auto& r : records) {
      if (r.starts_with("ERROR: ")) {
        ++errors;
        EXPECT_TRUE(r.starts_with(c.error)) << r;
      }
    }
    // Exactly one error record per failure: a failure is not reported again by the levels it
    // passes through.
    EXPECT_EQ(errors, 1u) << logs.text();
    EXPECT_FALSE(logs.contains("SECRET"));
    EXPECT_FALSE(logs.contains("File extraction complete"));
  }
}

TEST_F(ZipManagerTest, RefusesProgramIdsThatAreNotOnePlainName) {
  seed_previous();
  // "log_positions" is a plain name, but the programs root keeps every program's log positions
  // under it.
  fs::create_directories(programs_ / "log_positions");
  for (const std::string& id :
       std::vector<std::string>{"..", ".", "", "a/b", "../programs", std::string("p\0x", 3), "log_positions"}) {
    EXPECT_FALSE(deploy(server_.url("/bundle.zip"), id)) << id;
  }
  // Every id is refused before any request reaches the server.
  EXPECT_EQ(server_.request_count(), 0u);
  EXPECT_EQ(tree(programs_), (std::map<std::string, std::string>{{"log_positions", "<dir>"},
                                                                  {"prog", "<dir>"},
                                                                  {"prog/old.txt", "old"},
                                                                  {"prog/sub", "<dir>"},
                                                                  {"prog/sub/keep.txt", "keep"}}));
  // Six paths: programs, log_positions, prog, prog/old.txt, prog/sub and prog/sub/keep.txt.
  // Nothing else was created anywhere in the sandbox.
  EXPECT_EQ(tree(sandbox_.path()).size(), 6u);
}

// A server that answers nothing, or stops sending half-way, fails the download after the stall
// bound instead of holding the deployment for ever; the previous directory stays.
TEST_F(ZipManagerTest, AStalledDownloadFailsAfterTheStallBound) {
  seed_previous();
  // The silent route never answers, so the request itself fails. The halting route sends headers
  // and some bytes, then stops, so the body read fails.
  server_.route("GET", "/silent.zip", [](const RecordedRequest&) { return Action::stall(); });
  server_.route("GET", "/halting.zip", [](const RecordedRequest&) {
    return Action::stream(200, {}, [](test::StreamWriter& w) -> Task<void> {
      co_await w.write("PK\x03\x04 the first bytes");
      co_await w.sleep(std::chrono::hours(1));
    });
  });
  ZipManager zip;
  // 300 ms is printed in the error text as "0.3 s".
  zip.set_stall_bound(std::chrono::milliseconds(300));
  EXPECT_FALSE(test::run(zip.download_and_extract_zip(server_.url("/silent.zip"), "prog")));
  EXPECT_TRUE(logs_.contains("ERROR: Failed to download ZIP from " + server_.url("/silent.zip") +
                             ": nothing received for 0.3 s"))
      << logs_.text();
  EXPECT_FALSE(test::run(zip.download_and_extract_zip(server_.url("/halting.zip"), "prog")));
  EXPECT_TRUE(logs_.contains("ERROR: Failed to read bytes from HTTP response: nothing received for 0.3 s"))
      << logs_.text();
  EXPECT_EQ(tree(programs_)["prog/old.txt"], "old");
}

TEST_F(ZipManagerTest, MissingProgramsRootFailsBeforeDownloading) {
  // Removing the root makes deployment fail before any request, and the root is not created again.
  fs::remove(programs_);
  EXPECT_FALSE(deploy_bundle(ZipBuilder().file("a.txt", "a").build()));
  EXPECT_EQ(server_.request_count(), 0u);
  EXPECT_FALSE(fs::exists(programs_));
}

// Examples from the cases: "a/../b" stays inside and is safe, while "./.." and "a/../../x" climb
// out. A backslash counts as a separator ("..\\x" and "\\x" are unsafe), yet "a\\b.txt" is safe.
// "..a" is an ordinary name. Empty names and names with NUL are unsafe.
TEST(ZipEntryNames, SafetyRule) {
  const std::pair<std::string, bool> cases[] = {
      {"a.txt", true},           {"./a/b.txt", true},   {"a/../b", true},       {"a/b/../../c", true},
      {"dir/", true},            {"a\\b.txt", true},    {"..a", true},          {"a..", true},
      {"../x", false},           {"a/../../x", false},  {"/etc/passwd", false}, {"\\x", false},
      {"C:/x", false},           {"c:x", false},        {"..", false},          {"./..", false},
      {"..\\x", false},          {"", false},           {std::string("a\0b", 3), false},
  };
  for (const auto& [name, safe] : cases) EXPECT_EQ(is_safe_entry_name(name), safe) << name;
}

TEST(ZipManagerHelpers, TrailingSlashAndRecreatedDirectory) {
  // An empty string stays empty, and a trailing backslash already counts as a slash.
  EXPECT_EQ(ZipManager::ensure_trailing_slash(""), "");
  EXPECT_EQ(ZipManager::ensure_trailing_slash("reg.io"), "reg.io/");
  EXPECT_EQ(ZipManager::ensure_trailing_slash("reg.io/"), "reg.io/");
  EXPECT_EQ(ZipManager::ensure_trailing_slash("reg.io\\"), "reg.io\\");

  test::TempDir tmp;
  fs::create_directories(tmp / "d" / "sub");
  std::ofstream(tmp / "d" / "sub" / "f") << "x";
  // recreate_directory empties an existing directory and replaces a regular file with an empty
  // directory. It does not create missing parents.
  ASSERT_TRUE(ZipManager::recreate_directory((tmp / "d").string()));
  EXPECT_TRUE(fs::is_directory(tmp / "d"));
  EXPECT_TRUE(fs::is_empty(tmp / "d"));
  std::ofstream(tmp / "file") << "x";
  ASSERT_TRUE(ZipManager::recreate_directory((tmp / "file").string()));
  EXPECT_TRUE(fs::is_directory(tmp / "file"));
  // Its parent must exist.
  EXPECT_FALSE(ZipManager::recreate_directory((tmp / "no" / "such").string()));
}

}  // namespace
