// Strict JSON parsing (duplicate names noted) and record reading.
#include "core/json.hpp"

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/serialize.hpp>
#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <set>

namespace orvelan::json {
namespace {
// Notes live under names that start with the byte 0xFF. It never occurs in UTF-8, and the parser
// refuses a member name that is not UTF-8, so no parsed member can collide with a note; any member
// name, U+0000 included, is the member's own.
constexpr char kNotePrefix = '\xFF';

// For "id" this gives the prefix byte followed by "id". put() stores null under that name when
// "id" repeats, and has_duplicate looks up exactly this name.
std::string note_key(std::string_view name) {
  std::string k(1, kNotePrefix);
  k.append(name);
  return k;
}

// Builds a value tree from parser events; keeps the first value of a duplicated name.
class TreeBuilder {
 public:
  // The parser takes its size limits from the handler; the largest size_t leaves objects, arrays,
  // keys and strings unlimited by the builder.
  constexpr static std::size_t max_object_size = std::size_t(-1);
  constexpr static std::size_t max_array_size = std::size_t(-1);
  constexpr static std::size_t max_key_size = std::size_t(-1);
  constexpr static std::size_t max_string_size = std::size_t(-1);

  // Set once put() runs with an empty stack, that is, for the top-level value.
  bj::value result;

  bool on_document_begin(boost::system::error_code&) { return true; }
  bool on_document_end(boost::system::error_code&) { return true; }
  // Each open container pushes a frame. Its children are put into it, and the matching end event
  // pops it and puts the finished container into the frame below, or into result.
  bool on_object_begin(boost::system::error_code&) {
    stack_.push_back(Frame{bj::object{}, {}, {}, {}, true});
    return true;
  }
  bool on_object_end(std::size_t, boost::system::error_code&) {
    Frame f = std::move(stack_.back());
    stack_.pop_back();
    return put(bj::value(std::move(f.object)));
  }
  bool on_array_begin(boost::system::error_code&) {
    stack_.push_back(Frame{{}, bj::array{}, {}, {}, false});
    return true;
  }
  bool on_array_end(std::size_t, boost::system::error_code&) {
    Frame f = std::move(stack_.back());
    stack_.pop_back();
    return put(bj::value(std::move(f.array)));
  }
  // A key may arrive in parts. They accumulate in the frame's key, which put() clears once the
  // member's value is stored.
  bool on_key_part(std::string_view s, std::size_t, boost::system::error_code&) {
    stack_.back().key.append(s);
    return true;
  }
  bool on_key(std::string_view s, std::size_t, boost::system::error_code&) {
    stack_.back().key.append(s);
    return true;
  }
  bool on_string_part(std::string_view s, std::size_t, boost::system::error_code&) {
    string_.append(s);
    return true;
  }
  // string_ is shared by all levels, since the parts of one string value arrive together before
  // any other value. It is cleared after each complete string.
  bool on_string(std::string_view s, std::size_t, boost::system::error_code&) {
    string_.append(s);
    bj::value v = bj::string(string_);
    string_.clear();
    return put(std::move(v));
  }
  bool on_number_part(std::string_view s, boost::system::error_code&) {
    number_.append(s);
    return true;
  }
  // Integers arrive already converted; the text gathered in number_ is only needed for doubles, so
  // it is dropped.
  bool on_int64(std::int64_t i, std::string_view, boost::system::error_code&) {
    number_.clear();
    return put(bj::value(i));
  }
  bool on_uint64(std::uint64_t u, std::string_view, boost::system::error_code&) {
    number_.clear();
    return put(bj::value(u));
  }
  bool on_double(double d, std::string_view s, boost::system::error_code& ec) {
    // The parser's own conversion can be one unit in the last place off, so a double written back
    // (shortest form) would read as another; the standard conversion is correctly rounded. Where
    // it reports the number out of range, the parser's value stands (zero for an underflow).
    number_.append(s);
    double exact = 0;
    // The whole literal text is converted. d is replaced only when from_chars consumed every
    // character without error; otherwise the parser's value stands.
    auto [end, err] = std::from_chars(number_.data(), number_.data() + number_.size(), exact);
    if (err == std::errc() && end == number_.data() + number_.size()) d = exact;
    number_.clear();
    // A number too large for a double would come back as an infinity, which JSON cannot write.
    if (!std::isfinite(d)) {
      // Setting ec and returning false stops the parse, and parse() returns this error's message.
      ec = bj::error::exponent_overflow;
      return false;
    }
    return put(bj::value(d));
  }
  bool on_bool(bool b, boost::system::error_code&) { return put(bj::value(b)); }
  bool on_null(boost::system::error_code&) { return put(bj::value(nullptr)); }
  // Comment events add nothing to the tree.
  bool on_comment_part(std::string_view, boost::system::error_code&) { return true; }
  bool on_comment(std::string_view, boost::system::error_code&) { return true; }

 private:
  // One open container. is_object selects which of object and array is used. key holds the name
  // awaiting its value, and seen holds each name already met in this object.
  struct Frame {
    bj::object object;
    bj::array array;
    std::string key;
    std::set<std::string, std::less<>> seen;
    bool is_object;
  };

  // Places a finished value: as result at the top, appended to an array, or under the pending key
  // of an object.
  bool put(bj::value v) {
    if (stack_.empty()) {
      result = std::move(v);
      return true;
    }
    Frame& f = stack_.back();
    if (!f.is_object) {
      f.array.push_back(std::move(v));
      return true;
    }
    // A repeated name keeps its first value and only stores null under the note name.
    // {"a":1,"a":2} becomes a=1 plus a note for "a", and a third "a" just sets the note again.
    if (!f.seen.insert(f.key).second) {
      f.object[note_key(f.key)] = nullptr;
    } else {
      f.object[f.key] = std::move(v);
    }
    // The next member's key parts must start from an empty key.
    f.key.clear();
    return true;
  }

  std::vector<Frame> stack_;
  std::string string_;
  std::string number_;
};

// Removes notes at every depth, descending into real members' values and array items. erase
// returns the next iterator, so no member is skipped.
void strip_notes(bj::value& v) {
  if (v.is_object()) {
    auto& o = v.get_object();
    for (auto it = o.begin(); it != o.end();) {
      if (is_note_key(it->key())) {
        it = o.erase(it);
      } else {
        strip_notes(it->value());
        ++it;
      }
    }
  } else if (v.is_array()) {
    for (auto& item : v.get_array()) strip_notes(item);
  }
}
}  // namespace

std::expected<bj::value, std::string> parse(std::string_view text) {
  bj::basic_parser<TreeBuilder> parser(bj::parse_options{});
  boost::system::error_code ec;
  std::size_t n = parser.write_some(false, text.data(), text.size(), ec);
  // A parse that leaves part of the text unconsumed becomes extra_data, so a text holds exactly
  // one value.
  if (!ec && n < text.size()) ec = bj::error::extra_data;
  if (ec) return std::unexpected(ec.message());
  return std::move(parser.handler().result);
}

// Only the first byte is checked. An empty name, which JSON allows, is a real member.
bool is_note_key(std::string_view key) { return !key.empty() && key.front() == kNotePrefix; }

bool has_duplicate(const bj::object& obj, std::string_view name) { return obj.contains(note_key(name)); }

// Works on a copy, so the caller's value keeps its notes and has_duplicate still answers on it.
std::string serialize(const bj::value& v) {
  bj::value copy = v;
  strip_notes(copy);
  return bj::serialize(copy);
}

std::string describe(const bj::value& v) {
  switch (v.kind()) {
    case bj::kind::null: return "null";
    case bj::kind::bool_: return fmt::format("boolean `{}`", v.get_bool());
    case bj::kind::int64: return fmt::format("integer `{}`", v.get_int64());
    case bj::kind::uint64: return fmt::format("integer `{}`", v.get_uint64());
    case bj::kind::double_: return fmt::format("floating point `{}`", v.get_double());
    // Strings appear in their JSON-quoted form with escapes applied, so abc shows as string "abc".
    case bj::kind::string: return fmt::format("string {}", bj::serialize(v));
    case bj::kind::array: return "sequence";
    case bj::kind::object: return "map";
  }
  return "value";
}

std::string invalid_type(const bj::value& v, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe(v), expected);
}

std::expected<std::int64_t, std::string> read_integer(const bj::value& v, std::int64_t min, std::int64_t max,
                                                      std::string_view type_name) {
  if (v.is_int64()) {
    std::int64_t i = v.get_int64();
    // The bounds come from the target type: for an i8 member, 300 gives "invalid value: integer
    // `300`, expected i8". A double such as 5.0 falls through to the type error below.
    if (i < min || i > max) return std::unexpected(fmt::format("invalid value: integer `{}`, expected {}", i, type_name));
    return i;
  }
  if (v.is_uint64()) {
    // Only reached for values above INT64_MAX.
    return std::unexpected(fmt::format("invalid value: integer `{}`, expected {}", v.get_uint64(), type_name));
  }
  return std::unexpected(invalid_type(v, type_name));
}

RecordReader::RecordReader(const bj::value& v, std::string_view what, std::size_t field_count)
    : value_(v), what_(what), field_count_(field_count) {
  // A value that is neither object nor array fails at once. Every later member call then does
  // nothing, and finish() returns this error.
  if (!v.is_object() && !v.is_array()) error_ = invalid_type(v, what_);
}

const bj::value* RecordReader::locate(std::string_view name, bool may_be_absent) {
  // The index advances on every call, for objects too, so the array form depends on members being
  // asked in declared order: the third call reads element 2.
  std::size_t index = index_++;
  if (value_.is_array()) {
    const auto& arr = value_.get_array();
    if (index >= arr.size()) {
      // For example, an array of 2 read as a record of 3 members fails on the third call with
      // "invalid length 2 … with 3 elements".
      error_ = fmt::format("invalid length {}, expected {} with {} elements", arr.size(), what_, field_count_);
      return nullptr;
    }
    return &arr[index];
  }
  const auto& obj = value_.get_object();
  // Checked before the lookup, because a repeated name still has its first value and would
  // otherwise read as present.
  if (has_duplicate(obj, name)) {
    error_ = fmt::format("duplicate field `{}`", name);
    return nullptr;
  }
  const bj::value* v = obj.if_contains(name);
  // An absent optional member gives nullptr with no error, and member() then leaves out untouched.
  if (v == nullptr && !may_be_absent) error_ = fmt::format("missing field `{}`", name);
  return v;
}

std::expected<void, std::string> RecordReader::finish() {
  // Only the array form can hold too many items, since extra object members are ignored. Four
  // items read by three member calls leave index_ at 3, and the record fails. An earlier error is
  // reported instead.
  if (!error_ && value_.is_array() && value_.get_array().size() > index_) {
    error_ = fmt::format("invalid length {}, expected fewer elements in array", value_.get_array().size());
  }
  if (error_) return std::unexpected(*error_);
  return {};
}

}  // namespace orvelan::json
