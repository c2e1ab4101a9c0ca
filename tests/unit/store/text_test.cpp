// The pure text functions of the store: search folding, word counts, tray labels and the
// source hash of day summaries.
#include <gtest/gtest.h>

#include "core/store/entries.h"
#include "core/store/projects.h"
#include "core/store/summaries.h"

namespace mirvel {
namespace {

TEST(StoreText, SearchFolding) {
  const std::pair<const char*, const char*> cases[] = {
      {"Καλημέρα ΚΟΣΜΕ", "καλημερα κοσμε"},
      {"ΟΔΟΣ", "οδοσ"},                      // final sigma compares as sigma
      {"οδος", "οδοσ"},                      // also when typed as final sigma
      {"Ελλάδα, ΆΡΤΑ ΐ", "ελλαδα, αρτα ι"},  // tonos and dialytika go
      {"Crème Brûlée", "creme brulee"},      // decomposed, marks removed
      {"Cre\xCC\x80me", "creme"},            // an already decomposed mark
      {"\xEF\xAC\x81le", "\xEF\xAC\x81le"},  // the ligature U+FB01 stays one character
      {"\xEF\xBC\xA1", "\xEF\xBD\x81"},      // full-width A lower-cases, stays full-width
      {"\xC4\xB0stanbul", "istanbul"},       // U+0130 -> i + U+0307, and the mark goes
      {"Hello,  World!", "hello,  world!"},  // both spaces and the punctuation stay
      {"ΣΑΣ Σ", "σασ σ"},
      {"", ""},
  };
  for (const auto& [text, folded] : cases) {
    EXPECT_EQ(normalize_search_text(text), folded) << text;
  }
}

TEST(StoreText, WordCount) {
  const std::pair<const char*, std::int64_t> cases[] = {
      {"", 0},
      {" \t\n\r  \n", 0},
      {"one two three", 3},
      {"one  two   three", 3},
      {"a\xC2\xA0"
       "b",
       2},  // no-break space separates
      {"a\xE3\x80\x80"
       "b",
       2},  // ideographic space
      {"a\xE2\x80\x8B"
       "b",
       1},  // zero-width space is not White_Space
      {"well-known, fact.", 2},
      {"  leading and trailing  ", 3},
      {"Καλημέρα κόσμε", 2},
  };
  for (const auto& [text, words] : cases) EXPECT_EQ(count_words(text), words) << text;
}

TEST(StoreText, TrayLabels) {
  const std::string forty(40, 'x');
  EXPECT_EQ(shorten_40(forty), forty);
  EXPECT_EQ(shorten_40(forty + "y"), std::string(39, 'x') + "\xE2\x80\xA6");
  std::string greek;
  for (int i = 0; i < 40; ++i) greek += "\xCE\xB1";  // 40 letters, 80 bytes
  EXPECT_EQ(shorten_40(greek), greek);
  EXPECT_EQ(shorten_40(greek + "\xCE\xB2"), greek.substr(0, 78) + "\xE2\x80\xA6");
  EXPECT_EQ(shorten_40("R&D"), "R&&D");
  // Doubling after the cut: the label may grow beyond 40 characters.
  EXPECT_EQ(shorten_40(std::string(41, '&')), std::string(78, '&') + "\xE2\x80\xA6");
}

TEST(StoreText, SourceHashVectors) {
  auto entry = [](std::int64_t id, std::string text) {
    Entry e;
    e.id = id;
    e.text = std::move(text);
    e.raw_text = "ignored";
    e.model = "ignored";
    return e;
  };
  EXPECT_EQ(summary_source_hash("", {}), "af64724c8602eb6e");
  EXPECT_EQ(summary_source_hash("abc", {}), "fc182483ee0806dc");
  std::vector<Entry> one{entry(1, "abc")};
  EXPECT_EQ(summary_source_hash("abc", one), "3a0cf321c46751c4");
  std::vector<Entry> two{entry(1, "abc"), entry(2, "abc")};
  EXPECT_EQ(summary_source_hash("abc", two), "f0be8f1d5ae9c477");

  // Order and the boundary between texts count.
  std::vector<Entry> swapped{entry(2, "abc"), entry(1, "abc")};
  EXPECT_NE(summary_source_hash("abc", swapped), summary_source_hash("abc", two));
  std::vector<Entry> shifted{entry(1, "ab"), entry(2, "cabc")};
  std::vector<Entry> unshifted{entry(1, "abc"), entry(2, "abc")};
  EXPECT_NE(summary_source_hash("", shifted), summary_source_hash("", unshifted));
  // A negative id is hashed as its two's complement.
  EXPECT_EQ(summary_source_hash("", std::vector<Entry>{entry(-1, "")}).size(), 16u);
}

TEST(StoreText, DefaultSummaryPrompt) {
  EXPECT_EQ(kDefaultSummaryPrompt.size(), 365u);
  EXPECT_TRUE(kDefaultSummaryPrompt.starts_with(
      "Summarise what was dictated on this day for this project.\n\n- Start"));
  EXPECT_TRUE(kDefaultSummaryPrompt.ends_with("fits on one screen."));
}

}  // namespace
}  // namespace mirvel
