// Strict JSON record reading shared by every wire and file record: a record is an object (unknown
// members ignored) or an array holding the members in declared order; missing, duplicated and
// mistyped members are errors, and the first error wins.
#pragma once
#include <boost/json/value.hpp>

#include <concepts>
#include <cstdint>
#include <limits>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace orvelan::json {

namespace bj = boost::json;

// Parses JSON text. A member name that appears twice in one object keeps its first value and is
// noted, so that a record reader can report "duplicate field `{}`" for it. A number that does not
// fit a double (1e400) is an error: it could not be written back as JSON.
std::expected<bj::value, std::string> parse(std::string_view text);

// True for the internal notes that parse() leaves in objects; code that walks an object as a
// map skips them. Their names are not UTF-8, so they never stand for a member of the text.
bool is_note_key(std::string_view key);
bool has_duplicate(const bj::object& obj, std::string_view name);

// Compact text of a value, without parse()'s notes.
std::string serialize(const bj::value& v);

// "integer `5`", "string \"abc\"", "map", … as used in error texts.
std::string describe(const bj::value& v);
std::string invalid_type(const bj::value& v, std::string_view expected);

template <typename T>
struct Reader;  // Reader<T>::read(const bj::value&) -> std::expected<T, std::string>

template <typename T>
std::expected<T, std::string> read_as(const bj::value& v) {
  return Reader<T>::read(v);
}

template <>
struct Reader<std::string> {
  static std::expected<std::string, std::string> read(const bj::value& v) {
    if (!v.is_string()) return std::unexpected(invalid_type(v, "a string"));
    return std::string(v.get_string());
  }
};
template <>
struct Reader<bool> {
  static std::expected<bool, std::string> read(const bj::value& v) {
    if (!v.is_bool()) return std::unexpected(invalid_type(v, "a boolean"));
    return v.get_bool();
  }
};
template <>
struct Reader<bj::value> {
  static std::expected<bj::value, std::string> read(const bj::value& v) { return v; }
};
template <>
struct Reader<double> {
  static std::expected<double, std::string> read(const bj::value& v) {
    if (v.is_double()) return v.get_double();
    if (v.is_int64()) return static_cast<double>(v.get_int64());
    if (v.is_uint64()) return static_cast<double>(v.get_uint64());
    return std::unexpected(invalid_type(v, "f64"));
  }
};
std::expected<std::int64_t, std::string> read_integer(const bj::value& v, std::int64_t min, std::int64_t max,
                                                      std::string_view type_name);
template <typename T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && sizeof(T) <= 8)
struct Reader<T> {
  static std::expected<T, std::string> read(const bj::value& v) {
    if constexpr (std::is_same_v<T, std::uint64_t>) {
      if (v.is_uint64()) return v.get_uint64();
      if (v.is_int64() && v.get_int64() >= 0) return static_cast<std::uint64_t>(v.get_int64());
      return std::unexpected(invalid_type(v, "u64"));
    } else {
      constexpr std::int64_t lo = static_cast<std::int64_t>(std::numeric_limits<T>::min());
      constexpr std::int64_t hi = static_cast<std::int64_t>(std::numeric_limits<T>::max());
      auto r = read_integer(v, lo, hi, type_name());
      if (!r) return std::unexpected(r.error());
      return static_cast<T>(*r);
    }
  }
  static constexpr std::string_view type_name() {
    if constexpr (std::is_signed_v<T>) {
      return sizeof(T) == 1 ? "i8" : sizeof(T) == 2 ? "i16" : sizeof(T) == 4 ? "i32" : "i64";
    } else {
      return sizeof(T) == 1 ? "u8" : sizeof(T) == 2 ? "u16" : sizeof(T) == 4 ? "u32" : "u64";
    }
  }
};
template <typename T>
struct Reader<std::optional<T>> {
  static std::expected<std::optional<T>, std::string> read(const bj::value& v) {
    if (v.is_null()) return std::optional<T>{};
    auto r = Reader<T>::read(v);
    if (!r) return std::unexpected(r.error());
    return std::optional<T>(std::move(*r));
  }
};
template <typename T>
struct Reader<std::vector<T>> {
  static std::expected<std::vector<T>, std::string> read(const bj::value& v) {
    if (!v.is_array()) return std::unexpected(invalid_type(v, "a sequence"));
    std::vector<T> out;
    out.reserve(v.get_array().size());
    for (const auto& item : v.get_array()) {
      auto r = Reader<T>::read(item);
      if (!r) return std::unexpected(r.error());
      out.push_back(std::move(*r));
    }
    return out;
  }
};

// Reads one record. Call required()/optional() once per member, in the record's declared order,
// then finish(). A record type R with `static std::expected<R, std::string> read(const bj::value&)`
// can be used as a member type through Reader<R> below.
class RecordReader {
 public:
  // `what` names the record in length errors ("struct DeviceProgram"); `field_count` is the number
  // of declared members (for the array form).
  RecordReader(const bj::value& v, std::string_view what, std::size_t field_count);

  template <typename T>
  RecordReader& required(std::string_view name, T& out) {
    return member(name, out, false);
  }
  // Absent or null gives nothing.
  template <typename T>
  RecordReader& optional(std::string_view name, std::optional<T>& out) {
    return member(name, out, true);
  }
  std::expected<void, std::string> finish();
  bool failed() const { return error_.has_value(); }

 private:
  template <typename T>
  RecordReader& member(std::string_view name, T& out, bool may_be_absent) {
    if (error_) return *this;
    const bj::value* v = locate(name, may_be_absent);
    if (error_ || v == nullptr) return *this;
    auto r = Reader<T>::read(*v);
    if (!r) {
      error_ = r.error();
    } else {
      out = std::move(*r);
    }
    return *this;
  }
  const bj::value* locate(std::string_view name, bool may_be_absent);

  const bj::value& value_;
  std::string what_;
  std::size_t field_count_;
  std::size_t index_ = 0;
  std::optional<std::string> error_;
};

// Any type with a static read() member is a record.
template <typename R>
  requires requires(const bj::value& v) {
    { R::read(v) } -> std::same_as<std::expected<R, std::string>>;
  }
struct Reader<R> {
  static std::expected<R, std::string> read(const bj::value& v) { return R::read(v); }
};

// Parses text and reads it as record R.
template <typename R>
std::expected<R, std::string> read_text(std::string_view text) {
  auto v = parse(text);
  if (!v) return std::unexpected(v.error());
  return Reader<R>::read(*v);
}

}  // namespace orvelan::json
