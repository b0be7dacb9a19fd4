// The configuration file: every document the reader accepts is written in a form that reads back
// to the same content, with or without a new device name, and the rewrite of a real file leaves
// one that loads with that name and everything else as it was.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include "check.hpp"
#include "core/config.hpp"
#include "core/config_file.hpp"
#include "core/utf8.hpp"

using namespace orvelan;
using fuzz::check;
using fuzz::shown;

namespace {
std::string g_file;
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // A directory in memory where there is one: the rewrite flushes every file it writes.
  std::string dir = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm/orvelan-config-fuzz-XXXXXX" : "/tmp/orvelan-config-fuzz-XXXXXX";
  if (::mkdtemp(dir.data()) == nullptr) std::abort();
  g_file = dir + "/default.yml";
  static std::string cleanup_dir = dir;
  std::atexit([] {
    ::unlink(g_file.c_str());
    ::rmdir(cleanup_dir.c_str());
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  auto doc = config_file::parse(in);
  if (!doc) return 0;

  auto text = config_file::serialize(*doc);
  check(text.has_value(), "{} cannot be written: {}", shown(in), text ? "" : text.error());
  auto back = config_file::parse(*text);
  check(back.has_value() && config_file::same_content(*doc, *back), "{} written as {} reads back otherwise", shown(in),
        shown(*text));
  auto twice = config_file::serialize(*back);
  check(twice.has_value() && *twice == *text, "{}: writing {} again gives {}", shown(in), shown(*text),
        twice ? shown(*twice) : twice.error());

  // A name from the input: its last bytes, when they are UTF-8.
  std::string name(in.substr(in.size() > 24 ? in.size() - 24 : 0));
  if (!utf8::validate(name)) return 0;
  config_file::Document named = *doc;
  named.set_text("device_name", name);
  auto named_text = config_file::serialize(named);
  check(named_text.has_value(), "{} with the name {} cannot be written: {}", shown(in), shown(name),
        named_text ? "" : named_text.error());

  // The same through the agent's own load and rewrite of a file.
  { std::ofstream(g_file, std::ios::binary | std::ios::trunc) << in; }
  auto config = AgentConfig::load_from(g_file);
  (void)config.get_http_port();
  (void)config.get_device_name();
  config.set_device_name(name);
  auto reloaded = AgentConfig::load_from(g_file);
  check(reloaded.get_device_name() == name, "{}: the name {} does not read back", shown(in), shown(name));
  std::string written;
  {
    std::ifstream f(g_file, std::ios::binary);
    written.assign(std::istreambuf_iterator<char>(f), {});
  }
  auto on_disk = config_file::parse(written);
  check(on_disk.has_value() && config_file::same_content(named, *on_disk), "{}: the rewritten file differs", shown(in));
  return 0;
}
