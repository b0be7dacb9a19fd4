// Strict record reading.
#include <gtest/gtest.h>

#include "core/json.hpp"

using namespace orvelan;

namespace {
// Record with three required members and one optional one. It is read either from an object keyed
// by member name or from a four-element array in the order the reader's calls are made.
struct Program {
  std::string id;
  std::string name;
  bool hard_realtime = false;
  std::optional<std::int64_t> created;

  static std::expected<Program, std::string> read(const json::bj::value& v) {
    Program p;
    // The name and the count appear in error texts, as in "expected struct Program with 4
    // elements" when an array is too short.
    json::RecordReader r(v, "struct Program", 4);
    // The call order fixes the array positions: ["a","n",false,7] gives id "a", name "n",
    // hard_realtime false and created 7.
    r.required("id", p.id).required("name", p.name).required("hardRealtime", p.hard_realtime).optional("created", p.created);
    // Only the first error recorded by the chained calls is returned; later members are not
    // reported.
    if (auto ok = r.finish(); !ok) return std::unexpected(ok.error());
    return p;
  }
};
}  // namespace

TEST(JsonRecord, ReadsObjectsAndIgnoresUnknownMembers) {
  // Object members may come in any order, and a member that no call names, like "extra", is
  // skipped without error.
  auto p = json::read_text<Program>(R"({"name":"n","id":"a","hardRealtime":true,"extra":[1,2]})");
  ASSERT_TRUE(p.has_value()) << p.error();
  EXPECT_EQ(p->id, "a");
  EXPECT_EQ(p->name, "n");
  EXPECT_TRUE(p->hard_realtime);
  // An absent optional member leaves the field empty rather than failing.
  EXPECT_FALSE(p->created.has_value());
}

TEST(JsonRecord, ReadsTheArrayFormInDeclaredOrder) {
  auto p = json::read_text<Program>(R"(["a","n",false,7])");
  ASSERT_TRUE(p.has_value()) << p.error();
  EXPECT_EQ(p->created, 7);
  // A short array is a length error that names the expected count, even though the missing
  // elements would be members.
  EXPECT_EQ(json::read_text<Program>(R"(["a","n"])").error(), "invalid length 2, expected struct Program with 4 elements");
  // One element past the four declared members is refused as a length error of its own kind.
  EXPECT_EQ(json::read_text<Program>(R"(["a","n",false,null,1])").error(), "invalid length 5, expected fewer elements in array");
}

TEST(JsonRecord, ReportsTheFirstError) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {R"({"id":"a","hardRealtime":true})", "missing field `name`"},
      {R"({"id":"a","id":"b","name":"n","hardRealtime":true})", "duplicate field `id`"},
      {R"({"id":5,"name":7,"hardRealtime":true})", "invalid type: integer `5`, expected a string"},
      {R"({"id":"a","name":"n","hardRealtime":"yes"})", "invalid type: string \"yes\", expected a boolean"},
      {R"({"id":"a","name":"n","hardRealtime":true,"created":1.5})", "invalid type: floating point `1.5`, expected i64"},
      {R"("text")", "invalid type: string \"text\", expected struct Program"},
  };
  // In the third case both id and name have the wrong type, but only the id's error comes back,
  // because it is met first.
  for (const auto& c : cases) EXPECT_EQ(json::read_text<Program>(c.text).error(), c.error) << c.text;
}

TEST(JsonRecord, NestedRecordsListsAndRanges) {
  struct List {
    std::vector<Program> programs;
    std::uint16_t port = 0;
    static std::expected<List, std::string> read(const json::bj::value& v) {
      List l;
      json::RecordReader r(v, "struct List", 2);
      r.required("programs", l.programs).required("port", l.port);
      if (auto ok = r.finish(); !ok) return std::unexpected(ok.error());
      return l;
    }
  };
  auto ok = json::read_text<List>(R"({"programs":[{"id":"a","name":"n","hardRealtime":false}],"port":65535})");
  ASSERT_TRUE(ok.has_value()) << ok.error();
  EXPECT_EQ(ok->programs.size(), 1u);
  // 70000 is a valid integer but above 65535, so it is an "invalid value" error rather than an
  // "invalid type" one.
  EXPECT_EQ(json::read_text<List>(R"({"programs":[],"port":70000})").error(), "invalid value: integer `70000`, expected u16");
  // A missing member inside a nested record is reported by its bare name, with no path to the list
  // entry.
  EXPECT_EQ(json::read_text<List>(R"({"programs":[{"id":"a","name":"n"}],"port":1})").error(), "missing field `hardRealtime`");
}

TEST(JsonParse, RejectsMalformedTextAndKeepsNotesOutOfOutput) {
  EXPECT_FALSE(json::parse("{").has_value());
  // Text after a complete value makes the whole parse fail.
  EXPECT_FALSE(json::parse("{} x").has_value());
  // A repeated member name is not a parse error: the first value is kept and the repeat is only
  // noted for the reader.
  auto v = json::parse(R"({"a":{"b":1,"b":2}})");
  ASSERT_TRUE(v.has_value());
  EXPECT_TRUE(json::has_duplicate(v->at("a").as_object(), "b"));
  // Writing drops the notes and the repeated value, so only "b":1 remains.
  EXPECT_EQ(json::serialize(*v), R"({"a":{"b":1}})");
}

// Any member name is the text's own: none collides with the parser's notes on duplicates.
TEST(JsonParse, MemberNamesStartingWithNulRoundTrip) {
  // Names that begin with a NUL byte, including one that is a single NUL, must stay ordinary
  // member names.
  const std::string text = std::string(R"({"\u0000a":1,"a":2,"\u0000":3,"b":{"\u0000b":4}})");
  auto v = json::parse(text);
  ASSERT_TRUE(v.has_value()) << v.error();
  EXPECT_FALSE(json::has_duplicate(v->as_object(), "a"));
  EXPECT_EQ(json::serialize(*v), text);
  for (const auto& kv : v->as_object()) EXPECT_FALSE(json::is_note_key(kv.key())) << kv.key();

  struct Named {
    std::int64_t a = 0;
    static std::expected<Named, std::string> read(const json::bj::value& v) {
      Named n;
      json::RecordReader r(v, "struct Named", 1);
      // The explicit length keeps the leading NUL; a plain C string literal would end at it and
      // give an empty name.
      r.required(std::string_view("\0a", 2), n.a);
      if (auto ok = r.finish(); !ok) return std::unexpected(ok.error());
      return n;
    }
  };
  // The repeated "a" is neither read nor flagged because the field name is "\0a", so the value 7
  // comes from that member alone.
  auto n = json::read_text<Named>(R"({"a":1,"a":2,"\u0000a":7})");
  ASSERT_TRUE(n.has_value()) << n.error();
  EXPECT_EQ(n->a, 7);
  // The length 20 keeps the NUL inside the expected text.
  EXPECT_EQ(json::read_text<Named>(R"({"\u0000a":1,"\u0000a":2})").error(), std::string("duplicate field `\0a`", 20));
}

TEST(JsonParse, NumbersADoubleCannotHoldAreRefused) {
  // Values beyond the range of a double, at top level or nested, are refused instead of being
  // stored as infinity.
  for (const char* text : {"1e400", "-1e400", "[1, 2e999]", R"({"a":{"b":1234567890e300}})"}) {
    EXPECT_FALSE(json::parse(text).has_value()) << text;
  }
  // Doubles read back as the same double once written (the shortest form that reads back).
  for (const char* text : {"1.7976931348623157e308", "-1e308", "1e-400", "18446744073709551616",
                           "-9223372036855578079", "0.1", "5e-324", "2.2250738585072011e-308"}) {
    // Underflow such as 1e-400 is accepted. Integers past the 64-bit ranges, one above the
    // unsigned maximum and one below the signed minimum, must still parse.
    auto v = json::parse(text);
    ASSERT_TRUE(v.has_value()) << text;
    const std::string written = json::serialize(*v);
    auto again = json::parse(written);
    ASSERT_TRUE(again.has_value()) << text << " -> " << written;
    // Reading the written text must give an equal value, and writing it again must give the same
    // text.
    EXPECT_EQ(*again, *v) << text << " -> " << written;
    EXPECT_EQ(json::serialize(*again), written) << text;
  }
}
