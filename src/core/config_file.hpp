// The configuration file as a YAML document: a strict reader (libyaml; whatever YAML rejects is an
// error), a writer whose output is read back and compared before it is used, and the whole-file
// replacement that the device-name rewrite installs it with.
#pragma once
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace orvelan::config_file {

enum class NodeKind : std::uint8_t { Scalar, Sequence, Mapping, Alias };
enum class ScalarStyle : std::uint8_t { Plain, SingleQuoted, DoubleQuoted, Literal, Folded };
// What a scalar stands for: its explicit tag, or for an untagged plain scalar what its text reads
// as (YAML core schema); quoted and block scalars are text.
enum class ScalarType : std::uint8_t { Null, Bool, Int, Float, Str, Other };

inline constexpr std::size_t kNoNode = static_cast<std::size_t>(-1);

struct Node {
  NodeKind kind = NodeKind::Scalar;
  ScalarStyle style = ScalarStyle::Plain;  // scalars: how the text was written
  std::string tag;                         // explicit tag in full ("tag:yaml.org,2002:str", "!"); empty: none
  std::string anchor;                      // empty: none
  std::string value;                       // scalar text; for an alias, the anchor name
  std::vector<std::size_t> children;       // sequence items; mapping keys and values alternating
  std::size_t target = kNoNode;            // alias: the node it stands for (never an alias)
};

// One document whose top level is a mapping. Nodes are kept in an arena; an alias refers to the
// node it stands for, so nothing is ever copied out (a file of nested aliases stays small).
class Document {
 public:
  std::vector<Node> nodes;
  std::size_t root = kNoNode;  // always a mapping

  // The value of a top-level text key, aliases followed; nullptr when absent.
  const Node* find(std::string_view key) const;
  // Sets a top-level key to a double-quoted text value, in place when the key exists, otherwise
  // as the last key.
  void set_text(std::string_view key, std::string_view value);
  // The node itself, or what an alias stands for.
  const Node& resolve(std::size_t index) const;
};

ScalarType scalar_type(const Node& scalar);
// An Int scalar's value; nothing when its text is no integer or does not fit.
std::expected<std::int64_t, std::string> read_int(const Node& scalar);

// Parses a whole file. Errors: anything YAML rejects, an alias to an unknown anchor, a key that
// appears twice in one mapping, more than one document, a top level other than a mapping. An
// empty document (nothing, comments only, a null) is a mapping without keys.
std::expected<Document, std::string> parse(std::string_view text);

// The document in block style, scalars keeping their type, text and (where it can be written so)
// their quoting. The text is parsed again and compared with the document before it is returned;
// when the preferred form does not read back the same, every text scalar is double-quoted; when
// that does not either, an error.
std::expected<std::string, std::string> serialize(const Document& doc);

// Whether two documents mean the same: same structure, same scalar types and texts; anchors,
// quoting and layout aside.
bool same_content(const Document& a, const Document& b);

// Replaces the whole content of the file at `path`, symbolic links followed to the real file.
// A temporary file beside it, flushed, read back and renamed over it, keeping the old file's mode
// (`new_mode` when there was none). Where the directory refuses the temporary file or the rename
// (a read-only directory, a file mounted on its own), the file is rewritten in place instead:
// one write from its start, then cut to length, read back, the old content put back when the
// bytes do not match. The error names the failing step and the system error.
std::expected<void, std::string> replace_content(const std::string& path, std::string_view content, mode_t new_mode);

}  // namespace orvelan::config_file
