/*
 * Checks how a day summary is built, reused, rewritten and rejected, and how a prompt suggestion
 * is built, against a fake chat server. The first tests cover the pure texts: the fixed
 * instructions, the transcript and sample inputs, the JSON form and the sample budget. The fixture
 * tests seed dictations through add(), queue a canned reply with server_.push_reply, call
 * write_day_summary or suggest_prompt, and then compare the exact request body, the stored row and
 * the usage rows. set_now moves the store's clock between calls, so created_at shows whether a
 * summary was reused or written again.
 */
#include "core/summary/day_summary.h"

#include <gtest/gtest.h>

#include "core/i18n.h"
#include "core/store/projects.h"
#include "core/store/summaries.h"
#include "summary_fixture.h"

namespace mirvel {
namespace {

using test::chat_reply;
using test::key_of;
using test::kModel;
using test::local_ms;

// Splits on every line feed and keeps the piece after the last one, so "a\n" gives {"a", ""} and
// an empty text gives one empty line.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  for (auto at = text.find('\n'); at != std::string_view::npos; at = text.find('\n')) {
    lines.push_back(text.substr(0, at));
    text.remove_prefix(at + 1);
  }
  lines.push_back(text);
  return lines;
}

// Counts only bytes that are not UTF-8 continuation bytes (10xxxxxx), so a two-byte ω counts once
// and a four-byte emoji counts once.
std::size_t characters(std::string_view text) {
  std::size_t n = 0;
  for (char c : text) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

// Only text and time matter to the summary and sample inputs; the time defaults to "10:00" for
// tests that ignore it.
Entry entry_with(std::string text, std::string time = "10:00") {
  Entry e;
  e.text = std::move(text);
  e.time = std::move(time);
  return e;
}

std::string repeat(std::string_view unit, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += unit;
  return out;
}

TEST(SummaryTexts, FixedInstructions) {
  EXPECT_EQ(kSummaryInstructions.size(), 592u);
  const auto summary = lines_of(kSummaryInstructions);
  ASSERT_EQ(summary.size(), 8u);
  EXPECT_EQ(summary[1], "");
  EXPECT_EQ(summary[2], "Rules:");
  EXPECT_EQ(summary[6], "");
  // The last line introduces the project's own prompt, which the summary request appends after one
  // line feed (see the expected instructions in the tests below).
  EXPECT_EQ(summary[7], "The user's instructions for this project's summaries:");

  EXPECT_EQ(kSuggestionInstructions.size(), 728u);
  EXPECT_EQ(characters(kSuggestionInstructions), 724u);
  const auto suggestion = lines_of(kSuggestionInstructions);
  ASSERT_EQ(suggestion.size(), 8u);
  EXPECT_EQ(suggestion[1], "");
  EXPECT_EQ(suggestion[4],
            "- Address the summariser directly (\"Summarise\u2026\", \"List\u2026\"). Say what "
            "matters for this project, which sections to produce and how long the summary may "
            "be.");
  EXPECT_EQ(suggestion[7],
            "- Write the prompt in the language most of the sample is in; English if there is "
            "no sample.");
}

TEST(SummaryTexts, Inputs) {
  const std::vector<Entry> one = {entry_with("hello", "09:05")};
  EXPECT_EQ(summary_input(one), "<transcripts>\n[09:05] hello\n</transcripts>");
  // With no dictations, the transcripts block is only the opening and closing tags.
  EXPECT_EQ(summary_input({}), "<transcripts>\n</transcripts>");
  EXPECT_EQ(suggestion_input("Work", ""), "Project: Work\n<sample>\n</sample>");
  // The sample is placed verbatim between the tags, so its own trailing line feed puts the closing
  // tag on its own line.
  EXPECT_EQ(suggestion_input("Έργο", "a\nb\n"), "Project: Έργο\n<sample>\na\nb\n</sample>");
}

TEST(SummaryTexts, SerializedSummary) {
  // Fields in aggregate order: project id, day, text, model, created_at, prompt, stale.
  DaySummary s{7, "2025-03-04", "Text \"q\"", "m", 1741083000123, "p\nq", true};
  EXPECT_EQ(serialize_day_summary(s),
            R"({"project_id":7,"day":"2025-03-04","text":"Text \"q\"","model":"m",)"
            R"("created_at":1741083000123,"prompt":"p\nq","stale":true})");
  // An unassigned summary serialises its project as JSON null, not as 0 or a missing key.
  s.project_id.reset();
  s.stale = false;
  EXPECT_EQ(serialize_day_summary(s),
            R"({"project_id":null,"day":"2025-03-04","text":"Text \"q\"","model":"m",)"
            R"("created_at":1741083000123,"prompt":"p\nq","stale":false})");
}

// The sample budget counts characters, not bytes; line feeds are free; a cut never splits
// a character.
TEST(SuggestionSample, Budget) {
  const std::string a1000 = repeat("a", 1000);
  const std::string greek5000 = repeat("\u03c9", 5000);  // two bytes each
  struct Case {
    const char* name;
    std::vector<Entry> entries;
    std::string expected;
  };
  // The default budget is 4000 characters, with entries taken newest first. For example, in the
  // "cut between greek" case, 3998 b's leave room for only αβ, and "c" is dropped once the budget
  // is spent.
  const std::vector<Case> cases = {
      {"long newest only",
       {entry_with(repeat("x", 5000)), entry_with("older")},
       repeat("x", 4000) + "\n"},
      {"four of 1000",
       {entry_with(a1000), entry_with(a1000), entry_with(a1000), entry_with(a1000),
        entry_with("fifth")},
       repeat(a1000 + "\n", 4)},
      {"greek counted in characters", {entry_with(greek5000)}, repeat("\u03c9", 4000) + "\n"},
      {"cut between greek characters",
       {entry_with(repeat("b", 3998)), entry_with("\u03b1\u03b2\u03b3"), entry_with("c")},
       repeat("b", 3998) + "\n\u03b1\u03b2\n"},
      {"four-byte characters",
       {entry_with(repeat("\U0001F600", 3999)), entry_with("\U0001F601z")},
       repeat("\U0001F600", 3999) + "\n\U0001F601\n"},
      {"empty text costs nothing", {entry_with(""), entry_with("ab")}, "\nab\n"},
      {"line breaks inside count", {entry_with("a\nb")}, "a\nb\n"},
      {"no dictations", {}, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(suggestion_sample(c.entries), c.expected) << c.name;
  }
  // An explicit budget of 2 cuts "abc" to "ab", and the next entry "d" no longer fits.
  EXPECT_EQ(suggestion_sample(std::vector<Entry>{entry_with("abc"), entry_with("d")}, 2), "ab\n");
}

// Names a suite for the tests that need the store, the fake server and a chat client.
class DaySummaryTest : public test::SummaryTest {};

TEST_F(DaySummaryTest, WritesTheDayWithTheExactRequestAndStoresIt) {
  auto work = create_project(store(), "Work", "");
  ASSERT_TRUE(work);
  ASSERT_TRUE(set_summary_prompt(store(), *work, "List the decisions."));
  // Stored out of order: the day's dictations go to the model oldest first.
  add("Δεύτερο: call the supplier\nand ask", *work, local_ms(2025, 3, 4, 11, 40));
  add("first <thing> & \"quoted\"", *work, local_ms(2025, 3, 4, 9, 5));
  add("late", *work, local_ms(2025, 3, 4, 23, 59));
  add("other project's day", std::nullopt, local_ms(2025, 3, 4, 10, 0));
  add("next day", *work, local_ms(2025, 3, 5, 0, 0));

  // The reply has leading and trailing white space, which must be trimmed before storing. The
  // counts 321 and 45 must appear unchanged in the usage row.
  server_.push_reply(chat_reply("  The day was about suppliers.\n", 321, 45));
  auto chat = client();
  auto written = write_day_summary(store(), &chat, *work, "2025-03-04", false);
  ASSERT_TRUE(written) << written.error().chain_text();

  // The project's prompt follows the fixed instructions after a single line feed.
  const std::string instructions = std::string(kSummaryInstructions) + "\nList the decisions.";
  // Entries go out sorted by time as "[HH:MM] text" lines, with no escaping of <, & or quotes, and
  // with an entry's inner line feed kept.
  const std::string input =
      "<transcripts>\n"
      "[09:05] first <thing> & \"quoted\"\n"
      "[11:40] Δεύτερο: call the supplier\nand ask\n"
      "[23:59] late\n"
      "</transcripts>";
  auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, "/v1/chat/completions");
  EXPECT_EQ(requests[0].body,
            llm::chat_request_body(Provider::OpenAI, kModel, instructions, input));

  EXPECT_EQ(written->project_id, *work);
  EXPECT_EQ(written->day, "2025-03-04");
  EXPECT_EQ(written->text, "The day was about suppliers.");
  EXPECT_EQ(written->model, kModel);
  EXPECT_EQ(written->prompt, "List the decisions.");
  // created_at comes from the store's clock at writing time, not from any dictation's time.
  EXPECT_EQ(written->created_at, local_ms(2025, 3, 4, 18, 30));
  EXPECT_FALSE(written->stale);
  auto stored = stored_summary(store(), *work, "2025-03-04");
  ASSERT_TRUE(stored && *stored);
  // What is returned is exactly what was stored, so later reads see the same summary.
  EXPECT_EQ(**stored, *written);
  EXPECT_EQ(usage_rows(), std::vector<std::string>{"summary openai sum-model 321 45"});
}

TEST_F(DaySummaryTest, CurrentSummaryIsReusedWithoutAClient) {
  add("hello", std::nullopt, local_ms(2025, 3, 4, 9, 5));
  server_.push_reply(chat_reply("Greeted."));
  auto chat = client();
  auto first = write_day_summary(store(), &chat, std::nullopt, "2025-03-04", false);
  ASSERT_TRUE(first) << first.error().chain_text();
  EXPECT_EQ(first->project_id, std::nullopt);

  // The clock is moved so that a reused summary can be told apart from a rewritten one: a reused
  // one keeps the first created_at.
  set_now(local_ms(2025, 3, 4, 19, 0));
  // A current summary is returned whether or not a client is given, and no request is made either
  // way.
  for (const llm::ChatClient* with :
       {static_cast<const llm::ChatClient*>(nullptr), static_cast<const llm::ChatClient*>(&chat)}) {
    auto again = write_day_summary(store(), with, std::nullopt, "2025-03-04", false);
    ASSERT_TRUE(again) << again.error().chain_text();
    EXPECT_EQ(*again, *first);
  }
  EXPECT_EQ(server_.request_count(), 1u);
  EXPECT_EQ(usage_rows().size(), 1u);

  // Forcing asks the model, so it needs a client.
  auto forced = write_day_summary(store(), nullptr, std::nullopt, "2025-03-04", true);
  ASSERT_FALSE(forced);
  EXPECT_EQ(key_of(forced.error()), "err.no_provider_key");
  EXPECT_EQ(localized_error_text(Language::English, forced.error()),
            "No API key for your AI provider \u2014 add it in Settings");

  server_.push_reply(chat_reply("Greeted again."));
  auto rewritten = write_day_summary(store(), &chat, std::nullopt, "2025-03-04", true);
  ASSERT_TRUE(rewritten) << rewritten.error().chain_text();
  EXPECT_EQ(rewritten->text, "Greeted again.");
  EXPECT_EQ(rewritten->created_at, local_ms(2025, 3, 4, 19, 0));
  EXPECT_EQ(server_.request_count(), 2u);
}

TEST_F(DaySummaryTest, StaleSummaryIsRewritten) {
  auto work = create_project(store(), "Work", "");
  ASSERT_TRUE(work);
  const auto id = add("draft plan", *work, local_ms(2025, 3, 4, 9, 0));
  auto chat = client();
  server_.push_reply(chat_reply("About a draft."));
  ASSERT_TRUE(write_day_summary(store(), &chat, *work, "2025-03-04", false));

  // An edited dictation: the stored summary no longer matches, and no client is no excuse.
  ASSERT_TRUE(update_entry_text(store(), id, "final plan"));
  auto no_client = write_day_summary(store(), nullptr, *work, "2025-03-04", false);
  ASSERT_FALSE(no_client);
  EXPECT_EQ(key_of(no_client.error()), "err.no_provider_key");

  server_.push_reply(chat_reply("About the final plan."));
  set_now(local_ms(2025, 3, 4, 20, 0));
  auto again = write_day_summary(store(), &chat, *work, "2025-03-04", false);
  ASSERT_TRUE(again) << again.error().chain_text();
  EXPECT_EQ(again->text, "About the final plan.");
  EXPECT_FALSE(again->stale);
  auto [instructions, input] = texts_of(server_.requests().back());
  EXPECT_EQ(input, "<transcripts>\n[09:00] final plan\n</transcripts>");

  // A changed prompt makes it stale as well; the new prompt is the one sent and stored.
  ASSERT_TRUE(set_summary_prompt(store(), *work, "Only the next steps."));
  server_.push_reply(chat_reply("Next: nothing."));
  auto third = write_day_summary(store(), &chat, *work, "2025-03-04", false);
  ASSERT_TRUE(third) << third.error().chain_text();
  EXPECT_EQ(third->prompt, "Only the next steps.");
  EXPECT_EQ(texts_of(server_.requests().back()).first,
            std::string(kSummaryInstructions) + "\nOnly the next steps.");
  EXPECT_EQ(server_.request_count(), 3u);
}

// An empty day is reported first: before reuse of a stored summary, before force and before the
// client check. So all four combinations fail with the same key and send nothing.
TEST_F(DaySummaryTest, NothingDictatedWinsOverEverythingElse) {
  auto work = create_project(store(), "Work", "");
  ASSERT_TRUE(work);
  add("elsewhere", *work, local_ms(2025, 3, 5, 9, 0));
  // An existing summary for the empty day does not turn the failure into a reuse.
  ASSERT_TRUE(upsert_summary(store(), *work, "2025-03-04", "old", "m", "p", "0000000000000000"));
  auto chat = client();
  for (const bool force : {false, true}) {
    for (const llm::ChatClient* with : {static_cast<const llm::ChatClient*>(nullptr),
                                        static_cast<const llm::ChatClient*>(&chat)}) {
      auto result = write_day_summary(store(), with, *work, "2025-03-04", force);
      ASSERT_FALSE(result);
      EXPECT_EQ(key_of(result.error()), "err.summary.nothing");
      EXPECT_EQ(localized_error_text(Language::English, result.error()),
                "Nothing was dictated on 2025-03-04 in this project.");
    }
  }
  EXPECT_EQ(server_.request_count(), 0u);
}

TEST_F(DaySummaryTest, FailedRequestsStoreNothing) {
  add("hello", std::nullopt, local_ms(2025, 3, 4, 9, 5));
  ASSERT_TRUE(upsert_summary(store(), std::nullopt, "2025-03-04", "earlier", "old-model", "p",
                             "0000000000000000"));
  auto chat = client();

  // A reply of only white space is no summary, but the provider charged for it.
  server_.push_reply(chat_reply(" \n\t ", 50, 1));
  auto blank = write_day_summary(store(), &chat, std::nullopt, "2025-03-04", false);
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().chain_text(), "the model returned nothing");
  EXPECT_EQ(usage_rows(), std::vector<std::string>{"summary openai sum-model 50 1"});

  // A failing provider: its error unchanged, and no use to count.
  server_.push_reply(fake::Reply::json(500, R"({"error":"down"})"));
  auto failed = write_day_summary(store(), &chat, std::nullopt, "2025-03-04", false);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().chain_text(),
            "OpenAI request failed (500 Internal Server Error): {\"error\":\"down\"}");
  EXPECT_EQ(usage_rows().size(), 1u);

  // Neither failure overwrites the earlier stored summary or its model.
  auto stored = stored_summary(store(), std::nullopt, "2025-03-04");
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->text, "earlier");
  EXPECT_EQ((*stored)->model, "old-model");
}

TEST_F(DaySummaryTest, BlankProjectPromptGivesTheDefault) {
  auto work = create_project(store(), "Work", "");
  ASSERT_TRUE(work);
  // A prompt of only white space counts as no prompt, so the default prompt is both sent and
  // stored. This matches the unassigned case, which has no project prompt at all.
  ASSERT_TRUE(set_summary_prompt(store(), *work, "   \n "));
  add("hello", *work, local_ms(2025, 3, 4, 9, 5));
  add("hello unassigned", std::nullopt, local_ms(2025, 3, 4, 9, 6));
  auto chat = client();
  const std::string expected =
      std::string(kSummaryInstructions) + "\n" + std::string(kDefaultSummaryPrompt);
  for (const std::optional<std::int64_t> project :
       {std::optional<std::int64_t>(*work), std::optional<std::int64_t>()}) {
    server_.push_reply(chat_reply("Done."));
    auto written = write_day_summary(store(), &chat, project, "2025-03-04", false);
    ASSERT_TRUE(written) << written.error().chain_text();
    EXPECT_EQ(written->prompt, kDefaultSummaryPrompt);
    EXPECT_EQ(texts_of(server_.requests().back()).first, expected);
  }
}

TEST_F(DaySummaryTest, SuggestionSendsTheSampleAndStoresNothing) {
  auto chat = client();
  // Newest first, as the page command lists them.
  const std::vector<Entry> entries = {entry_with(repeat("\u03b5", 3000)),
                                      entry_with("Kickoff with the client\n\u2014 notes"),
                                      entry_with(repeat("z", 2000))};
  server_.push_reply(chat_reply("  Summarise the meetings.\n", 900, 60));
  auto suggested = suggest_prompt(chat, "Πελάτης A", entries);
  ASSERT_TRUE(suggested) << suggested.error().chain_text();
  EXPECT_EQ(*suggested, "Summarise the meetings.");

  // The second entry costs 31 characters (its inner line feed included), leaving 1000 - 31 = 969
  // z's of the 4000 budget after the 3000 ε. The separating line feeds are free.
  const std::string sample = repeat("\u03b5", 3000) + "\nKickoff with the client\n\u2014 notes\n" +
                             repeat("z", 1000 - 31) + "\n";
  ASSERT_EQ(server_.request_count(), 1u);
  EXPECT_EQ(server_.requests()[0].body,
            llm::chat_request_body(Provider::OpenAI, kModel, kSuggestionInstructions,
                                   "Project: Πελάτης A\n<sample>\n" + sample + "</sample>"));
  // Suggestions are recorded in usage under their own kind, separate from summaries.
  EXPECT_EQ(usage_rows(), std::vector<std::string>{"suggestion openai sum-model 900 60"});

  // A project without dictations sends an empty sample; a blank reply fails but counts.
  server_.push_reply(chat_reply(""));
  auto blank = suggest_prompt(chat, "Empty", {});
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().chain_text(), "the model returned nothing");
  EXPECT_EQ(texts_of(server_.requests().back()).second, "Project: Empty\n<sample>\n</sample>");
  EXPECT_EQ(usage_rows().size(), 2u);

  // A suggestion returns the prompt text only; the summaries table must stay empty.
  auto lock = store().lock();
  auto count = lock.connection().prepare("SELECT COUNT(*) FROM summaries");
  ASSERT_TRUE(count && *count->step());
  EXPECT_EQ(*count->get_int(0), 0);
}

}  // namespace
}  // namespace mirvel
