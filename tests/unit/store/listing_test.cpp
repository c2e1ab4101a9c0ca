// The listing arguments as the pages send them: every accepted form and every refusal
// with the exact text the page receives.
#include "core/listing.h"

#include <gtest/gtest.h>

namespace mirvel {
namespace {

// Converts the JSON text with from_generic into the json::Value that filter_argument and
// cursor_argument read.
json::Value args(const char* text) {
  return json::from_generic(json::ordered_json::parse(text));
}

struct FilterCase {
  const char* arguments;
  Filter expected;
};

// The cases accept an object filter with keys in any order and unknown keys ignored. They accept a
// scope given as {kind, id} or as a [kind, id] array, with a null id allowed where no id is
// needed. A null day means no day, while "" is kept as an empty day. They also accept a filter
// given as an array [query, scope, day] with its trailing items optional, and a negative project
// id.
TEST(Listing, FilterForms) {
  const FilterCase cases[] = {
      {R"({"filter":{}})", Filter{}},
      {R"({"filter":{"query":"a b","scope":{"kind":"project","id":7},"day":"2024-03-01"}})",
       Filter{"a b", Scope::project(7), "2024-03-01"}},
      {R"({"filter":{"scope":{"id":7,"kind":"project"},"other":[1]}})",
       Filter{"", Scope::project(7), std::nullopt}},
      {R"({"filter":{"scope":{"kind":"unassigned","id":null},"day":null}})",
       Filter{"", Scope::unassigned(), std::nullopt}},
      {R"({"filter":{"scope":{"kind":"all"},"day":""}})", Filter{"", Scope::all(), ""}},
      {R"({"filter":{"scope":["project",-3]}})", Filter{"", Scope::project(-3), std::nullopt}},
      {R"({"filter":{"scope":["all",null]}})", Filter{}},
      {R"({"filter":["x"]})", Filter{"x", Scope::all(), std::nullopt}},
      {R"({"filter":["x",{"kind":"unassigned"},"2024-01-02"]})",
       Filter{"x", Scope::unassigned(), "2024-01-02"}},
  };
  for (const auto& c : cases) {
    auto filter = filter_argument(args(c.arguments), "list_entries");
    ASSERT_TRUE(filter) << c.arguments << ": " << filter.error().chain_text();
    EXPECT_EQ(*filter, c.expected) << c.arguments;
  }
}

struct RefusalCase {
  const char* arguments;
  const char* message;
};

// Each refusal is prefixed with the argument and command names. A missing filter key instead gets
// its own message, with no prefix.
TEST(Listing, FilterRefusals) {
  const std::string prefix = "invalid args `filter` for command `list_entries`: ";
  // query may not be null even though day may be. The kind is case sensitive, unassigned refuses a
  // non-null id, and a project id must be a whole i64, given as a number.
  const RefusalCase cases[] = {
      {R"({})", nullptr},
      {R"({"filter":null})", "invalid type: null, expected struct Filter"},
      {R"({"filter":"x"})", "invalid type: string \"x\", expected struct Filter"},
      {R"({"filter":{"query":null}})", "invalid type: null, expected a string"},
      {R"({"filter":{"query":5}})", "invalid type: integer `5`, expected a string"},
      {R"({"filter":{"day":7}})", "invalid type: integer `7`, expected a string"},
      {R"({"filter":{"scope":null}})", "invalid type: null, expected adjacently tagged enum Scope"},
      {R"({"filter":{"scope":"all"}})",
       "invalid type: string \"all\", expected adjacently tagged enum Scope"},
      {R"({"filter":{"scope":{"kind":"Project","id":7}}})",
       "unknown variant `Project`, expected `all`, `unassigned` or `project`"},
      {R"({"filter":{"scope":{"kind":"unassigned","id":7}}})",
       "invalid type: integer `7`, expected unit"},
      {R"({"filter":{"scope":{"kind":"project"}}})", "missing field `id`"},
      {R"({"filter":{"scope":{"kind":"project","id":null}}})", "invalid type: null, expected i64"},
      {R"({"filter":{"scope":{"kind":"project","id":1.5}}})",
       "invalid type: floating point `1.5`, expected i64"},
      {R"({"filter":{"scope":{"kind":"project","id":"7"}}})",
       "invalid type: string \"7\", expected i64"},
      {R"({"filter":{"scope":{"id":7}}})", "missing field `kind`"},
      {R"({"filter":{"scope":{"kind":5}}})",
       "invalid type: integer `5`, expected variant identifier"},
      {R"({"filter":{"scope":["project"]}})",
       "invalid length 1, expected adjacently tagged enum Scope"},
      {R"({"filter":{"scope":["all",null,1]}})",
       "invalid length 3, expected fewer elements in array"},
      {R"({"filter":["a",{"kind":"all"},null,1]})",
       "invalid length 4, expected fewer elements in array"},
  };
  for (const auto& c : cases) {
    auto filter = filter_argument(args(c.arguments), "list_entries");
    ASSERT_FALSE(filter) << c.arguments;
    // nullptr marks the case where the filter key is absent.
    const std::string expected = c.message == nullptr
                                     ? "command list_entries missing required key filter"
                                     : prefix + c.message;
    EXPECT_EQ(filter.error().chain_text(), expected) << c.arguments;
  }
}

// A missing or null cursor means the first page. An object cursor takes its keys in any order and
// ignores extras, and an array cursor is [created_at, id] over the full i64 range.
TEST(Listing, CursorFormsAndRefusals) {
  const std::pair<const char*, std::optional<Cursor>> accepted[] = {
      {R"({})", std::nullopt},
      {R"({"cursor":null})", std::nullopt},
      {R"({"cursor":{"created_at":5,"id":2}})", Cursor{5, 2}},
      {R"({"cursor":{"id":2,"x":"y","created_at":-5}})", Cursor{-5, 2}},
      {R"({"cursor":[5,2]})", Cursor{5, 2}},
      {R"({"cursor":[9223372036854775807,-9223372036854775808]})", Cursor{INT64_MAX, INT64_MIN}},
  };
  for (const auto& [text, expected] : accepted) {
    auto cursor = cursor_argument(args(text), "list_entries");
    ASSERT_TRUE(cursor) << text << ": " << cursor.error().chain_text();
    EXPECT_EQ(*cursor, expected) << text;
  }

  const std::string prefix = "invalid args `cursor` for command `list_entries`: ";
  // A value of one more than the largest i64 is refused as out of range, not wrapped. Arrays must
  // hold exactly two items.
  const RefusalCase refused[] = {
      {R"({"cursor":{"created_at":5}})", "missing field `id`"},
      {R"({"cursor":{"id":5}})", "missing field `created_at`"},
      {R"({"cursor":{"created_at":"5","id":1}})", "invalid type: string \"5\", expected i64"},
      {R"({"cursor":{"created_at":1.5,"id":1}})",
       "invalid type: floating point `1.5`, expected i64"},
      {R"({"cursor":{"created_at":9223372036854775808,"id":1}})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"cursor":[1]})", "invalid length 1, expected struct Cursor with 2 elements"},
      {R"({"cursor":[1,2,3]})", "invalid length 3, expected fewer elements in array"},
      {R"({"cursor":"x"})", "invalid type: string \"x\", expected struct Cursor"},
  };
  for (const auto& c : refused) {
    auto cursor = cursor_argument(args(c.arguments), "list_entries");
    ASSERT_FALSE(cursor) << c.arguments;
    EXPECT_EQ(cursor.error().chain_text(), prefix + c.message) << c.arguments;
  }
}

// Reading from parsed text adds the parser's line and column to the refusal.
TEST(Listing, ReadersPlaceRefusalsInParsedText) {
  auto value = json::parse(R"({"kind": "Everything"})");
  ASSERT_TRUE(value);
  auto scope = read_scope(*value);
  ASSERT_FALSE(scope);
  EXPECT_EQ(scope.error().text(),
            "unknown variant `Everything`, expected `all`, `unassigned` or `project` at line 1 "
            "column 21");
}

// Whatever order the fields are set in, created_at is written before id.
TEST(Listing, CursorIsWrittenCreatedAtFirst) {
  EXPECT_EQ(json::write_compact(cursor_json(Cursor{1700000000000, 42})),
            R"({"created_at":1700000000000,"id":42})");
}

}  // namespace
}  // namespace mirvel
