// The two text dictionaries as files: shape, key list, placeholders, completeness, the
// texts fixed elsewhere in the product, and that the program carries exactly these bytes.
#include <map>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/i18n.h"
#include "core/json.h"
#include "unit/test_support.h"

namespace mirvel {

// Names the language in test listings.
void PrintTo(Language language, std::ostream* out) {
  *out << language_code(language);
}

namespace {

struct KeySpec {
  std::string key;
  std::set<std::string> placeholders;
};

// tests/fixtures/i18n/keys.txt: one key a line, in dictionary order, followed by its
// placeholders ("dash.vs.up {n} {what}"); '#' lines are comments.
std::vector<KeySpec> expected_keys() {
  std::vector<KeySpec> specs;
  std::istringstream in(test::fixture("i18n/keys.txt"));
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream words(line);
    KeySpec spec;
    words >> spec.key;
    std::string word;
    while (words >> word) spec.placeholders.insert(word.substr(1, word.size() - 2));
    specs.push_back(std::move(spec));
  }
  return specs;
}

std::string dictionary_file(Language language) {
  return test::read_file(std::filesystem::path(MIRVEL_UI_DIR) / "i18n" /
                         (std::string(language_code(language)) + ".json"));
}

using Members = std::vector<std::pair<std::string, std::string>>;

// The members in file order. Fails the test (and gives nothing) unless the text is one
// object whose values are all strings.
Members members_of(Language language) {
  const std::string code(language_code(language));
  auto parsed = json::parse(dictionary_file(language));
  EXPECT_TRUE(parsed.has_value()) << code << ": " << (parsed ? "" : parsed.error().text());
  if (!parsed) return {};
  EXPECT_TRUE(parsed->is_object()) << code << " is not one JSON object";
  Members members;
  for (const auto& member : parsed->members) {
    EXPECT_EQ(member.value.kind, json::Value::Kind::String)
        << code << ": " << member.key << " is not a string (no nesting, no other types)";
    members.emplace_back(member.key, member.value.text);
  }
  return members;
}

bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// The names of the {name} placeholders in a text, and the text without them.
std::set<std::string> placeholders_in(const std::string& text, std::string* rest = nullptr) {
  std::set<std::string> names;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '{') {
      std::size_t end = i + 1;
      while (end < text.size() && is_name_char(text[end])) ++end;
      if (end < text.size() && text[end] == '}') {
        names.insert(text.substr(i + 1, end - i - 1));
        i = end;
        continue;
      }
    }
    if (rest) rest->push_back(text[i]);
  }
  return names;
}

std::string joined(const std::set<std::string>& names) {
  std::string out;
  for (const auto& name : names) out += "{" + name + "}";
  return out.empty() ? "(none)" : out;
}

bool has_greek_letter(const std::string& text) {
  // Greek and Coptic (U+0370..U+03FF) are lead bytes CD/CE/CF; Greek Extended
  // (U+1F00..U+1FFF) is E1 BC..BF.
  for (std::size_t i = 0; i + 1 < text.size(); ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    const auto next = static_cast<unsigned char>(text[i + 1]);
    if ((b == 0xCD && next >= 0xB0) || b == 0xCE || b == 0xCF) return true;
    if (b == 0xE1 && i + 2 < text.size() && next >= 0xBC && next <= 0xBF) return true;
  }
  return false;
}

// A Greek text may be without Greek letters only when it is nothing but placeholders, the
// names that stay untranslated and unit signs ("{n} $", "{size} MB", "Mirvel {version}").
bool only_names_and_placeholders(const std::string& text) {
  static const std::set<std::string> names = {"Mirvel", "ngrok", "MB", "GB"};
  std::string rest;
  placeholders_in(text, &rest);
  std::string word;
  for (std::size_t i = 0; i <= rest.size(); ++i) {
    const char c = i < rest.size() ? rest[i] : ' ';
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) {
      word.push_back(c);
    } else {
      if (!word.empty() && names.count(word) == 0) return false;
      word.clear();
    }
  }
  return true;
}

// The words of a text that describe another operating system's desktop, not the one Mirvel
// runs on: its name and its credential store, in English and in Greek. None: nothing found.
std::string foreign_system_word(const std::string& text) {
  static const std::vector<std::string> words = {
      "Windows", "Credential Manager", "credential manager", "Διαχείριση διαπιστευτηρίων",
      "διαχείριση διαπιστευτηρίων", "Διαχείρισης διαπιστευτηρίων", "διαχείρισης διαπιστευτηρίων",
      // Windows wording for programs, the
      // computer and spreadsheets.
      "exe name", "όνομα exe", "this PC", "for Excel", "για το Excel"};
  for (const auto& word : words) {
    if (text.find(word) != std::string::npos) return word;
  }
  return {};
}

bool ends_with(const std::string& text, std::string_view suffix) {
  return text.size() >= suffix.size() &&
         text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

class Dictionaries : public ::testing::TestWithParam<Language> {};

TEST_P(Dictionaries, AreFlatObjectsOfStringsWithoutRepeatedKeys) {
  const Members members = members_of(GetParam());
  std::set<std::string> seen;
  for (const auto& [key, text] : members) {
    EXPECT_TRUE(seen.insert(key).second) << key << " appears twice";
  }
}

TEST_P(Dictionaries, HoldTheKeysInTheirOrderOneKeyALine) {
  const Members members = members_of(GetParam());
  const std::vector<KeySpec> expected = expected_keys();
  ASSERT_EQ(expected.size(), 439u);
  std::vector<std::string> keys;
  for (const auto& member : members) keys.push_back(member.first);
  std::vector<std::string> wanted;
  for (const auto& spec : expected) wanted.push_back(spec.key);
  EXPECT_EQ(keys, wanted);

  // "{", then one line per key ("  \"key\": \"text\"," and no comma on the last), "}".
  std::istringstream in(dictionary_file(GetParam()));
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), wanted.size() + 2);
  EXPECT_EQ(lines.front(), "{");
  EXPECT_EQ(lines.back(), "}");
  for (std::size_t i = 0; i < wanted.size(); ++i) {
    const std::string& line = lines[i + 1];
    EXPECT_EQ(line.rfind("  \"" + wanted[i] + "\": \"", 0), 0u) << "line " << i + 2 << ": " << line;
    EXPECT_EQ(ends_with(line, "\","), i + 1 < wanted.size()) << "line " << i + 2 << ": " << line;
  }
}

TEST_P(Dictionaries, UseExactlyThePlaceholdersOfEachKey) {
  std::map<std::string, std::set<std::string>> expected;
  for (const auto& spec : expected_keys()) expected[spec.key] = spec.placeholders;
  for (const auto& [key, text] : members_of(GetParam())) {
    auto it = expected.find(key);
    if (it == expected.end()) continue;  // reported by the key-list test
    EXPECT_EQ(joined(placeholders_in(text)), joined(it->second)) << key << ": " << text;
  }
}

TEST_P(Dictionaries, HaveNoEmptyTextAndEveryOneHasItsOther) {
  const Members members = members_of(GetParam());
  std::set<std::string> keys;
  for (const auto& [key, text] : members) {
    keys.insert(key);
    EXPECT_FALSE(text.empty()) << key << " is empty";
  }
  for (const auto& key : keys) {
    if (ends_with(key, ".one")) {
      EXPECT_TRUE(keys.count(key.substr(0, key.size() - 4) + ".other")) << key;
    }
    if (ends_with(key, ".other")) {
      EXPECT_TRUE(keys.count(key.substr(0, key.size() - 6) + ".one")) << key;
    }
  }
}

TEST_P(Dictionaries, AreTheBytesCompiledIntoTheProgram) {
  EXPECT_TRUE(dictionary_bytes(GetParam()) == dictionary_file(GetParam()))
      << language_code(GetParam()) << ".json differs from the compiled-in copy";
}

// Mirvel runs on a Linux desktop: its texts speak of the desktop, its keyboard settings
// and the system keyring.
TEST_P(Dictionaries, NameNoOtherOperatingSystem) {
  for (const auto& [key, text] : members_of(GetParam())) {
    EXPECT_EQ(foreign_system_word(text), "") << key << ": " << text;
  }
}

// Only the graphics-card engine's own texts (and the warning that there is no card) speak of
// the card: nothing else (the question before the downloaded files are removed, for one) may
// suggest an engine for it elsewhere.
TEST_P(Dictionaries, NameTheGraphicsCardOnlyInItsEngineTexts) {
  for (const auto& [key, text] : members_of(GetParam())) {
    const bool card_text = key.find(".gpu") != std::string::npos || key == "err.local.unpack" ||
                           key == "local.warning";
    if (card_text) continue;
    for (const char* word : {"graphics card", "κάρτα γραφικών", "κάρτας γραφικών"}) {
      EXPECT_EQ(text.find(word), std::string::npos) << key << ": " << text;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(BothLanguages, Dictionaries,
                         ::testing::Values(Language::English, Language::Greek),
                         [](const auto& info) { return std::string(language_code(info.param)); });

// Texts fixed word for word by the product (errors, tray, overlay, approval page, AI
// clients, plural pairs), in tests/fixtures/i18n/quoted_texts.json.
TEST(DictionaryTexts, MatchTheFixedTexts) {
  auto fixed = json::parse(test::fixture("i18n/quoted_texts.json"));
  ASSERT_TRUE(fixed.has_value()) << fixed.error().text();
  for (Language language : {Language::English, Language::Greek}) {
    std::map<std::string, std::string> texts;
    for (const auto& [key, text] : members_of(language)) texts[key] = text;
    const json::Value* expected = fixed->find(language_code(language));
    ASSERT_NE(expected, nullptr);
    ASSERT_GT(expected->members.size(), language == Language::English ? 100u : 30u);
    for (const auto& member : expected->members) {
      EXPECT_EQ(texts[member.key], member.value.text)
          << language_code(language) << " " << member.key;
    }
  }
}

TEST(DictionaryTexts, GreekTextsAreGreekUnlessOnlyNamesAndPlaceholders) {
  for (const auto& [key, text] : members_of(Language::Greek)) {
    EXPECT_TRUE(has_greek_letter(text) || only_names_and_placeholders(text)) << key << ": " << text;
  }
}

TEST(DictionaryTexts, GreekCheckTellsNamesFromUntranslatedText) {
  EXPECT_TRUE(has_greek_letter("Αποθήκευση"));
  EXPECT_TRUE(has_greek_letter("ἀρχή"));  // Greek Extended
  EXPECT_FALSE(has_greek_letter("Save — «x»"));
  EXPECT_TRUE(only_names_and_placeholders("{n} $"));
  EXPECT_TRUE(only_names_and_placeholders("{size} MB"));
  EXPECT_TRUE(only_names_and_placeholders("Mirvel {version}"));
  EXPECT_TRUE(only_names_and_placeholders("{from}–{to}: {time}"));
  EXPECT_FALSE(only_names_and_placeholders("Save {n}"));
  EXPECT_FALSE(only_names_and_placeholders("Mirvel is ready"));
}

TEST(DictionaryTexts, OtherSystemCheckFindsItsNamesInBothLanguages) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"As Windows is set", "Windows"},
      {"Stored in Windows Credential Manager on this PC.", "Windows"},
      {"Saved in Credential Manager.", "Credential Manager"},
      {"Όπως τα Windows", "Windows"},
      {"Φυλάσσεται στη Διαχείριση διαπιστευτηρίων.", "Διαχείριση διαπιστευτηρίων"},
      {"Άνοιξε τη διαχείριση διαπιστευτηρίων.", "διαχείριση διαπιστευτηρίων"},
      {"Whether Mirvel's windows are light or dark.", ""},
      {"Stored in the system keyring on this computer.", ""},
      {"One exe name per line.", "exe name"},
      {"Ένα όνομα exe ανά γραμμή.", "όνομα exe"},
      {"CSV files for Excel", "for Excel"},
      {"αρχεία CSV για το Excel", "για το Excel"},
      {"One program per line, named as its program file is (for example code).", ""},
      {"Φυλάσσεται στην κλειδοθήκη του συστήματος.", ""},
  };
  for (const auto& [text, found] : cases) EXPECT_EQ(foreign_system_word(text), found) << text;
}

}  // namespace
}  // namespace mirvel
