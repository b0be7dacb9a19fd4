// The configuration file over libyaml's event interface: its scanner and parser reject whatever
// YAML rejects; the tree, alias resolution and the read-back check are ours and never recurse, so
// neither depth nor aliases of aliases can exhaust the stack or memory.
#include "core/config_file.hpp"
#include "core/file_util.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <yaml.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <cstring>
#include <filesystem>
#include <fmt/format.h>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace orvelan::config_file {
namespace {

// A tag with this prefix and one of five names (str, null, bool, int, float) maps to that type in
// scalar_type; any other tag, core-prefixed or not, is Other.
constexpr std::string_view kCoreTagPrefix = "tag:yaml.org,2002:";

// Base 16 accepts either letter case; any base but 16 and 8 is treated as decimal.
bool is_digit(char c, int base) {
  if (base == 16) return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  if (base == 8) return c >= '0' && c <= '7';
  return c >= '0' && c <= '9';
}
// Empty text is never all digits, so "0x" alone or a lone "+" is not an integer.
bool all_digits(std::string_view s, int base) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!is_digit(c, base)) return false;
  }
  return true;
}
std::string_view without_sign(std::string_view s) {
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) s.remove_prefix(1);
  return s;
}

// The hex and octal prefixes are lower case only and take no sign. "0o17" and "0x1F" are Int;
// "-0x1F" loses its sign, fails the decimal check on "0x1F" and is not.
bool is_int_text(std::string_view s) {
  if (s.starts_with("0o")) return all_digits(s.substr(2), 8);
  if (s.starts_with("0x")) return all_digits(s.substr(2), 16);
  return all_digits(without_sign(s), 10);
}

// [-+]? ( \. [0-9]+ | [0-9]+ ( \. [0-9]* )? ) ( [eE] [-+]? [0-9]+ )?, and the infinities and NaN.
bool is_float_text(std::string_view s) {
  // The infinities are matched after the sign is dropped, NaN before: "-.inf" is a float, "-.nan"
  // is not.
  std::string_view u = without_sign(s);
  if (u == ".inf" || u == ".Inf" || u == ".INF") return true;
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return true;
  std::size_t i = 0, int_digits = 0, frac_digits = 0;
  while (i < u.size() && is_digit(u[i], 10)) ++i, ++int_digits;
  bool dot = i < u.size() && u[i] == '.';
  if (dot) {
    ++i;
    while (i < u.size() && is_digit(u[i], 10)) ++i, ++frac_digits;
  }
  // At least one digit is needed before or after the dot: "." fails, while "5." and ".5" pass.
  if (int_digits == 0 && (!dot || frac_digits == 0)) return false;
  // An exponent needs digits: "1.5E-3" passes, "1e" and "1e+" fail because all_digits rejects
  // empty text.
  if (i < u.size() && (u[i] == 'e' || u[i] == 'E')) {
    std::string_view exp = without_sign(u.substr(i + 1));
    return all_digits(exp, 10);
  }
  return i == u.size();
}

// Null and bool words are tested before the numbers; text matching none of the forms is Str, so
// "yes" and "on" stay text.
ScalarType plain_type(std::string_view s) {
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return ScalarType::Null;
  if (s == "true" || s == "True" || s == "TRUE" || s == "false" || s == "False" || s == "FALSE") return ScalarType::Bool;
  if (is_int_text(s)) return ScalarType::Int;
  if (is_float_text(s)) return ScalarType::Float;
  return ScalarType::Str;
}

// Str and Other both fall through to the str tag.
const char* core_tag(ScalarType t) {
  switch (t) {
    case ScalarType::Null: return "tag:yaml.org,2002:null";
    case ScalarType::Bool: return "tag:yaml.org,2002:bool";
    case ScalarType::Int: return "tag:yaml.org,2002:int";
    case ScalarType::Float: return "tag:yaml.org,2002:float";
    case ScalarType::Str:
    case ScalarType::Other: break;
  }
  return "tag:yaml.org,2002:str";
}

// A collection's tag as it matters for content: the core schema's own collection tags are what
// an untagged collection has anyway.
std::string_view collection_tag(const Node& n) {
  // With this, "!!map {a: 1}" and "{a: 1}" compare as the same content.
  if (n.tag == "tag:yaml.org,2002:map" || n.tag == "tag:yaml.org,2002:seq") return {};
  return n.tag;
}

// Nulls match whatever their text ("~" equals "null"); other types compare their exact text, so
// Int "0x10" differs from Int "16", and Other scalars also need the same tag.
bool same_scalar(const Node& a, const Node& b) {
  ScalarType ta = scalar_type(a), tb = scalar_type(b);
  if (ta != tb) return false;
  if (ta == ScalarType::Null) return true;
  if (ta == ScalarType::Other && a.tag != b.tag) return false;
  return a.value == b.value;
}

// libyaml's marks count from zero; one is added so the line and column shown start at 1.
std::string parser_error(const yaml_parser_t& p) {
  return fmt::format("{} at line {}, column {}", p.problem ? p.problem : "malformed YAML", p.problem_mark.line + 1,
                     p.problem_mark.column + 1);
}

// Any style libyaml reports beyond the four quoted and block ones is read as Plain.
ScalarStyle style_of(yaml_scalar_style_t s) {
  switch (s) {
    case YAML_SINGLE_QUOTED_SCALAR_STYLE: return ScalarStyle::SingleQuoted;
    case YAML_DOUBLE_QUOTED_SCALAR_STYLE: return ScalarStyle::DoubleQuoted;
    case YAML_LITERAL_SCALAR_STYLE: return ScalarStyle::Literal;
    case YAML_FOLDED_SCALAR_STYLE: return ScalarStyle::Folded;
    default: return ScalarStyle::Plain;
  }
}
// The return after the switch covers a value outside the enumerators.
yaml_scalar_style_t yaml_style(ScalarStyle s) {
  switch (s) {
    case ScalarStyle::Plain: return YAML_PLAIN_SCALAR_STYLE;
    case ScalarStyle::SingleQuoted: return YAML_SINGLE_QUOTED_SCALAR_STYLE;
    case ScalarStyle::DoubleQuoted: return YAML_DOUBLE_QUOTED_SCALAR_STYLE;
    case ScalarStyle::Literal: return YAML_LITERAL_SCALAR_STYLE;
    case ScalarStyle::Folded: return YAML_FOLDED_SCALAR_STYLE;
  }
  return YAML_DOUBLE_QUOTED_SCALAR_STYLE;
}

// A missing tag or anchor from libyaml becomes empty text, and y_text turns empty text back into a
// null pointer, so "none" survives the round trip.
std::string c_text(const yaml_char_t* s) { return s ? std::string(reinterpret_cast<const char*>(s)) : std::string(); }
const yaml_char_t* y_text(const std::string& s) {
  return s.empty() ? nullptr : reinterpret_cast<const yaml_char_t*>(s.c_str());
}

// Owns one libyaml parser; ok_ records whether initialization succeeded so the destructor deletes
// only a parser that was set up. The input is given by pointer, so the text must outlive the
// Parser.
class Parser {
 public:
  explicit Parser(std::string_view text) {
    ok_ = yaml_parser_initialize(&p_) != 0;
    if (ok_) yaml_parser_set_input_string(&p_, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  }
  ~Parser() {
    if (ok_) yaml_parser_delete(&p_);
  }
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;
  bool ok() const { return ok_; }
  yaml_parser_t& get() { return p_; }

 private:
  yaml_parser_t p_{};
  bool ok_ = false;
};

// Each event is deleted when the loop iteration that parsed it ends, early error returns included.
struct Event {
  yaml_event_t e{};
  ~Event() { yaml_event_delete(&e); }
};

// Keys that are the same scalar (same type and text) may appear only once in a mapping.
std::expected<void, std::string> check_unique_keys(const Document& doc, const Node& map) {
  // The identity is the pair (type, text): two null keys collide whatever their spelling, plain 1
  // and quoted "1" do not, and Other keys add their tag. Aliased keys are resolved first, so an
  // alias repeating a key is a duplicate; non-scalar keys are not checked.
  std::set<std::pair<ScalarType, std::string>> seen;
  for (std::size_t i = 0; i < map.children.size(); i += 2) {
    const Node& k = doc.resolve(map.children[i]);
    if (k.kind != NodeKind::Scalar) continue;
    ScalarType t = scalar_type(k);
    std::string id = t == ScalarType::Null ? std::string() : t == ScalarType::Other ? k.tag + '\n' + k.value : k.value;
    if (!seen.emplace(t, std::move(id)).second) return std::unexpected(fmt::format("duplicate key \"{}\"", k.value));
  }
  return {};
}

// libyaml's write handler: the data pointer is the Emitter's output string, and returning 1
// reports success.
int append_output(void* data, unsigned char* buffer, std::size_t size) {
  static_cast<std::string*>(data)->append(reinterpret_cast<const char*>(buffer), size);
  return 1;
}

// Owns one libyaml emitter whose output accumulates in out_; as with Parser, ok_ guards the
// destructor.
class Emitter {
 public:
  Emitter() {
    ok_ = yaml_emitter_initialize(&e_) != 0;
    if (!ok_) return;
    yaml_emitter_set_output(&e_, append_output, &out_);
    yaml_emitter_set_encoding(&e_, YAML_UTF8_ENCODING);
    yaml_emitter_set_unicode(&e_, 1);
    yaml_emitter_set_indent(&e_, 2);
    // -1 sets no line width limit.
    yaml_emitter_set_width(&e_, -1);  // long values stay on one line
    yaml_emitter_set_break(&e_, YAML_LN_BREAK);
  }
  ~Emitter() {
    if (ok_) yaml_emitter_delete(&e_);
  }
  Emitter(const Emitter&) = delete;
  Emitter& operator=(const Emitter&) = delete;

  // `made` is the result of the event's initializer; the emitter owns the event from here.
  std::expected<void, std::string> put(int made, yaml_event_t& ev) {
    if (!ok_) return std::unexpected("cannot set up the YAML writer");
    if (!made) return std::unexpected("a value cannot be written as YAML");
    if (!yaml_emitter_emit(&e_, &ev)) return std::unexpected(e_.problem ? e_.problem : "YAML writer error");
    return {};
  }
  std::string& text() { return out_; }

 private:
  yaml_emitter_t e_{};
  bool ok_ = false;
  std::string out_;
};

// `as_key`: the scalar is a mapping key. `quote_text`: the fallback form, every text double-quoted
// and every other scalar with its tag written out.
std::expected<void, std::string> emit_scalar(Emitter& em, const Node& n, bool as_key, bool quote_text) {
  // Three cases decide style and tags: a tagged scalar, an untagged plain scalar that is not text,
  // and every other scalar.
  const ScalarType t = scalar_type(n);
  std::string_view value = n.value;
  const char* tag = nullptr;
  int plain_implicit = 0, quoted_implicit = 0;
  yaml_scalar_style_t style = yaml_style(n.style);
  if (!n.tag.empty()) {
    tag = n.tag.c_str();
    // In the fallback a tagged text or Other scalar is double-quoted; its tag is always written
    // out.
    if (quote_text && (t == ScalarType::Str || t == ScalarType::Other)) style = YAML_DOUBLE_QUOTED_SCALAR_STYLE;
  } else if (n.style == ScalarStyle::Plain && t != ScalarType::Str) {
    // Its type comes from its text, so it must stay plain. An empty key cannot be written plain:
    // "~" is the same null.
    if (as_key && value.empty()) value = "~";
    // The fallback writes the core tag explicitly, so for example plain 8080 keeps type Int
    // without relying on how its plain text reads.
    if (quote_text) {
      tag = core_tag(t);
    } else {
      plain_implicit = 1;
    }
  } else {
    // Text may drop its tag: plain_implicit only when written plain, quoted_implicit always. The
    // fallback double-quotes it and clears plain_implicit, so text such as 8080 reads back as
    // text.
    plain_implicit = n.style == ScalarStyle::Plain ? 1 : 0;
    quoted_implicit = 1;
    if (quote_text) {
      style = YAML_DOUBLE_QUOTED_SCALAR_STYLE;
      plain_implicit = 0;
    }
  }
  // libyaml takes the length as an int.
  if (value.size() > static_cast<std::size_t>(INT_MAX)) return std::unexpected("a value is too long");
  yaml_event_t ev;
  int made = yaml_scalar_event_initialize(&ev, y_text(n.anchor), reinterpret_cast<const yaml_char_t*>(tag),
                                          reinterpret_cast<const yaml_char_t*>(value.data()),
                                          static_cast<int>(value.size()), plain_implicit, quoted_implicit, style);
  return em.put(made, ev);
}

// Writes the document; `quote_text` double-quotes every text scalar.
std::expected<std::string, std::string> emit(const Document& doc, bool quote_text) {
  // Events go out in stream, document, tree, document end, stream end order; the implicit flags on
  // the document events need no "---" or "..." markers.
  Emitter em;
  yaml_event_t ev;
  if (auto r = em.put(yaml_stream_start_event_initialize(&ev, YAML_UTF8_ENCODING), ev); !r) return std::unexpected(r.error());
  if (auto r = em.put(yaml_document_start_event_initialize(&ev, nullptr, nullptr, nullptr, 1), ev); !r) {
    return std::unexpected(r.error());
  }

  // An alias is written as an alias when its anchor, at that point of the output, names the node
  // it stands for; otherwise (its node was replaced, or the name was taken again) the node itself
  // is written there, anchor included.
  std::unordered_map<std::string, std::size_t> bound;
  // An explicit stack replaces recursion: each frame holds a collection's node index and the
  // position of its next child to write.
  struct Frame {
    std::size_t node;
    std::size_t next;
  };
  std::vector<Frame> open;
  auto start = [&](std::size_t index, bool as_key) -> std::expected<void, std::string> {
    const Node* n = &doc.nodes[index];
    // An alias whose anchor is still bound to its target is written as an alias; otherwise its
    // target node is written in its place.
    if (n->kind == NodeKind::Alias) {
      auto it = bound.find(n->value);
      if (it != bound.end() && it->second == n->target) {
        return em.put(yaml_alias_event_initialize(&ev, y_text(n->value)), ev);
      }
      index = n->target;
      n = &doc.nodes[index];
    }
    switch (n->kind) {
      case NodeKind::Scalar: {
        auto r = emit_scalar(em, *n, as_key, quote_text);
        // A scalar's anchor is bound only once it has been written.
        if (r && !n->anchor.empty()) bound[n->anchor] = index;
        return r;
      }
      case NodeKind::Sequence:
        open.push_back({index, 0});
        return em.put(yaml_sequence_start_event_initialize(&ev, y_text(n->anchor), y_text(n->tag), n->tag.empty(),
                                                           YAML_BLOCK_SEQUENCE_STYLE),
                      ev);
      case NodeKind::Mapping:
        open.push_back({index, 0});
        return em.put(yaml_mapping_start_event_initialize(&ev, y_text(n->anchor), y_text(n->tag), n->tag.empty(),
                                                          YAML_BLOCK_MAPPING_STYLE),
                      ev);
      case NodeKind::Alias: break;
    }
    // Reached only when an alias's target is itself an alias.
    return std::unexpected("an alias stands for another alias");
  };

  if (auto r = start(doc.root, false); !r) return std::unexpected(r.error());
  while (!open.empty()) {
    const std::size_t index = open.back().node;
    const Node& n = doc.nodes[index];
    if (open.back().next < n.children.size()) {
      // Mapping children alternate key, value, so even positions are keys.
      const bool as_key = n.kind == NodeKind::Mapping && open.back().next % 2 == 0;
      const std::size_t child = n.children[open.back().next++];
      if (auto r = start(child, as_key); !r) return std::unexpected(r.error());
      continue;
    }
    open.pop_back();
    int made = n.kind == NodeKind::Sequence ? yaml_sequence_end_event_initialize(&ev) : yaml_mapping_end_event_initialize(&ev);
    if (auto r = em.put(made, ev); !r) return std::unexpected(r.error());
    // A collection's anchor is bound after its end event, as parse records it, so an alias inside
    // it is never written as a reference to it.
    if (!n.anchor.empty()) bound[n.anchor] = index;
  }

  if (auto r = em.put(yaml_document_end_event_initialize(&ev, 1), ev); !r) return std::unexpected(r.error());
  if (auto r = em.put(yaml_stream_end_event_initialize(&ev), ev); !r) return std::unexpected(r.error());
  return std::move(em.text());
}

// ---- files ----

std::string sys_error(std::string_view what) { return fmt::format("{}: {}", what, std::strerror(errno)); }

// Loops over short writes and retries on EINTR; the explicit offset makes the descriptor's file
// position irrelevant.
bool write_all_at(int fd, std::string_view s, off_t offset) {
  while (!s.empty()) {
    ssize_t n = ::pwrite(fd, s.data(), s.size(), offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    s.remove_prefix(static_cast<std::size_t>(n));
    offset += n;
  }
  return true;
}

// Reads from offset 0 with pread, so a descriptor just written can be read back without seeking.
std::expected<std::string, std::string> read_fd(int fd) {
  std::string out;
  char buf[8192];
  off_t offset = 0;
  for (;;) {
    ssize_t n = ::pread(fd, buf, sizeof buf, offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(sys_error("read back"));
    }
    if (n == 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
    offset += n;
  }
}

std::expected<std::string, std::string> read_path(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(sys_error("open for reading"));
  auto r = read_fd(fd);
  ::close(fd);
  return r;
}

// try_in_place tells replace_content whether writing straight into the target is worth attempting
// after this failure.
struct WriteFailure {
  std::string error;
  bool try_in_place = false;
};

// Creates a hidden temporary beside the target, sets its mode and owner, writes, syncs, reads back
// and compares, then renames it over the target. Only a failure to create the temporary, or one of
// the listed rename errors, asks for the in-place attempt; every other failure removes the
// temporary.
std::expected<void, WriteFailure> write_beside(const std::string& target, std::string_view content, mode_t mode,
                                               const struct stat* old) {
  const std::filesystem::path p(target);
  // Formatted, not concatenated: "." + name trips GCC 12's -Wstringop-overflow at -O2 and above
  // (a false positive).
  std::string tmp = (p.parent_path() / fmt::format(".{}.tmp-XXXXXX", p.filename().string())).string();
  // mkostemp fills in the XXXXXX inside tmp's own buffer, so the later unlink and rename use the
  // real name.
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return std::unexpected(WriteFailure{sys_error("create temporary file"), true});
  auto fail = [&](std::string_view what, std::string err = {}) {
    if (err.empty()) err = sys_error(what);
    ::close(fd);
    ::unlink(tmp.c_str());
    return std::unexpected(WriteFailure{std::move(err), false});
  };
  // The mode is set before any content is written.
  if (::fchmod(fd, mode) != 0) return fail("set mode");
  // The replacement belongs to whoever owned the file (possible only with the right to do so).
  if (old != nullptr && (old->st_uid != ::geteuid() || old->st_gid != ::getegid())) {
    // The result is ignored: without the right to change owner the replacement stays owned by the
    // agent.
    [[maybe_unused]] int ignored = ::fchown(fd, old->st_uid, old->st_gid);
  }
  if (!write_all_at(fd, content, 0)) return fail("write");
  if (::fsync(fd) != 0) return fail("flush");
  // The read-back uses the same descriptor, from offset 0.
  auto back = read_fd(fd);
  if (!back) return fail("read back");
  if (*back != content) return fail("read back", "read back: the temporary file does not hold what was written");
  if (::close(fd) != 0) {
    std::string err = sys_error("close");
    ::unlink(tmp.c_str());
    return std::unexpected(WriteFailure{std::move(err), false});
  }
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    const int e = errno;
    std::string err = sys_error("rename");
    ::unlink(tmp.c_str());
    // A file mounted on its own (EBUSY, EXDEV) or protected by a sticky directory (EPERM, EACCES)
    // can still be written where it is.
    const bool in_place = e == EBUSY || e == EXDEV || e == EPERM || e == EACCES || e == EROFS;
    return std::unexpected(WriteFailure{std::move(err), in_place});
  }
  files::sync_parent_dir(target);
  return {};
}

// Rewrites the existing file's own inode, so mode and owner are untouched. The old content is read
// first so that a failed write or mismatched read-back can be followed by writing it back.
std::expected<void, std::string> write_in_place(const std::string& target, std::string_view content) {
  auto old = read_path(target);
  if (!old) return std::unexpected(old.error());
  int fd = ::open(target.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(sys_error("open for writing in place"));
  auto put = [&](std::string_view bytes) {
    // The truncate follows the write, so shorter new content leaves no tail of the old.
    return write_all_at(fd, bytes, 0) && ::ftruncate(fd, static_cast<off_t>(bytes.size())) == 0 && ::fsync(fd) == 0;
  };
  std::string err;
  if (!put(content)) {
    err = sys_error("write in place");
  } else if (auto back = read_path(target); !back || *back != content) {
    err = back ? "read back: the file does not hold what was written" : back.error();
  }
  if (!err.empty()) put(*old);  // best effort: the old content back
  ::close(fd);
  if (!err.empty()) return std::unexpected(err);
  return {};
}

}  // namespace

// The tag "!" gives Str; a core tag gives its type; any other tag gives Other. Untagged quoted or
// block scalars are Str, and only untagged plain scalars are typed by their text.
ScalarType scalar_type(const Node& n) {
  if (!n.tag.empty()) {
    if (n.tag == "!") return ScalarType::Str;  // the non-specific tag of a quoted-like scalar
    if (std::string_view(n.tag).starts_with(kCoreTagPrefix)) {
      std::string_view name = std::string_view(n.tag).substr(kCoreTagPrefix.size());
      if (name == "str") return ScalarType::Str;
      if (name == "null") return ScalarType::Null;
      if (name == "bool") return ScalarType::Bool;
      if (name == "int") return ScalarType::Int;
      if (name == "float") return ScalarType::Float;
    }
    return ScalarType::Other;
  }
  if (n.style != ScalarStyle::Plain) return ScalarType::Str;
  return plain_type(n.value);
}

// The scalar's type is not checked here. "0o17" gives 15; "+0x10" fails because a sign and a
// prefix cannot both be present; "-9223372036854775808" has magnitude 2^63, which is kMax + 1, and
// gives INT64_MIN.
std::expected<std::int64_t, std::string> read_int(const Node& n) {
  std::string_view s = n.value;
  int base = 10;
  bool negative = false;
  if (s.starts_with("0o")) {
    base = 8;
    s.remove_prefix(2);
  } else if (s.starts_with("0x")) {
    base = 16;
    s.remove_prefix(2);
  } else if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (!all_digits(s, base)) return std::unexpected("not an integer");
  std::uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), magnitude, base);
  // from_chars reports values over the unsigned 64-bit range as an error, caught here.
  if (ec != std::errc() || end != s.data() + s.size()) return std::unexpected("integer out of range");
  constexpr std::uint64_t kMax = static_cast<std::uint64_t>(INT64_MAX);
  if (!negative && magnitude > kMax) return std::unexpected("integer out of range");
  if (negative && magnitude > kMax + 1) return std::unexpected("integer out of range");
  // Negating 2^63 as a signed value would overflow, hence the separate case.
  if (negative) return magnitude == kMax + 1 ? INT64_MIN : -static_cast<std::int64_t>(magnitude);
  return static_cast<std::int64_t>(magnitude);
}

// One step is enough: anchors are recorded only for scalars and collections, so an alias never
// targets another alias.
const Node& Document::resolve(std::size_t index) const {
  const Node& n = nodes[index];
  return n.kind == NodeKind::Alias ? nodes[n.target] : n;
}

// Searches only the root mapping and matches only text keys, so a plain key 1: is not found by
// find("1"). Returns the resolved value node.
const Node* Document::find(std::string_view key) const {
  const Node& map = nodes[root];
  for (std::size_t i = 0; i + 1 < map.children.size(); i += 2) {
    const Node& k = resolve(map.children[i]);
    if (k.kind == NodeKind::Scalar && k.value == key && scalar_type(k) == ScalarType::Str) return &resolve(map.children[i + 1]);
  }
  return nullptr;
}

// The new value is always a double-quoted node, so a value such as "8080" stays text. An existing
// pair gets the new index; the old value node stays in nodes, and an alias still pointing to it
// makes emit write that node itself.
void Document::set_text(std::string_view key, std::string_view value) {
  nodes.push_back(Node{NodeKind::Scalar, ScalarStyle::DoubleQuoted, {}, {}, std::string(value), {}, kNoNode});
  const std::size_t value_index = nodes.size() - 1;
  // The reference is taken after the push_back above, which may have reallocated nodes.
  Node& map = nodes[root];
  for (std::size_t i = 0; i + 1 < map.children.size(); i += 2) {
    const Node& k = resolve(map.children[i]);
    if (k.kind == NodeKind::Scalar && k.value == key && scalar_type(k) == ScalarType::Str) {
      map.children[i + 1] = value_index;
      return;
    }
  }
  Node k{NodeKind::Scalar, ScalarStyle::Plain, {}, {}, std::string(key), {}, kNoNode};
  // A new key is plain unless its text would read as another type: a key "true" is double-quoted.
  if (plain_type(key) != ScalarType::Str) k.style = ScalarStyle::DoubleQuoted;
  nodes.push_back(std::move(k));
  // nodes[root] is indexed again because the push_back above may have invalidated any earlier
  // reference.
  nodes[root].children.push_back(nodes.size() - 1);
  nodes[root].children.push_back(value_index);
}

// Builds a flat vector of nodes from libyaml's events. open holds the indices of collections not
// yet ended; add attaches each new node to the innermost one, or records it as the top node.
std::expected<Document, std::string> parse(std::string_view text) {
  Parser parser(text);
  if (!parser.ok()) return std::unexpected("cannot set up the YAML reader");
  Document doc;
  std::vector<std::size_t> open;
  // An anchor names its node once the node is complete, so an alias can never stand for a node
  // that contains it.
  std::unordered_map<std::string, std::size_t> anchors;
  std::size_t top = kNoNode;
  int documents = 0;

  auto add = [&](Node n) {
    doc.nodes.push_back(std::move(n));
    const std::size_t index = doc.nodes.size() - 1;
    if (open.empty()) {
      top = index;
    } else {
      doc.nodes[open.back()].children.push_back(index);
    }
    return index;
  };

  for (bool done = false; !done;) {
    Event ev;
    if (!yaml_parser_parse(&parser.get(), &ev.e)) return std::unexpected(parser_error(parser.get()));
    switch (ev.e.type) {
      case YAML_STREAM_END_EVENT:
        done = true;
        break;
      case YAML_DOCUMENT_START_EVENT:
        // A stream without any document leaves top at kNoNode and yields an empty mapping.
        if (++documents > 1) return std::unexpected("more than one document");
        break;
      case YAML_ALIAS_EVENT: {
        std::string name = c_text(ev.e.data.alias.anchor);
        auto it = anchors.find(name);
        if (it == anchors.end()) return std::unexpected(fmt::format("alias to an unknown anchor \"{}\"", name));
        // An alias node keeps its anchor name in value and its node's index in target.
        add(Node{NodeKind::Alias, ScalarStyle::Plain, {}, {}, std::move(name), {}, it->second});
        break;
      }
      case YAML_SCALAR_EVENT: {
        const auto& s = ev.e.data.scalar;
        std::size_t index = add(Node{NodeKind::Scalar, style_of(s.style), c_text(s.tag), c_text(s.anchor),
                                     std::string(reinterpret_cast<const char*>(s.value), s.length), {}, kNoNode});
        // An anchor name that appears again rebinds only the aliases that follow.
        if (!doc.nodes[index].anchor.empty()) anchors[doc.nodes[index].anchor] = index;
        break;
      }
      case YAML_SEQUENCE_START_EVENT: {
        const auto& s = ev.e.data.sequence_start;
        std::size_t index = add(Node{NodeKind::Sequence, ScalarStyle::Plain, c_text(s.tag), c_text(s.anchor), {}, {}, kNoNode});
        open.push_back(index);
        break;
      }
      case YAML_MAPPING_START_EVENT: {
        const auto& s = ev.e.data.mapping_start;
        std::size_t index = add(Node{NodeKind::Mapping, ScalarStyle::Plain, c_text(s.tag), c_text(s.anchor), {}, {}, kNoNode});
        open.push_back(index);
        break;
      }
      case YAML_SEQUENCE_END_EVENT:
      case YAML_MAPPING_END_EVENT: {
        const std::size_t index = open.back();
        open.pop_back();
        if (doc.nodes[index].kind == NodeKind::Mapping) {
          // Keys are checked when the mapping ends, so all of them are present.
          if (auto ok = check_unique_keys(doc, doc.nodes[index]); !ok) return std::unexpected(ok.error());
        }
        if (!doc.nodes[index].anchor.empty()) anchors[doc.nodes[index].anchor] = index;
        break;
      }
      default:
        break;
    }
  }

  // An empty stream or a null top (comments only, or "~") becomes a fresh empty mapping; a
  // sequence or a non-null scalar at the top is rejected.
  if (top != kNoNode && doc.resolve(top).kind == NodeKind::Mapping) {
    doc.root = top;
  } else if (top == kNoNode || (doc.nodes[top].kind == NodeKind::Scalar && scalar_type(doc.nodes[top]) == ScalarType::Null)) {
    doc.nodes.push_back(Node{NodeKind::Mapping, ScalarStyle::Plain, {}, {}, {}, {}, kNoNode});
    doc.root = doc.nodes.size() - 1;
  } else {
    return std::unexpected("the top level is not a mapping");
  }
  return doc;
}

// Compares with an explicit stack, resolving aliases, so an alias and a copy of its node are
// equal. Children are compared in order, so key order matters; seen keeps each pair of nodes from
// being compared twice, which bounds the work for heavily aliased documents.
bool same_content(const Document& a, const Document& b) {
  // Pairs already compared (or being compared): shared nodes are compared once.
  std::unordered_set<std::uint64_t> seen;
  std::vector<std::pair<std::size_t, std::size_t>> todo{{a.root, b.root}};
  while (!todo.empty()) {
    auto [ia, ib] = todo.back();
    todo.pop_back();
    const Node& na = a.resolve(ia);
    const Node& nb = b.resolve(ib);
    const std::uint64_t key = (static_cast<std::uint64_t>(&na - a.nodes.data()) << 32) ^
                              static_cast<std::uint64_t>(&nb - b.nodes.data());
    if (!seen.insert(key).second) continue;
    if (na.kind != nb.kind) return false;
    if (na.kind == NodeKind::Scalar) {
      if (!same_scalar(na, nb)) return false;
      continue;
    }
    if (collection_tag(na) != collection_tag(nb) || na.children.size() != nb.children.size()) return false;
    for (std::size_t i = 0; i < na.children.size(); ++i) todo.emplace_back(na.children[i], nb.children[i]);
  }
  return true;
}

// The first pass keeps every style; when the text cannot be emitted, does not parse, or reads back
// different, the double-quoting pass follows. The last error is returned.
std::expected<std::string, std::string> serialize(const Document& doc) {
  std::string last_error;
  for (bool quote_text : {false, true}) {
    auto text = emit(doc, quote_text);
    if (!text) {
      last_error = text.error();
      continue;
    }
    auto back = parse(*text);
    if (back && same_content(doc, *back)) return text;
    last_error = back ? "the written document does not read back the same" : "the written document does not parse: " + back.error();
  }
  return std::unexpected(last_error);
}

// canonical follows symbolic links, so the link's target is replaced, not the link. An existing
// file keeps its permission bits and owner; only a new file gets new_mode.
std::expected<void, std::string> replace_content(const std::string& path, std::string_view content, mode_t new_mode) {
  std::error_code ec;
  std::string target = std::filesystem::canonical(path, ec).string();
  if (ec) target = path;  // not there (any more): created where it was named
  struct stat st {};
  const bool existed = ::stat(target.c_str(), &st) == 0;
  const mode_t mode = existed ? (st.st_mode & 07777) : new_mode;
  auto beside = write_beside(target, content, mode, existed ? &st : nullptr);
  if (beside) return {};
  // The in-place attempt needs an existing file, since write_in_place reads the old content first.
  if (!beside.error().try_in_place || !existed) return std::unexpected(beside.error().error);
  auto in_place = write_in_place(target, content);
  // Both errors are reported, the one beside the file first.
  if (!in_place) return std::unexpected(fmt::format("{}; in place: {}", beside.error().error, in_place.error()));
  return {};
}

}  // namespace orvelan::config_file
