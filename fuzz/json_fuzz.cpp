// JSON records: what the strict reader accepts is what Boost.JSON's own parser accepts (less
// numbers a double cannot hold), with the same values (doubles to the last place); written back
// it reads again as the same value and the same record, and no bookkeeping of the reader shows in
// the output.
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "check.hpp"
#include "core/json.hpp"
#include "core/utf8.hpp"

using namespace orvelan;
using fuzz::check;
using fuzz::shown;
namespace bj = boost::json;

namespace {
struct Inner {
  std::string name;
  std::optional<double> ratio;
  static std::expected<Inner, std::string> read(const bj::value& v) {
    Inner r;
    json::RecordReader rd(v, "struct Inner", 2);
    rd.required("name", r.name).optional("ratio", r.ratio);
    if (auto ok = rd.finish(); !ok) return std::unexpected(ok.error());
    return r;
  }
  friend bool operator==(const Inner&, const Inner&) = default;
};
struct Outer {
  std::string id;
  std::uint16_t port = 0;
  bool flag = false;
  std::vector<Inner> items;
  std::optional<std::int64_t> created;
  bj::value extra;
  static std::expected<Outer, std::string> read(const bj::value& v) {
    Outer r;
    json::RecordReader rd(v, "struct Outer", 6);
    rd.required("id", r.id).required("port", r.port).required("flag", r.flag).required("items", r.items);
    rd.optional("created", r.created).required("extra", r.extra);
    if (auto ok = rd.finish(); !ok) return std::unexpected(ok.error());
    return r;
  }
  friend bool operator==(const Outer& a, const Outer& b) {
    return a.id == b.id && a.port == b.port && a.flag == b.flag && a.items == b.items && a.created == b.created &&
           json::serialize(a.extra) == json::serialize(b.extra);
  }
};

// Walks a value: whether it holds notes, whether every number is finite, whether every member
// name that is not a note is UTF-8.
struct Walk {
  bool notes = false, finite = true, names_utf8 = true;
};
void walk(const bj::value& v, Walk& w) {
  std::vector<const bj::value*> todo{&v};
  while (!todo.empty()) {
    const bj::value* x = todo.back();
    todo.pop_back();
    if (x->is_double() && !std::isfinite(x->get_double())) w.finite = false;
    if (x->is_array()) {
      for (const auto& e : x->get_array()) todo.push_back(&e);
    } else if (x->is_object()) {
      for (const auto& kv : x->get_object()) {
        if (json::is_note_key(kv.key())) {
          w.notes = true;
        } else {
          if (!utf8::validate(kv.key())) w.names_utf8 = false;
          todo.push_back(&kv.value());
        }
      }
    }
  }
}

// Equal values, except for doubles where Boost.JSON's own conversion (`b`) is not correctly
// rounded, as the strict reader's is: some units in the last place off, or not finite ("0e400").
bool close_values(const bj::value& a, const bj::value& b) {
  std::vector<std::pair<const bj::value*, const bj::value*>> todo{{&a, &b}};
  while (!todo.empty()) {
    auto [x, y] = todo.back();
    todo.pop_back();
    if (x->kind() != y->kind()) return false;
    if (x->is_double()) {
      const double p = x->get_double(), q = y->get_double();
      if (p != q && std::isfinite(q) && std::fabs(p - q) > 1e-12 * std::max(std::fabs(p), std::fabs(q))) return false;
    } else if (x->is_array()) {
      if (x->get_array().size() != y->get_array().size()) return false;
      for (std::size_t i = 0; i < x->get_array().size(); ++i) todo.emplace_back(&x->get_array()[i], &y->get_array()[i]);
    } else if (x->is_object()) {
      const auto& ox = x->get_object();
      const auto& oy = y->get_object();
      if (ox.size() != oy.size()) return false;
      for (auto i = ox.begin(), j = oy.begin(); i != ox.end(); ++i, ++j) {
        if (i->key() != j->key()) return false;
        todo.emplace_back(&i->value(), &j->value());
      }
    } else if (*x != *y) {
      return false;
    }
  }
  return true;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  auto v = json::parse(in);
  boost::system::error_code ec;
  bj::value reference = bj::parse(in, ec);
  if (!v) {
    // Refused: malformed for Boost.JSON too, or a number out of a double's range.
    Walk w;
    if (!ec) walk(reference, w);
    check(ec || !w.finite, "{} refused ({}) but Boost.JSON reads it", shown(in), v.error());
    return 0;
  }
  check(!ec, "{} read, but Boost.JSON refuses it: {}", shown(in), ec.message());
  Walk w;
  walk(*v, w);
  check(w.finite && w.names_utf8, "{}: non-finite number or non-UTF-8 name", shown(in));
  // Without duplicated names the two parsers see the same value (Boost.JSON keeps the last value
  // of a duplicated name, the strict reader the first).
  if (!w.notes) check(close_values(*v, reference), "{} differs from Boost.JSON's reading", shown(in));

  const std::string text = json::serialize(*v);
  auto again = json::parse(text);
  check(again.has_value(), "{} written as {} does not parse: {}", shown(in), shown(text), again ? "" : again.error());
  Walk w2;
  walk(*again, w2);
  check(!w2.notes, "{}: the written form {} has duplicated names", shown(in), shown(text));
  check(json::serialize(*again) == text, "{}: writing is not stable", shown(in));

  auto first = Outer::read(*v);
  auto second = Outer::read(*again);
  if (!first && first.error().starts_with("duplicate field")) return 0;
  check(first.has_value() == second.has_value(), "{}: record read {} then {}", shown(in), first.has_value(), second.has_value());
  if (first) {
    check(*first == *second, "{}: record differs after a round trip", shown(in));
  } else {
    check(first.error() == second.error(), "{}: error \"{}\" then \"{}\"", shown(in), first.error(), second.error());
  }
  return 0;
}
