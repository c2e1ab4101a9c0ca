/*
 * Tests the JSON layer. parse turns text into Values that keep their kind, the original number
 * text, duplicate members in order, and the line and column where each value and key ends. The
 * read_ helpers check a Value against an expected type and range and name that place in their
 * errors. write_compact and write_pretty render ordered_json with a fixed number and escape form.
 * Errors are compared through chain_text, so the exact wording is part of what is tested.
 */
#include "core/json.h"

#include <cmath>
#include <limits>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace mirvel::json {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Returns "<parsed>" on success, so a case that wrongly parses fails HasSubstr with readable
// output.
std::string parse_error(std::string_view text, std::size_t depth = kMaxDepth) {
  auto v = parse(text, depth);
  return v ? std::string("<parsed>") : v.error().chain_text();
}

TEST(JsonParse, RefusesWhatIsNotOneJsonValue) {
  struct Case {
    std::string text;
    std::string error_part;
  } cases[] = {
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {"{} x", "at line 1 column 4"},
      {"", "at line 1 column 0"},
      {"   ", "unexpected end of input"},
      {"{\"a\":1,}", "line 1"},
      {"{\"a\" 1}", "line 1"},
      {"[1,\n 2,\n tru]", "at line 3"},
      {"{\"a\":\"\xC3\x28\"}", "UTF-8"},
      {"{\"a\":\"x\ny\"}", "control character"},
  };
  // Columns count from 1, as the x in "{} x" at column 4 shows. Empty input reports column 0,
  // while input of only spaces is reported as an unexpected end.
  for (const auto& c : cases) {
    EXPECT_THAT(parse_error(c.text), HasSubstr(c.error_part)) << c.text;
  }
}

TEST(JsonParse, LimitsNesting) {
  std::string deep(200, '[');
  deep += std::string(200, ']');
  // 200 levels fail and 50 pass, so kMaxDepth lies between them.
  EXPECT_THAT(parse_error(deep), HasSubstr("recursion limit exceeded"));
  std::string ok(50, '[');
  ok += std::string(50, ']');
  EXPECT_TRUE(parse(ok));
}

TEST(JsonParse, KeepsRepeatedKeysInOrderAndPlacesValues) {
  auto v = parse("{\n  \"a\": 1,\n  \"b\": -2,\n  \"a\": 3.50\n}");
  ASSERT_TRUE(v) << v.error().chain_text();
  ASSERT_EQ(v->members.size(), 3u);
  // A non-negative whole number is Unsigned, a negative one Integer, and one with a fraction
  // Float, whose written text is kept.
  EXPECT_EQ(v->members[0].value.kind, Value::Kind::Unsigned);
  EXPECT_EQ(v->members[1].value.kind, Value::Kind::Integer);
  EXPECT_EQ(v->members[2].value.kind, Value::Kind::Float);
  EXPECT_EQ(v->members[2].value.text, "3.50");
  // find returns the last member with that key.
  EXPECT_EQ(v->find("a")->number, 3.5);  // the later one
  // Where each value ends: the last digit of the number, whatever follows it.
  EXPECT_EQ(v->members[0].value.end.line, 2u);
  EXPECT_EQ(v->members[0].value.end.column, 8u);
  EXPECT_EQ(v->members[2].value.end.line, 4u);
  EXPECT_EQ(v->members[2].value.end.column, 11u);
  EXPECT_EQ(v->members[1].key_end.column, 5u);
  // The generic form keeps a single "a", holding the later value.
  EXPECT_EQ(to_generic(*v).dump(), R"({"a":3.5,"b":-2})");
}

TEST(JsonRead, DescribesRefusalsWithPlaceAndExpectation) {
  auto v = parse("{\"n\": 1500.0, \"s\": \"5\", \"neg\": -1, \"big\": 70000, \"t\": true}");
  ASSERT_TRUE(v);
  auto err = [](auto r) { return r ? std::string("<ok>") : r.error().chain_text(); };
  // Errors give the end of the offending value: the last 0 of 1500.0 is column 12, and the closing
  // quote of "5" is column 22.
  EXPECT_EQ(err(read_unsigned(*v->find("n"), 0xFFFFFFFF, "u32")),
            "invalid type: floating point `1500.0`, expected u32 at line 1 column 12");
  EXPECT_EQ(err(read_unsigned(*v->find("s"), 0xFFFFFFFF, "u32")),
            "invalid type: string \"5\", expected u32 at line 1 column 22");
  // Whole numbers of the wrong sign or above the given maximum are value errors, unlike wrong
  // kinds, which are type errors.
  EXPECT_THAT(err(read_unsigned(*v->find("neg"), 0xFFFFFFFF, "u32")),
              StartsWith("invalid value: integer `-1`, expected u32"));
  EXPECT_THAT(err(read_unsigned(*v->find("big"), 65535, "u16")),
              StartsWith("invalid value: integer `70000`, expected u16"));
  EXPECT_THAT(err(read_string(*v->find("t"))),
              StartsWith("invalid type: boolean `true`, expected a string"));
  EXPECT_THAT(err(read_bool(*v->find("s"))),
              StartsWith("invalid type: string \"5\", expected a boolean"));
  // Values that did not come from text carry no place.
  EXPECT_EQ(err(read_bool(from_generic(nlohmann::json(nullptr)))),
            "invalid type: null, expected a boolean");
}

TEST(JsonRead, RecordFieldsSkipUnknownAndRefuseRepeatedKnownKeys) {
  constexpr std::string_view fields[] = {"a", "b"};
  std::string seen;
  // read_fields calls visit with the index into fields for each known key, in document order.
  auto visit = [&](std::size_t i, const Value&) -> Result<void> {
    seen += fields[i];
    return {};
  };
  auto ok = parse(R"({"x":1,"b":2,"x":3,"a":4})");
  ASSERT_TRUE(ok);
  EXPECT_TRUE(read_fields(*ok, "struct T", fields, visit));
  // Unknown keys are skipped even when repeated; b comes before a in the text, hence "ba".
  EXPECT_EQ(seen, "ba");

  auto twice = parse("{\"a\":1,\n\"a\":2}");
  ASSERT_TRUE(twice);
  auto r = read_fields(*twice, "struct T", fields, visit);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().chain_text(), "duplicate field `a` at line 2 column 3");

  auto list = parse("[1]");
  auto not_object = read_fields(*list, "struct T", fields, visit);
  ASSERT_FALSE(not_object);
  EXPECT_THAT(not_object.error().chain_text(),
              StartsWith("invalid type: sequence, expected struct T"));
}

TEST(JsonWrite, NumbersAndTextInTheirWrittenForm) {
  ordered_json o = ordered_json::object();
  o["whole"] = float_value(2.0);
  o["price"] = float_value(0.27);
  o["third"] = float_value(1.0 / 3.0);
  // NaN and infinity have no JSON form and are written as null.
  o["nan"] = float_value(std::nan(""));
  o["inf"] = float_value(std::numeric_limits<double>::infinity());
  o["greek"] = "μεταβλητές \"q\" \\ \n\t\x01";
  EXPECT_EQ(write_compact(o),
            "{\"whole\":2.0,\"price\":0.27,\"third\":0.3333333333333333,\"nan\":null,\"inf\":null,"
            "\"greek\":\"μεταβλητές \\\"q\\\" \\\\ \\n\\t\\u0001\"}");
  auto back = parse(write_compact(o));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->find("third")->number, 1.0 / 3.0);
}

TEST(JsonWrite, PrettyFormIndentsTwoSpacesWithoutFinalLineFeed) {
  ordered_json o = ordered_json::object();
  o["list"] = ordered_json::array({"a"});
  o["empty"] = ordered_json::array();
  o["map"] = ordered_json::object({{"k", 1}});
  // Empty arrays stay on one line, and keys keep insertion order because ordered_json is used.
  EXPECT_EQ(
      write_pretty(o),
      "{\n  \"list\": [\n    \"a\"\n  ],\n  \"empty\": [],\n  \"map\": {\n    \"k\": 1\n  }\n}");
}

}  // namespace
}  // namespace mirvel::json
