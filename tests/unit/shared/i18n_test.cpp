// Text lookup, placeholder filling and the rendering of localized errors.
#include "core/i18n.h"

#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace mirvel {
namespace {

// Restores English when a test that switched the language ends.
class LanguageGuard {
 public:
  // Always resets to English on destruction, not to the language that was set before, so tests
  // assume English is the resting state.
  explicit LanguageGuard(Language language) { set_current_language(language); }
  ~LanguageGuard() { set_current_language(Language::English); }
};

// `name` labels the case in listings through `PrintTo` and becomes the test name through the
// instantiation's name generator.
struct FillCase {
  const char* name;
  std::string text;
  TextArgs args;
  std::string expected;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const FillCase& c, std::ostream* out) {
  *out << c.name;
}

class FillPlaceholders : public ::testing::TestWithParam<FillCase> {};

// The text is scanned once. Argument values are inserted as they are and never scanned again for
// placeholders.
TEST_P(FillPlaceholders, FillsInOnePass) {
  EXPECT_EQ(fill_placeholders(GetParam().text, GetParam().args), GetParam().expected);
}

// Traces: in "{{x}}" the first '{' is followed by '{' rather than a name and '}', so it stays
// literal and "{x}" becomes "V", giving "{V}". In "{a{x}" the scan from the first '{' meets '{'
// before '}', so "{a" is kept and "{x}" is filled. "{}" is filled only by an argument whose name
// is empty. When a name is given twice, the first argument wins.
INSTANTIATE_TEST_SUITE_P(
    Table, FillPlaceholders,
    ::testing::Values(
        FillCase{"one", "No {provider} API key", {{"provider", "xAI"}}, "No xAI API key"},
        FillCase{"no_args_keep_all", "{a} and {b}", {}, "{a} and {b}"},
        FillCase{"missing_argument_stays", "{y} {x}", {{"x", "V"}}, "{y} V"},
        FillCase{"lone_brace", "a { b", {{"x", "V"}}, "a { b"},
        FillCase{"brace_at_end", "end {", {{"x", "V"}}, "end {"},
        FillCase{"brace_at_end_no_args", "end {", {}, "end {"},
        FillCase{"unclosed_name", "{x", {{"x", "V"}}, "{x"},
        FillCase{"doubled_braces", "{{x}}", {{"x", "V"}}, "{V}"},
        FillCase{"brace_inside_name", "{a{x}", {{"x", "V"}}, "{aV"},
        FillCase{"closing_first", "}{x}{", {{"x", "V"}}, "}V{"},
        FillCase{"twice", "{x}{x}", {{"x", "V"}}, "VV"},
        FillCase{"first_of_same_name_wins", "{x}", {{"x", "1"}, {"x", "2"}}, "1"},
        FillCase{"value_not_filled_again", "[{x}]", {{"x", "{y}"}, {"y", "Z"}}, "[{y}]"},
        FillCase{"value_holding_itself", "{x}", {{"x", "{x}"}}, "{x}"},
        FillCase{"empty_name_needs_empty_argument", "a{}b", {{"x", "V"}}, "a{}b"},
        FillCase{"empty_name_filled", "a{}b", {{"", "E"}}, "aEb"},
        FillCase{"case_matters", "{X}", {{"x", "V"}}, "{X}"},
        FillCase{"utf8_around",
                 "Το «{name}» — {n} λέξεις",
                 {{"name", "Ωμέγα"}, {"n", "3"}},
                 "Το «Ωμέγα» — 3 λέξεις"},
        FillCase{"several",
                 "{file} ({n} transcripts, {size})",
                 {{"size", "2 MB"}, {"file", "a.zip"}, {"n", "7"}},
                 "a.zip (7 transcripts, 2 MB)"},
        FillCase{"empty_text", "", {{"x", "V"}}, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// Dictionaries made for these tests, so that missing and empty texts can be reached.
constexpr std::string_view kEnglish =
    R"({"a.both": "Both {x}", "a.english_only": "Only English", "a.empty_greek": "Not empty",)"
    R"( "a.empty": "", "a.twice": "first", "a.twice": "second"})";
// Built so that every fallback can be reached. The Greek text lacks `a.english_only` and has an
// empty `a.empty_greek`. The English text lacks `a.greek_only`, has an empty `a.empty` and repeats
// `a.twice`.
constexpr std::string_view kGreek =
    R"({"a.both": "Και τα δύο {x}", "a.empty_greek": "", "a.greek_only": "Μόνο ελληνικά"})";

// A lookup tries the asked language, then English, then returns the key itself. An empty text
// counts as found. A repeated key resolves to its later value, "second".
TEST(TextDictionaries, LookUpFallBackToEnglishThenToTheKey) {
  TextDictionaries dictionaries(kEnglish, kGreek);
  struct Case {
    Language language;
    const char* key;
    const char* expected;
  };
  const Case cases[] = {
      {Language::English, "a.both", "Both {x}"},
      {Language::Greek, "a.both", "Και τα δύο {x}"},
      {Language::Greek, "a.english_only", "Only English"},
      {Language::English, "a.greek_only", "a.greek_only"},  // English never falls to Greek
      {Language::Greek, "a.greek_only", "Μόνο ελληνικά"},
      {Language::English, "a.missing", "a.missing"},
      {Language::Greek, "a.missing", "a.missing"},
      {Language::Greek, "a.empty_greek", ""},  // an empty text is still the Greek text
      {Language::English, "a.empty", ""},
      {Language::English, "a.twice", "second"},
      {Language::English, "A.BOTH", "A.BOTH"},  // keys match byte for byte
  };
  for (const auto& c : cases) {
    EXPECT_EQ(dictionaries.translate(c.language, c.key), c.expected)
        << language_code(c.language) << " " << c.key;
  }
}

// A dictionary that fails to parse, is not an object, or holds one non-string value is treated as
// empty as a whole. Greek lookups then fall back to English, and when both dictionaries are broken
// they return the key.
TEST(TextDictionaries, ADictionaryThatDoesNotParseIsEmpty) {
  struct Case {
    const char* name;
    std::string_view english;
    std::string_view greek;
    const char* greek_lookup;
  };
  const Case cases[] = {
      {"greek_broken", kEnglish, "{\"a.both\": ", "Both {x}"},
      {"greek_not_strings", kEnglish, R"({"a.both": "Και", "n": 5})", "Both {x}"},
      {"greek_not_object", kEnglish, R"(["a.both"])", "Both {x}"},
      {"both_broken", "", "nonsense", "a.both"},
  };
  for (const auto& c : cases) {
    TextDictionaries dictionaries(c.english, c.greek);
    EXPECT_EQ(dictionaries.translate(Language::Greek, "a.both"), c.greek_lookup) << c.name;
  }
}

// Eight threads share one `TextDictionaries` by reference, with no locking in the test, and make
// its first lookups at the same time. Even-numbered threads ask for English and odd-numbered ones
// for Greek.
TEST(TextDictionaries, FirstLookupsFromManyThreadsAgree) {
  TextDictionaries dictionaries(kEnglish, kGreek);
  std::vector<std::string> seen(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < seen.size(); ++i) {
    // `i` is captured by value because the loop variable keeps changing. Each thread writes only
    // its own slot of `seen`, so the threads never write the same element.
    threads.emplace_back([&, i] {
      seen[i] = dictionaries.translate(i % 2 ? Language::Greek : Language::English, "a.both");
    });
  }
  for (auto& thread : threads) thread.join();
  for (std::size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i], i % 2 ? "Και τα δύο {x}" : "Both {x}");
  }
}

// The free functions use the dictionaries built into the program. With no arguments, `{provider}`
// stays in the text unfilled.
TEST(Translate, UsesTheCompiledDictionaries) {
  EXPECT_EQ(translate(Language::English, "common.save"), "Save");
  EXPECT_EQ(translate(Language::Greek, "common.save"), "Αποθήκευση");
  EXPECT_EQ(translate(Language::Greek, "no.such.key"), "no.such.key");
  EXPECT_EQ(translate_with_args(Language::English, "tray.target", {{"name", "Work"}}),
            "New dictations go to: Work");
  EXPECT_EQ(translate_with_args(Language::Greek, "mic.fallback",
                                {{"name", "USB"}, {"wanted", "Headset"}}),
            "USB (προεπιλογή συστήματος, το «Headset» δεν είναι συνδεδεμένο)");
  EXPECT_EQ(translate_with_args(Language::English, "err.no_api_key", {}),
            "No {provider} API key — add it in Settings");
}

// Checks the starting language, so it relies on every earlier test that switched languages having
// restored English. `language_of_setting` gives Greek only for exactly "el"; case, spaces, empty
// and other codes give English.
TEST(CurrentLanguage, StartsEnglishAndFollowsTheSetting) {
  EXPECT_EQ(current_language(), Language::English);
  EXPECT_EQ(language_of_setting("el"), Language::Greek);
  for (const char* other : {"en", "EL", "el ", "", "de"}) {
    EXPECT_EQ(language_of_setting(other), Language::English) << other;
  }
  {
    LanguageGuard greek(Language::Greek);
    EXPECT_EQ(current_language(), Language::Greek);
  }
  EXPECT_EQ(current_language(), Language::English);
  EXPECT_EQ(language_code(Language::Greek), "el");
  EXPECT_EQ(language_code(Language::English), "en");
}

// Each builder adds one named argument, formatted by its kind. A u64 is printed in full decimal. A
// status goes through `http_status_text`. A displayed error contributes its own text without its
// source. A path has its non-UTF-8 bytes replaced. A missing argument leaves `{id}`, a missing key
// renders the key, and a builder applied to a plain message changes nothing.
TEST(LocalizedErrors, BuildersAddArgumentsInOrder) {
  struct Case {
    const char* name;
    Error error;
    const char* english;
  };
  const Case cases[] = {
      {"str", localized_arg_str(Error::localized("err.no_api_key"), "provider", "Mistral"),
       "No Mistral API key — add it in Settings"},
      {"string",
       localized_arg_string(
           localized_arg_string(Error::localized("err.local.download.no_room"), "needed", "2 GB"),
           "free", "1 GB"),
       "Not enough room on the disk: 2 GB needed, 1 GB free."},
      {"u64", localized_arg_u64(Error::localized("err.local.downloading"), "percent", 42),
       "The model for transcribing on this computer is still downloading (42%). Try again when "
       "it is done."},
      {"u64_max", localized_arg_u64(Error::localized("err.summary.nothing"), "day", UINT64_MAX),
       "Nothing was dictated on 18446744073709551615 in this project."},
      {"status", localized_arg_status(Error::localized("err.local.download.failed"), "status", 404),
       "The download failed (404 Not Found)."},
      {"status_unknown",
       localized_arg_status(Error::localized("err.local.download.failed"), "status", 599),
       "The download failed (599 <unknown status code>)."},
      {"display",
       localized_arg_display(
           Error::localized("err.import.damaged"), "detail",
           Error::message("row 3 missing from index").with_source(Error::message("not shown"))),
       "This database is damaged (row 3 missing from index)."},
      {"path", localized_arg_path(Error::localized("err.import.open"), "/tmp/a\xff.db"),
       "Could not open /tmp/a\uFFFD.db"},
      {"first_of_same_name",
       localized_arg_str(localized_arg_str(Error::localized("err.unknown_hotkey"), "id", "F25"),
                         "id", "F26"),
       "Unknown hotkey \"F25\"."},
      {"missing_argument", Error::localized("err.unknown_provider"), "Unknown provider \"{id}\"."},
      {"missing_key", Error::localized("err.not.a.key"), "err.not.a.key"},
      {"not_localized", localized_arg_str(Error::message("plain"), "x", "y"), "plain"},
  };
  // `text()` and the English rendering must agree for every case.
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.text(), c.english) << c.name;
    EXPECT_EQ(localized_error_text(Language::English, c.error), c.english) << c.name;
  }
}

// Each link of a chain is rendered in the asked language and the links are joined with ": ". Plain
// messages stay as written in any language.
TEST(LocalizedErrors, ChainsJoinWithColonsAndRenderEachLocalizedLink) {
  const Error open = localized_with_source(
      localized_arg_path(Error::localized("err.import.open"), "/home/μ/voice.db"),
      Error::message("No such file or directory"));
  EXPECT_EQ(localized_error_text(Language::English, open),
            "Could not open /home/μ/voice.db: No such file or directory");
  EXPECT_EQ(localized_error_text(Language::Greek, open),
            "Δεν ήταν δυνατό το άνοιγμα του /home/μ/voice.db: No such file or directory");

  // A plain context above a localized link above a plain cause.
  const Error chain = Error::context(
      "import failed",
      localized_with_source(Error::localized("err.import.backup"), Error::message("disk full")));
  EXPECT_EQ(localized_error_text(Language::English, chain),
            "import failed: Could not back up the history before importing: disk full");
  EXPECT_EQ(localized_error_text(Language::Greek, chain),
            "import failed: Δεν ήταν δυνατή η δημιουργία αντιγράφου ασφαλείας του ιστορικού πριν "
            "από την εισαγωγή: disk full");
  // `chain_text()` renders localized links in English.
  EXPECT_EQ(chain.chain_text(),
            "import failed: Could not back up the history before importing: disk full");

  // Two localized links, each in the language asked for.
  const Error twice = localized_with_source(Error::localized("err.local.stopped"),
                                            Error::localized("err.local.did_not_start"));
  EXPECT_EQ(localized_error_text(Language::Greek, twice),
            "Η τοπική μεταγραφή σταμάτησε και δεν ήταν δυνατό να ξεκινήσει ξανά: Η τοπική "
            "μεταγραφή δεν ξεκίνησε");

  const Error plain = Error::message("outer").with_source(Error::message("inner"));
  EXPECT_EQ(localized_error_text(Language::Greek, plain), "outer: inner");
}

// A second `localized_with_source` drops "first" rather than adding a link. The ".:" comes from
// the English text ending in a period before the joining colon.
TEST(LocalizedErrors, WithSourceReplacesTheCauseAndKeepsTheArguments) {
  Error error = localized_with_source(
      localized_arg_str(Error::localized("err.summary.nothing"), "day", "2024-05-01"),
      Error::message("first"));
  error = localized_with_source(std::move(error), Error::message("second"));
  EXPECT_EQ(error.chain_text(), "Nothing was dictated on 2024-05-01 in this project.: second");
  // An argument added after the cause keeps the cause.
  error = localized_arg_str(std::move(error), "unused", "x");
  ASSERT_NE(error.source(), nullptr);
  EXPECT_EQ(error.source()->text(), "second");
  EXPECT_EQ(error.source()->source(), nullptr);
}

// `text()` stays English even while the current language is Greek. Only `localized_error_text`
// follows the language it is given.
TEST(LocalizedErrors, DisplayTextIsEnglishWhateverTheLanguage) {
  LanguageGuard greek(Language::Greek);
  const Error error = localized_arg_str(Error::localized("err.no_api_key"), "provider", "OpenAI");
  EXPECT_EQ(error.text(), "No OpenAI API key — add it in Settings");
  EXPECT_EQ(localized_error_text(current_language(), error),
            "Δεν υπάρχει API key για OpenAI — πρόσθεσέ το στις Ρυθμίσεις");
  // Only a missing key falls back to English; a Greek text is never replaced by English.
  EXPECT_EQ(render_localized(*error.localized_key(), Language::Greek),
            "Δεν υπάρχει API key για OpenAI — πρόσθεσέ το στις Ρυθμίσεις");
}

// Each status is shown as the code, a space and its reason phrase. Codes without a known phrase,
// here 299, 512 and 999, get "<unknown status code>".
TEST(HttpStatusText, CodeSpaceAndReasonPhrase) {
  EXPECT_EQ(http_status_text(200), "200 OK");
  EXPECT_EQ(http_status_text(404), "404 Not Found");
  EXPECT_EQ(http_status_text(416), "416 Range Not Satisfiable");
  EXPECT_EQ(http_status_text(503), "503 Service Unavailable");
  EXPECT_EQ(http_status_text(511), "511 Network Authentication Required");
  EXPECT_EQ(http_status_text(299), "299 <unknown status code>");
  EXPECT_EQ(http_status_text(512), "512 <unknown status code>");
  EXPECT_EQ(http_status_text(999), "999 <unknown status code>");
}

// Each byte that cannot start valid UTF-8 becomes one U+FFFD, so "\xff\xfe" gives two. The lead
// byte "\xce" followed by '.' is an unfinished sequence and becomes one U+FFFD, while the '.' is
// kept.
TEST(PathDisplayText, ReplacesWhatIsNotUtf8) {
  EXPECT_EQ(path_display_text("/home/άννα/voice.db"), "/home/άννα/voice.db");
  EXPECT_EQ(path_display_text("/tmp/\xff\xfe.db"), "/tmp/\uFFFD\uFFFD.db");
  EXPECT_EQ(path_display_text("/tmp/\xce.db"), "/tmp/\uFFFD.db");  // a cut-off sequence
  EXPECT_EQ(path_display_text(""), "");
}

}  // namespace
}  // namespace mirvel
