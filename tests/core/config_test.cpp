// AgentConfig: getters, defaults, the device-name rewrite, and fatal paths (in child processes).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <thread>

#include "core/config.hpp"
#include "core/config_file.hpp"
#include "core/errors.hpp"
#include "core/log.hpp"
#include "support/test_util.hpp"

using namespace orvelan;

namespace {
// This overwrites dir/default.yml on every call and loads it again. Cases run in a loop therefore
// never see an earlier case's file.
AgentConfig config_with(const test::TempDir& dir, const std::string& yaml) {
  dir.write("default.yml", yaml);
  return AgentConfig::load_from((dir / "default.yml").string());
}

// This is the record that ends a child's output when loading fails on malformed or missing YAML.
const std::string kMalformedRecord = "ERROR: Error: OVL-E10007 - The configuration YAML file is malformed or missing.\n";

// Runs `fn` in a child process; when the tests run as root the child first becomes nobody, so
// that file and directory permissions apply to it.
std::pair<int, std::string> as_unprivileged(const std::function<void()>& fn) {
  return test::in_child([&] {
    // If dropping privileges fails, the child exits with 99, which is distinct from the status 1
    // that a fatal configuration error gives.
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(99);
    fn();
  });
}

mode_t mode_of(const std::filesystem::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  // The mask keeps the permission bits together with the setuid, setgid and sticky bits.
  return st.st_mode & 07777;
}

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Any entry whose name contains ".tmp" counts. This is used to check that a rewrite leaves no
// temporary file behind.
bool holds_temporary_files(const std::filesystem::path& dir) {
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    if (e.path().filename().string().find(".tmp") != std::string::npos) return true;
  }
  return false;
}
}  // namespace

// Every value that is not an integer from 1 to 65535 falls back to 8523: zero, values too large,
// negative numbers, plain text, quoted numbers, floats and lists. A missing key falls back too.
// The bounds 1 and 65535 themselves are kept.
TEST(AgentConfig, HttpPortFallsBackTo8523) {
  test::TempDir dir;
  struct Case {
    std::string value;
    std::uint16_t port;
  } cases[] = {{"0", 8523}, {"70000", 8523}, {"-1", 8523}, {"abc", 8523}, {"65535", 65535},
               {"1", 1},    {"\"8080\"", 8523}, {"1.5", 8523}, {"[1]", 8523}};
  for (const auto& c : cases) {
    EXPECT_EQ(config_with(dir, "http_port: " + c.value + "\n").get_http_port(), c.port) << c.value;
  }
  EXPECT_EQ(config_with(dir, "agent_id: a\n").get_http_port(), 8523);
}

TEST(AgentConfig, ReadsIdentityAndDeviceName) {
  test::TempDir dir;
  auto c = config_with(dir, "agent_id: abc\nagent_secret: s3cret\ndevice_name: Press\n");
  EXPECT_EQ(c.get_agent_id(), "abc");
  EXPECT_EQ(c.get_agent_secret(), "s3cret");
  EXPECT_EQ(c.get_device_name(), "Press");
  // A device name that is not a scalar reads as absent rather than as its text.
  EXPECT_FALSE(config_with(dir, "device_name: [1, 2]\n").get_device_name().has_value());
}

// Rewriting only the device name must leave every other key with its original type. The quoted
// "123" stays text, 9000 stays an integer, and the file's 0600 mode survives the rewrite.
TEST(AgentConfig, SetDeviceNameKeepsEveryOtherKeyWithItsTypeAndTheFileMode) {
  test::TempDir dir;
  auto c = config_with(dir,
                       "# comment\nagent_id: abc\nagent_secret: \"123\"\nhttp_port: 9000\nratio: 1.5\nflag: true\n"
                       "nested:\n  list: [1, two]\n  map: {k: v}\n");
  ::chmod((dir / "default.yml").c_str(), 0600);
  c.set_device_name("Line 4 Press");
  auto again = AgentConfig::load_from((dir / "default.yml").string());
  EXPECT_EQ(again.get_device_name(), "Line 4 Press");
  EXPECT_EQ(again.get_agent_id(), "abc");
  EXPECT_EQ(again.get_agent_secret(), "123");
  EXPECT_EQ(again.get_http_port(), 9000);
  std::string text = dir.read("default.yml");
  EXPECT_NE(text.find("agent_secret: \"123\""), std::string::npos) << text;  // still text
  EXPECT_NE(text.find("http_port: 9000"), std::string::npos) << text;        // still an integer
  EXPECT_NE(text.find("flag: true"), std::string::npos) << text;
  EXPECT_NE(text.find("- two"), std::string::npos) << text;
  struct stat st {};
  ::stat((dir / "default.yml").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A name that looks like a number stays text.
  again.set_device_name("42");
  // An unquoted 42 would read back as an integer, so the writer must quote it.
  EXPECT_NE(dir.read("default.yml").find("device_name: \"42\""), std::string::npos);
}

// The 200000-byte padding makes each write long, so a reader could catch a rewrite that is not
// atomic halfway through. Any short read, or one missing agent_id, counts as bad.
TEST(AgentConfig, AConcurrentReaderNeverSeesAPartialFile) {
  test::TempDir dir;
  std::string big = "agent_id: abc\nagent_secret: s\npadding: \"" + std::string(200000, 'x') + "\"\n";
  auto c = config_with(dir, big);
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0}, reads{0};
  std::thread reader([&] {
    while (!stop) {
      std::string text = dir.read("default.yml");
      if (text.size() < 200000 || text.find("agent_id: abc") == std::string::npos) bad++;
      reads++;
    }
  });
  // Thirty rewrites run while the reader loops.
  for (int i = 0; i < 30; ++i) c.set_device_name("name " + std::to_string(i));
  stop = true;
  reader.join();
  EXPECT_EQ(bad.load(), 0);
  // At least one read must have happened, otherwise a bad count of zero would prove nothing.
  EXPECT_GT(reads.load(), 0);
}


// Each case runs in a child process because a fatal error exits with status 1. The file is removed
// first, so the nullopt case has no file at all. Cases without a "use" fail while loading. For the
// others, loading succeeds and the fatal error comes from the getter of the missing key.
TEST(AgentConfig, MissingFileOrKeysAreFatal) {
  test::TempDir dir;
  struct Case {
    std::optional<std::string> yaml;
    std::function<void(const AgentConfig&)> use;
    std::string record;
  } cases[] = {
      {std::nullopt, {}, "ERROR: Error: OVL-E10007 - The configuration YAML file is malformed or missing.\n"},
      {"agent_id: [unclosed\n", {}, "ERROR: Error: OVL-E10007 - The configuration YAML file is malformed or missing.\n"},
      // An unterminated quote must not swallow the secret that follows as part of the id.
      {"agent_id: \"abc\nagent_secret: s\n", [](const AgentConfig& c) { c.get_agent_secret(); },
       "ERROR: Error: OVL-E10007 - The configuration YAML file is malformed or missing.\n"},
      // A file without content is a mapping without keys: each key is reported as missing.
      {"", [](const AgentConfig& c) { c.get_agent_id(); },
       "ERROR: Error: OVL-E10008 - The configuration YAML file is missing the agent ID key.\n"},
      {"# nothing but a comment\n", [](const AgentConfig& c) { c.get_agent_secret(); },
       "ERROR: Error: OVL-E10009 - The configuration YAML file is missing the Agent secret key.\n"},
      {"agent_id: ~\nagent_secret:\n", [](const AgentConfig& c) { c.get_agent_id(); },
       "ERROR: Error: OVL-E10008 - The configuration YAML file is missing the agent ID key.\n"},
      {"agent_secret: s\n", [](const AgentConfig& c) { c.get_agent_id(); },
       "ERROR: Error: OVL-E10008 - The configuration YAML file is missing the agent ID key.\n"},
      {"agent_id: a\n", [](const AgentConfig& c) { c.get_agent_secret(); },
       "ERROR: Error: OVL-E10009 - The configuration YAML file is missing the Agent secret key.\n"},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(dir / "default.yml");
    if (c.yaml) dir.write("default.yml", *c.yaml);
    auto [status, text] = test::in_child([&] {
      auto cfg = AgentConfig::load_from((dir / "default.yml").string());
      if (c.use) c.use(cfg);
    });
    EXPECT_EQ(status, 1) << c.record;
    EXPECT_TRUE(text.ends_with(c.record)) << text;
    // The marker that precedes the error text confirms that the line went through the normal log
    // formatting.
    EXPECT_NE(text.find(" [Orvelan Agent] ERROR: "), std::string::npos);
  }
}

// fatal_error is called while four threads log 300-character lines without pause. It runs for 5
// rounds because the interleaving differs from run to run. The last record must be the fatal one,
// and no record may be cut off by the exit.
TEST(FatalError, GetsItsRecordOutWhileOtherThreadsLog) {
  for (int round = 0; round < 5; ++round) {
    auto [status, text] = test::in_child([] {
      std::vector<std::thread> noisy;
      for (int i = 0; i < 4; ++i)
        noisy.emplace_back([] {
          for (;;) log::info("quelton", "{}", std::string(300, 'n'));
        });
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      fatal_error("the end");
    });
    EXPECT_EQ(status, 1);
    ASSERT_FALSE(text.empty());
    // On failure only the last 400 characters are printed, which is enough to show how the output
    // ended.
    EXPECT_TRUE(text.ends_with("ERROR: Error: the end\n")) << text.substr(text.size() > 400 ? text.size() - 400 : 0);
    // Every line is whole.
    size_t start = 0;
    while (start < text.size()) {
      size_t end = text.find('\n', start);
      // A final line with no newline would be a record cut off by the exit.
      ASSERT_NE(end, std::string::npos);
      std::string line = text.substr(start, end - start);
      // Each line's tag must start at offset 20, right after a timestamp such as
      // "2024-05-01T12:00:00Z", which is 20 characters long.
      EXPECT_TRUE(line.find(" [Orvelan Agent] INFO: ") == 20 || line.find(" [Orvelan Agent] ERROR: ") == 20) << line;
      start = end + 1;
    }
  }
}

// Each input is checked twice. The parser must refuse it, and loading it in a child must end with
// the malformed record rather than any other error.
TEST(AgentConfig, WhatYamlRejectsIsMalformed) {
  test::TempDir dir;
  struct Case {
    const char* what;
    std::string yaml;
  } cases[] = {
      {"unterminated double quote", "agent_id: \"abc\nagent_secret: s\n"},
      {"unterminated single quote", "agent_id: 'abc\nagent_secret: s\n"},
      {"key indented under a plain value", "agent_id: a\n  agent_secret: s\n"},
      {"dedent to no enclosing level", "nested:\n    a: 1\n  b: 2\n"},
      {"tab as indentation", "nested:\n\ta: 1\n"},
      {"unclosed flow sequence", "list: [1, 2\nagent_id: a\n"},
      {"unclosed flow mapping", "map: {a: 1\nagent_id: a\n"},
      {"unknown escape", "agent_id: \"a\\qb\"\n"},
      {"control character", std::string("agent_id: a\x01") + "\n"},
      {"not UTF-8", "agent_id: \xff\xfe\n"},
      {"key given twice", "agent_id: a\nagent_secret: s\nagent_id: b\n"},
      {"alias to no anchor", "agent_id: *id\n"},
      {"alias inside its own anchor", "list: &l [*l]\n"},
      {"two documents", "agent_id: a\n---\nagent_id: b\n"},
      {"top level a list", "- agent_id: a\n"},
      {"top level a text", "agent_id\n"},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(config_file::parse(c.yaml).has_value()) << c.what;
    dir.write("default.yml", c.yaml);
    auto [status, text] = test::in_child([&] { AgentConfig::load_from((dir / "default.yml").string()).get_agent_id(); });
    EXPECT_EQ(status, 1) << c.what;
    EXPECT_TRUE(text.ends_with(kMalformedRecord)) << c.what << ": " << text;
  }
}

// An empty file, blank lines, a comment, a bare document marker and an explicit null all give the
// defaults and no device name. Setting a name on such a file must then write one that reads back.
TEST(AgentConfig, AFileWithoutContentIsAMappingWithoutKeys) {
  test::TempDir dir;
  for (const char* yaml : {"", "\n\n", "# just a comment\n", "---\n", "--- ~\n", "null\n"}) {
    auto c = config_with(dir, yaml);
    EXPECT_EQ(c.get_http_port(), 8523) << yaml;
    EXPECT_FALSE(c.get_device_name().has_value()) << yaml;
    c.set_device_name("Press");
    auto again = AgentConfig::load_from((dir / "default.yml").string());
    EXPECT_EQ(again.get_device_name(), "Press") << yaml;
  }
}

TEST(AgentConfig, AliasesAndTagsAreReadThrough) {
  test::TempDir dir;
  // The anchors id and p are read through their aliases. The !!str tag keeps 123 as text, and
  // !!int 7 still reads back as the device name "7".
  auto c = config_with(dir, "base: &id abc\nport: &p 8080\nagent_id: *id\nhttp_port: *p\nagent_secret: !!str 123\n"
                            "device_name: !!int 7\n");
  EXPECT_EQ(c.get_agent_id(), "abc");
  EXPECT_EQ(c.get_http_port(), 8080);
  EXPECT_EQ(c.get_agent_secret(), "123");
  EXPECT_EQ(c.get_device_name(), "7");
  // Tagged as text, 8080 is not an integer and falls back to 8523. The hex form 0x1F90 is 4096 +
  // 3840 + 144 = 8080 and is accepted. A number too large for any integer type also falls back.
  EXPECT_EQ(config_with(dir, "http_port: !!str 8080\n").get_http_port(), 8523);
  EXPECT_EQ(config_with(dir, "http_port: 0x1F90\n").get_http_port(), 8080);
  EXPECT_EQ(config_with(dir, "http_port: 99999999999999999999999\n").get_http_port(), 8523);
}

// Every name must come back exactly, and every other key with it, whatever the name holds: the
// written file is read back before it replaces the old one.
TEST(AgentConfig, RewriteReadsBackAsWritten) {
  test::TempDir dir;
  // The original holds quoting styles, block scalars, tags, an anchor with its alias, complex and
  // empty keys, and a long line. All of these must survive the rewrite.
  const std::string original = "# settings\n"
                               "agent_id: abc\n"
                               "agent_secret: \"123\"\n"
                               "http_port: 9000\n"
                               "single: 'it''s'\n"
                               "literal: |\n  line one\n    indented\n  last\n"
                               "folded: >-\n  folded\n  text\n"
                               "empty:\n"
                               "tilde: ~\n"
                               "flags: [true, False, null, 1.5e3, -.inf, .nan, 0o17]\n"
                               "tagged: !!str 123\n"
                               "custom: !thing {a: 1}\n"
                               "anchored: &base {k: v, list: [1, 2]}\n"
                               "alias: *base\n"
                               "\"quoted key\": 1\n"
                               "? [complex, key]\n: value\n"
                               "? ''\n: empty key\n"
                               "long: " + std::string(300, 'x') + "\n";
  // The names imitate YAML syntax, numbers, nulls, document markers, leading and trailing spaces,
  // line breaks, control bytes, bytes outside ASCII, an embedded NUL byte and 500 characters. Each
  // one must round-trip exactly.
  const std::string names[] = {"Line 4 Press", "42", "true", "null", "~", "", " lead", "trail ", "a: b", "# c", "- x",
                               "Line\r4", "ends with CR\r", "\n", "multi\nline\n", "tab\there", "quote\" and 'single'",
                               "back\\slash", "Z\xC3\xBCrich \xE6\x9D\xB1\xE4\xBA\xAC", "\xC2\x85 next line",
                               "\xE2\x80\xA8 line separator", "\xEF\xBB\xBF" "bom", std::string("nul\0byte", 8), "del\x7f",
                               "&a *b !c %d @e `f", "|", ">", "...", "---", "? q", "{x}", "[y]", "0x10", ".inf",
                               std::string(500, 'n')};
  for (const auto& name : names) {
    auto c = config_with(dir, original);
    c.set_device_name(name);
    // The expectation is the original document with only device_name set. Comparing by content
    // rather than by text lets the writer quote the name in any form that reads back.
    auto expected = config_file::parse(original);
    ASSERT_TRUE(expected.has_value());
    expected->set_text("device_name", name);
    auto written = config_file::parse(dir.read("default.yml"));
    ASSERT_TRUE(written.has_value()) << written.error() << "\n" << dir.read("default.yml");
    EXPECT_TRUE(config_file::same_content(*expected, *written)) << dir.read("default.yml");
    EXPECT_EQ(AgentConfig::load_from((dir / "default.yml").string()).get_device_name(), name);
  }
  // Quoting of the other keys is kept.
  std::string text = dir.read("default.yml");
  EXPECT_NE(text.find("single: 'it''s'"), std::string::npos) << text;
  EXPECT_NE(text.find("literal: |"), std::string::npos) << text;
  EXPECT_NE(text.find("alias: *base"), std::string::npos) << text;
}

// The value under device_name carries the anchor that copy refers to. After the rewrite, copy must
// still hold the old mapping rather than lose it or follow the new name.
TEST(AgentConfig, ReplacingAnAnchoredNameKeepsItsAliases) {
  test::TempDir dir;
  auto c = config_with(dir, "device_name: &n {old: name}\nagent_id: abc\ncopy: *n\n");
  c.set_device_name("new");
  auto expected = config_file::parse("device_name: new\nagent_id: abc\ncopy: {old: name}\n");
  auto written = config_file::parse(dir.read("default.yml"));
  ASSERT_TRUE(written.has_value()) << dir.read("default.yml");
  EXPECT_TRUE(config_file::same_content(*expected, *written)) << dir.read("default.yml");
}

TEST(AgentConfig, AWrittenFormThatDoesNotReadBackIsRefused) {
  // A mapping with the same key twice can be written but does not read back.
  config_file::Document doc = *config_file::parse("a: 1\nb: 2\n");
  // The root mapping's children alternate key and value, so index 2 is the key "b". Renaming it to
  // "a" gives two keys named "a", which serializes but fails the read-back check.
  doc.nodes[doc.nodes[doc.root].children[2]].value = "a";
  EXPECT_FALSE(config_file::serialize(doc).has_value());

  // A name that is not UTF-8 cannot be written: the old file stays as it was.
  test::TempDir dir;
  const std::string original = "agent_id: abc\n";
  auto c = config_with(dir, original);
  // The refusal is fatal, so it runs in a child. The file on disk must remain byte for byte the
  // original.
  auto [status, text] = test::in_child([&] { c.set_device_name("bad \xff"); });
  EXPECT_EQ(status, 1);
  EXPECT_TRUE(text.ends_with("ERROR: Error: OVL-E10007 - Could not serialize updated config\n")) << text;
  EXPECT_EQ(dir.read("default.yml"), original);
}

// Installations where the configuration directory is not writable, or the file is a link.
TEST(AgentConfig, RewriteWhereOnlyTheFileIsWritable) {
  // Run as root, the test gives the files to the unprivileged user the child becomes. Otherwise it
  // takes write access to the directory away with chmod.
  const bool root = ::geteuid() == 0;
  const std::string original = "agent_id: abc\nhttp_port: 9000\n";
  // This creates the parent directories, writes the original content and then sets the file's
  // mode.
  auto put = [&](const std::filesystem::path& p, mode_t mode) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << original;
    ::chmod(p.c_str(), mode);
  };
  struct Case {
    const char* what;
    // Lays out dir/conf/default.yml; returns the real file behind it.
    std::function<std::filesystem::path(const std::filesystem::path&)> setup;
    bool succeeds;
  } cases[] = {
      {"symbolic link",
       [&](const std::filesystem::path& d) {
         // The configuration path is a relative link to a file in another directory. The rewrite
         // must change the real file and leave the link in place.
         put(d / "real" / "default.yml", 0640);
         std::filesystem::create_directories(d / "conf");
         std::filesystem::create_symlink("../real/default.yml", d / "conf" / "default.yml");
         if (root) {
           [[maybe_unused]] int r = ::chown((d / "real").c_str(), 65534, 65534);
           r = ::chown((d / "real" / "default.yml").c_str(), 65534, 65534);
         }
         return d / "real" / "default.yml";
       },
       true},
      {"read-only directory",
       [&](const std::filesystem::path& d) {
         // The file stays writable while the directory is not, so the rewrite succeeds even though
         // no new file can be created next to it.
         put(d / "conf" / "default.yml", 0640);
         if (root) {
           [[maybe_unused]] int r = ::chown((d / "conf" / "default.yml").c_str(), 65534, 65534);
         } else {
           ::chmod((d / "conf").c_str(), 0555);
         }
         return d / "conf" / "default.yml";
       },
       true},
      // The temporary file can be made but not renamed over a file of another user.
      {"sticky directory",
       [&](const std::filesystem::path& d) {
         // A mode of 0666 lets the child write the file in place. As root the directory is sticky
         // and open to all; otherwise it is read-only.
         put(d / "conf" / "default.yml", 0666);
         ::chmod((d / "conf").c_str(), root ? 01777 : 0555);
         return d / "conf" / "default.yml";
       },
       true},
      {"nothing writable",
       [&](const std::filesystem::path& d) {
         // Neither the file nor (without root) the directory is writable, so the rewrite must fail
         // and leave the file untouched.
         put(d / "conf" / "default.yml", 0444);
         if (!root) ::chmod((d / "conf").c_str(), 0555);
         return d / "conf" / "default.yml";
       },
       false},
  };
  for (const auto& c : cases) {
    test::TempDir dir;
    const std::filesystem::path file = dir / "conf/default.yml";
    const std::filesystem::path real = c.setup(dir.path());
    // The mode is taken before the rewrite so that it can be compared with the mode afterwards.
    const mode_t mode = mode_of(real);
    auto [status, text] = as_unprivileged([&] { AgentConfig::load_from(file.string()).set_device_name("Line 4 Press"); });
    ::chmod((dir / "conf").c_str(), 0755);  // so that the directory can be removed
    if (!c.succeeds) {
      EXPECT_EQ(status, 1) << c.what;
      // The failure is fatal, with its own record, distinct from the serialization error.
      EXPECT_TRUE(text.ends_with("ERROR: Error: OVL-E10007 - Failed to write updated config to file\n")) << text;
      EXPECT_EQ(read_file(real), original) << c.what;
      continue;
    }
    ASSERT_EQ(status, 0) << c.what << ": " << text;
    auto again = AgentConfig::load_from(file.string());
    EXPECT_EQ(again.get_device_name(), "Line 4 Press") << c.what;
    EXPECT_EQ(again.get_http_port(), 9000) << c.what;
    // The real file keeps its mode, and neither directory is left holding a temporary file.
    EXPECT_EQ(mode_of(real), mode) << c.what;
    EXPECT_FALSE(holds_temporary_files(real.parent_path())) << c.what;
    EXPECT_FALSE(holds_temporary_files(file.parent_path())) << c.what;
    // The configuration path stays a link exactly in the case where it started as one, that is,
    // where it differs from the real file.
    EXPECT_EQ(std::filesystem::is_symlink(file), file != real) << c.what;
  }
}
