/*
 * Checks the JSON writer, the parser and the typed field reader from the outside, mostly through
 * tables that pair an input with the exact text or value wanted. Writer tests make paired Begin
 * and End calls and judge what Finish returns. Reader tests parse first, assert that parsing
 * worked, and only then look into the value. Field tests go one step further: they pull named
 * fields out of a parsed document into preset variables and ask status() afterwards.
 */
#include "base/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "support/small_stack.h"
#include "support/status.h"

namespace tolvanic::base {
namespace {

// The writer appends to what the string already holds, so this starts from an empty one. The
// result includes the surrounding quotes.
std::string encodeString(std::string_view s) {
  std::string out;
  AppendJsonString(out, s);
  return out;
}

TEST(JsonWriter, EscapesTexts) {
  struct Case {
    std::string_view name;
    std::string input;
    std::string want;
  };
  const Case cases[] = {
      {"plain", "abc", R"("abc")"},
      {"html", "<a&b>", R"("\u003ca\u0026b\u003e")"},
      {"short escapes", "\"\\\n\r\t\b\f", R"("\"\\\n\r\t\b\f")"},
      {"other controls", std::string("\x01\x1f\0", 3), R"("\u0001\u001f\u0000")"},
      {"del raw", "\x7f", "\"\x7f\""},
      {"line separators", "\u2028\u2029", R"("\u2028\u2029")"},
      {"valid utf8 kept", "é日本", "\"é日本\""},
      {"truncated sequence gives one per byte", "\xe2\x82", R"("\ufffd\ufffd")"},
      {"lone continuation", "a\x80z", R"("a\ufffdz")"},
      {"overlong", "\xc0\xaf", R"("\ufffd\ufffd")"},
      {"surrogate", "\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"cut before ascii", "\xe2\x82x", R"("\ufffd\ufffdx")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(encodeString(c.input), c.want);
  }
}

TEST(JsonWriter, WritesShortestFloats) {
  struct Case {
    double value;
    std::string want;
  };
  // The rows sit on both sides of the switch to exponents: 1e-6 is written out as 0.000001 but
  // 1e-7 is not, and 1e20 keeps its 21 digits while 1e21 becomes 1e+21. A positive exponent
  // carries its plus sign, and a negative one has no padding zero.
  const Case cases[] = {
      {0, "0"},
      {12.5, "12.5"},
      {1e-7, "1e-7"},
      {1.5e-7, "1.5e-7"},
      {1e-6, "0.000001"},
      {1e21, "1e+21"},
      {1e20, "100000000000000000000"},
      {47, "47"},
      {0.95367431640625, "0.95367431640625"},
      {-2.5, "-2.5"},
      {0.1, "0.1"},
      {1.5e-300, "1.5e-300"},
      {123456789e15, "1.23456789e+23"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    std::string out;
    ASSERT_TRUE(AppendJsonNumber(out, c.value));
    EXPECT_EQ(out, c.want);
  }
}

TEST(JsonWriter, NonFiniteNumberFailsTheWholeEncoding) {
  for (double v : {std::nan(""), std::numeric_limits<double>::infinity(),
                   -std::numeric_limits<double>::infinity()}) {
    JsonWriter w;
    w.BeginObject();
    w.Key("x");
    // The call gives no sign of failure here. The object is still closed properly, so a failing
    // Finish can only come from the number.
    w.Double(v);
    w.EndObject();
    EXPECT_FALSE(w.Finish().has_value());
  }
}

TEST(JsonWriter, CompactAndIndentedLayouts) {
  // Both layouts come from one sequence of calls, so any difference in the text is due to the
  // indent alone.
  auto build = [](int indent) {
    JsonWriter w(indent);
    w.BeginObject();
    w.Key("a");
    w.Int(-1);
    w.Key("empty_list");
    w.BeginArray();
    w.EndArray();
    w.Key("absent");
    w.Null();
    w.Key("list");
    w.BeginArray();
    w.Uint(1);
    w.Bool(true);
    w.EndArray();
    w.Key("obj");
    w.BeginObject();
    w.EndObject();
    w.EndObject();
    return w.Finish().value();
  };
  EXPECT_EQ(build(0), R"({"a":-1,"empty_list":[],"absent":null,"list":[1,true],"obj":{}})");
  // Indenting also adds the space after the colon, which the compact form lacks. Empty containers
  // stay on one line as [] and {}, and the list's elements, two levels down, get four spaces.
  EXPECT_EQ(build(2),
            "{\n  \"a\": -1,\n  \"empty_list\": [],\n  \"absent\": null,\n  \"list\": [\n    1,\n"
            "    true\n  ],\n  \"obj\": {}\n}");
}

TEST(JsonWriter, MembersWriteEachScalarTypeAndLeaveOutEmptyOnes) {
  JsonWriter w;
  w.BeginObject();
  w.Member("literal", "x");  // a string, not the bool a pointer converts to
  w.Member("text", std::string("a<b"));
  // The two extremes need separate integer types: the largest uint64_t does not fit in int64_t,
  // and the smallest int64_t has no unsigned form.
  w.Member("min", std::numeric_limits<int64_t>::min());
  w.Member("max", std::numeric_limits<uint64_t>::max());
  w.Member("ratio", 0.5);
  w.Member("flag", false);
  // Member writes an empty value as it is; only MemberUnlessEmpty drops the key together with the
  // value.
  w.Member("empty", std::string());
  w.MemberUnlessEmpty("no_text", std::string());
  w.MemberUnlessEmpty("no_literal", "");
  w.MemberUnlessEmpty("no_int", int64_t{0});
  w.MemberUnlessEmpty("no_double", 0.0);
  w.MemberUnlessEmpty("no_flag", false);
  w.MemberUnlessEmpty("some_text", std::string_view("t"));
  // Empty means exactly zero, not "nothing above zero", so -3 is written.
  w.MemberUnlessEmpty("some_int", int64_t{-3});
  w.MemberUnlessEmpty("some_double", 1e-7);
  w.MemberUnlessEmpty("some_flag", true);
  w.EndObject();
  EXPECT_EQ(w.Finish().value(),
            R"({"literal":"x","text":"a\u003cb","min":-9223372036854775808,)"
            R"("max":18446744073709551615,"ratio":0.5,"flag":false,"empty":"",)"
            R"("some_text":"t","some_int":-3,"some_double":1e-7,"some_flag":true})");
}

TEST(JsonWriter, ReencodesParsedValuesWithSortedKeys) {
  // Keys are out of order at both levels, to show that sorting reaches nested objects while array
  // order stays. The parsed "x<" holds a plain character, and writing escapes it again.
  auto parsed = ParseJson(R"({"b":1,"a":[true,null,"x<"],"c":{"z":1.5,"y":{}}})");
  ASSERT_OK(parsed);
  JsonWriter w;
  WriteJsonValue(w, *parsed);
  EXPECT_EQ(w.Finish().value(), R"({"a":[true,null,"x\u003c"],"b":1,"c":{"y":{},"z":1.5}})");
}

TEST(JsonReader, FileHoldsExactlyOneValueWhileStreamTakesTheFirst) {
  EXPECT_TRUE(ParseJson(" {\"a\":1} \n").has_value());
  EXPECT_FALSE(ParseJson("{\"a\":1} trailing").has_value());
  EXPECT_FALSE(ParseJson("{} {}").has_value());
  EXPECT_FALSE(ParseJson("").has_value());

  // What follows the first value is not even valid JSON, so the stream form must stop right after
  // that value. It still needs one: empty or blank text is an error.
  auto first = ParseJsonStream("{\"a\":1} trailing garbage {");
  ASSERT_OK(first);
  EXPECT_EQ((*first)["a"], 1);
  EXPECT_FALSE(ParseJsonStream("").has_value());
  EXPECT_FALSE(ParseJsonStream("   ").has_value());
}

// Returns `depth` nested containers around a 1, each an array or (when `objects`) {"k":...}.
std::string nested(size_t depth, bool objects) {
  std::string text;
  // An object level takes five characters to open and one to close, and the innermost 1 takes the
  // last. Array levels need only two, so for them this is more than enough.
  text.reserve(depth * 6 + 1);
  for (size_t i = 0; i < depth; ++i) text += objects ? "{\"k\":" : "[";
  text += "1";
  for (size_t i = 0; i < depth; ++i) text += objects ? "}" : "]";
  return text;
}

// Returns how deep containers nest in the value, walking down its first elements and members
// without recursion.
size_t depthOf(const Json& value) {
  size_t depth = 0;
  // The walk ends at a scalar or an empty container, and an empty container is not counted: [[1]]
  // gives 2, [[]] gives 1. The pointer moves inside the one value, so nothing is copied.
  for (const Json* v = &value; v->is_structured() && !v->empty(); v = &*v->begin()) ++depth;
  return depth;
}

TEST(JsonReader, NestingDeeperThanTheLimitIsADecodeError) {
  struct Case {
    std::string_view name;
    std::string text;
    bool ok;
  };
  const Case cases[] = {
      {"arrays at the limit", nested(kMaxJsonDepth, false), true},
      {"objects at the limit", nested(kMaxJsonDepth, true), true},
      {"arrays one past", nested(kMaxJsonDepth + 1, false), false},
      {"objects one past", nested(kMaxJsonDepth + 1, true), false},
      {"a million arrays", nested(1000000, false), false},
      {"a million unclosed", std::string(1000000, '['), false},
      // The deep member is copied each time the members after it make the object grow.
      {"deep member of a growing object",
       "{\"deep\":" + nested(kMaxJsonDepth - 1, false) +
           [] {
             // These 100 members follow the deep one. The outer object counts as a level too,
             // which is why the arrays inside it go one short of the limit and the whole still
             // measures exactly kMaxJsonDepth.
             std::string more;
             for (int i = 0; i < 100; ++i)
               more += ",\"m" + std::to_string(i) + "\":" + std::to_string(i);
             return more;
           }() +
           "}",
       true},
  };
  // On a small stack: parsing, and freeing what was built, must not recurse once per level.
  testing::RunOnSmallStack([&] {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      for (bool stream : {false, true}) {
        // Both entry points must keep the same limit. The result dies at the end of each pass,
        // still on the small stack, so freeing it is put to the test as well.
        auto parsed = stream ? ParseJsonStream(c.text) : ParseJson(c.text);
        if (c.ok) {
          ASSERT_OK(parsed);
          EXPECT_EQ(depthOf(*parsed), kMaxJsonDepth);
        } else {
          ASSERT_FALSE(parsed.has_value());
          // The million unclosed brackets must give this message too, not one about text that ends
          // early, so the depth has to be checked while containers open.
          EXPECT_EQ(parsed.error().message(), "json: exceeded max depth");
        }
      }
    }
  });
}

TEST(JsonReader, ObjectsKeepDocumentOrderAndARepeatedKeyItsFirstPlace) {
  for (int members : {3, 1000}) {  // below and above the size where members get an index
    SCOPED_TRACE(members);
    std::string text = "{";
    // Keys run downwards, k3, k2, k1, so document order cannot be mistaken for sorted order.
    for (int i = members; i > 0; --i)
      text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
    // The first key comes again with a new value, and K1 differs from k1 only in case, which makes
    // it a member of its own.
    text += "\"k" + std::to_string(members) + "\":\"again\",\"K1\":0}";
    auto doc = ParseJson(text);
    ASSERT_OK(doc);
    // The repeated key adds no member and K1 adds one: 3 members give a size of 4.
    ASSERT_EQ(doc->size(), static_cast<size_t>(members) + 1);
    auto it = doc->begin();
    EXPECT_EQ(it.key(), "k" + std::to_string(members));
    EXPECT_EQ(it.value(), "again");
    for (int i = members - 1; i > 0; --i) {
      ++it;
      EXPECT_EQ(it.key(), "k" + std::to_string(i));
      EXPECT_EQ(it.value(), i);
    }
    EXPECT_EQ((++it).key(), "K1");
  }
}

TEST(FieldReader, MatchesKeysExactlyOrWithoutCase) {
  auto doc = ParseJson(R"({"SERVER_ID":"a","Session_Token":"b","other":1})");
  ASSERT_OK(doc);
  FieldReader r(*doc);
  // The preset text shows that a field absent from the document leaves its variable alone and is
  // no error.
  std::string id, token, missing = "kept";
  r.Text("server_id", id);
  r.Text("session_token", token);
  r.Text("missing", missing);
  EXPECT_OK(r.status());
  EXPECT_EQ(id, "a");
  EXPECT_EQ(token, "b");
  EXPECT_EQ(missing, "kept");
}

TEST(FieldReader, LastMatchingMemberWins) {
  // The parsed document keeps these as two members; it is the reader that treats them as one
  // field. The later one wins even though the earlier matches the name exactly.
  auto doc = ParseJson(R"({"name":"first","NAME":"second"})");
  ASSERT_OK(doc);
  FieldReader r(*doc);
  std::string name;
  r.Text("name", name);
  EXPECT_EQ(name, "second");
}

TEST(FieldReader, IntegersAreStrict) {
  struct Case {
    std::string_view json;
    bool ok;
    int64_t want;
  };
  // The spelling counts, not just the value: 30.0 and 3e1 equal 30 but are refused.
  // 9223372036854775808 is one past the largest int64_t. A null is accepted and leaves the
  // variable as it was.
  const Case cases[] = {
      {R"({"n":30})", true, 30},
      {R"({"n":-9223372036854775808})", true, std::numeric_limits<int64_t>::min()},
      {R"({"n":9223372036854775807})", true, std::numeric_limits<int64_t>::max()},
      {R"({"n":9223372036854775808})", false, 7},
      {R"({"n":30.0})", false, 7},
      {R"({"n":3e1})", false, 7},
      {R"({"n":"30"})", false, 7},
      {R"({"n":true})", false, 7},
      {R"({"n":null})", true, 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto doc = ParseJson(c.json);
    ASSERT_OK(doc);
    FieldReader r(*doc);
    // A preset of 7 tells an untouched variable from one that was set to zero on failure.
    int64_t n = 7;
    r.Int("n", n);
    EXPECT_EQ(r.status().has_value(), c.ok);
    EXPECT_EQ(n, c.want);
  }
}

TEST(FieldReader, WrongTypeIsReportedAfterFillingTheRest) {
  auto doc = ParseJson(R"({"port":"80","name":"web","critical":true})");
  ASSERT_OK(doc);
  FieldReader r(*doc);
  int64_t port = 0;
  std::string name;
  bool critical = false;
  // The field of the wrong type is read first, so the two reads after it show that an earlier
  // error does not stop them.
  r.Int("port", port);
  r.Text("name", name);
  r.Bool("critical", critical);
  ASSERT_FALSE(r.status().has_value());
  EXPECT_EQ(r.status().error().message(),
            "json: cannot unmarshal string into field port of type int64");
  EXPECT_EQ(port, 0);
  EXPECT_EQ(name, "web");
  EXPECT_TRUE(critical);
}

TEST(FieldReader, NullDocumentIsEmptyAndOtherValuesFail) {
  auto null_doc = ParseJson("null");
  ASSERT_OK(null_doc);
  // No field is asked for in this test: the kind of document alone settles the status, at
  // construction.
  FieldReader null_reader(*null_doc);
  EXPECT_OK(null_reader.status());
  for (std::string_view text : {"[]", "\"x\"", "3"}) {
    auto doc = ParseJson(text);
    ASSERT_OK(doc);
    FieldReader reader(*doc);
    EXPECT_FALSE(reader.status().has_value()) << text;
  }
}

}  // namespace
}  // namespace tolvanic::base
