/*
 * Stores and reads one summary text per project and day, and tells whether each stored summary
 * still matches the prompt and transcripts it would now be made from. The match is a 64-bit FNV-1a
 * hash over the prompt and the day's entries: upsert_summary stores whatever hash the caller
 * gives, and summaries_in_range recomputes it from the current prompt and entries_of_day to set
 * stale. Functions taking a Store take its lock and pass the connection to the connection-taking
 * helpers, which take no lock, so a caller already holding the lock uses those directly.
 */
#include "core/store/summaries.h"

#include <utility>

#include "core/store/entry_list.h"
#include "core/unicode.h"

namespace mirvel {

// Used when there is no project, or when the project's prompt is missing, NULL or only white
// space.
const std::string_view kDefaultSummaryPrompt =
    "Summarise what was dictated on this day for this project.\n"
    "\n"
    "- Start with one or two sentences on what the day was about.\n"
    "- Then short bullet lists, leaving out any that would be empty: what was worked on, "
    "decisions, open questions, next steps.\n"
    "- Use only what is in the transcripts. Do not add or guess anything.\n"
    "- Keep it short: a busy day still fits on one screen.";

namespace {

// 64-bit FNV-1a: each byte is XORed into the state, then the state is multiplied by the FNV prime,
// wrapping modulo 2^64.
class Fnv1a64 {
 public:
  void add(std::string_view bytes) {
    for (unsigned char b : bytes) add_byte(b);
  }
  void add_byte(unsigned char b) {
    hash_ ^= b;
    hash_ *= 0x100000001b3ULL;
  }
  std::string hex() const {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out(16, '0');
    std::uint64_t h = hash_;
    // Fills from the last digit using the low 4 bits each time, so the output is always 16
    // lowercase hex digits, most significant first and zero-padded; e.g. a state of 0xab gives
    // 00000000000000ab.
    for (int i = 15; i >= 0; --i, h >>= 4) out[static_cast<std::size_t>(i)] = kDigits[h & 0xF];
    return out;
  }

 private:
  std::uint64_t hash_ = 0xcbf29ce484222325ULL;
};

}  // namespace

std::string summary_source_hash(std::string_view prompt, std::span<const Entry> entries) {
  Fnv1a64 h;
  h.add(prompt);
  // 0xFF never occurs in UTF-8 text, so this separator keeps bytes shifted between the prompt and
  // a text, or between two texts, from hashing the same.
  h.add_byte(0xFF);
  for (const auto& e : entries) {
    const auto id = static_cast<std::uint64_t>(e.id);  // two's complement
    // Ids go in as 8 bytes, low byte first: id 1 adds 01 followed by seven 00 bytes, and -1 adds
    // eight FF bytes. Entry order changes the hash too.
    for (int i = 0; i < 8; ++i) h.add_byte(static_cast<unsigned char>(id >> (8 * i)));
    h.add(e.text);
    h.add_byte(0xFF);
  }
  return h.hex();
}

Result<std::string> summary_prompt_for_project(sqlite::Connection& connection,
                                               std::optional<std::int64_t> project) {
  if (!project) return std::string(kDefaultSummaryPrompt);
  ASSIGN_OR_RETURN(auto st,
                   connection.prepare("SELECT summary_prompt FROM projects WHERE id = ?1"));
  RETURN_IF_ERROR(st.bind_int(1, *project));
  ASSIGN_OR_RETURN(bool row, st.step());
  // No row, NULL and white-space-only text all fall back to the default; is_null comes first
  // because get_text fails on NULL.
  if (row && !st.is_null(0)) {
    ASSIGN_OR_RETURN(std::string prompt, st.get_text(0));
    if (!unicode::trim_white_space(prompt).empty()) return prompt;
  }
  return std::string(kDefaultSummaryPrompt);
}

Result<std::string> project_summary_prompt(const Store& store,
                                           std::optional<std::int64_t> project) {
  auto lock = store.lock();
  return summary_prompt_for_project(lock.connection(), project);
}

Result<std::vector<DaySummary>> summaries_in_range(sqlite::Connection& connection,
                                                   std::optional<std::int64_t> project,
                                                   std::string_view first, std::string_view last) {
  ASSIGN_OR_RETURN(std::string prompt, summary_prompt_for_project(connection, project));

  struct Stored {
    DaySummary summary;
    std::string source_hash;
  };
  std::vector<Stored> rows;
  {
    // All rows are read and this statement is closed before entries_of_day runs its own queries on
    // the same connection.
    ASSIGN_OR_RETURN(
        auto st, connection.prepare("SELECT day, text, model, created_at, prompt, source_hash FROM "
                                    "summaries WHERE project_key = ?1 AND day BETWEEN ?2 AND ?3 "
                                    "ORDER BY day"));
    // Summaries with no project are stored under key 0.
    RETURN_IF_ERROR(st.bind_int(1, project.value_or(0)));
    // BETWEEN is inclusive, and for YYYY-MM-DD text lexical order is date order.
    RETURN_IF_ERROR(st.bind_text(2, first));
    RETURN_IF_ERROR(st.bind_text(3, last));
    for (;;) {
      ASSIGN_OR_RETURN(bool row, st.step());
      if (!row) break;
      Stored s;
      s.summary.project_id = project;
      ASSIGN_OR_RETURN(s.summary.day, st.get_text(0));
      ASSIGN_OR_RETURN(s.summary.text, st.get_text(1));
      ASSIGN_OR_RETURN(s.summary.model, st.get_text(2));
      ASSIGN_OR_RETURN(s.summary.created_at, st.get_int(3));
      ASSIGN_OR_RETURN(s.summary.prompt, st.get_text(4));
      ASSIGN_OR_RETURN(s.source_hash, st.get_text(5));
      rows.push_back(std::move(s));
    }
  }

  std::vector<DaySummary> out;
  out.reserve(rows.size());
  for (auto& s : rows) {
    ASSIGN_OR_RETURN(std::vector<Entry> entries,
                     entries_of_day(connection, project, s.summary.day));
    // Hashed with the current prompt, so editing the project's prompt, or adding, removing or
    // changing any entry of that day, marks the summary stale.
    s.summary.stale = summary_source_hash(prompt, entries) != s.source_hash;
    out.push_back(std::move(s.summary));
  }
  return out;
}

Result<std::vector<DaySummary>> project_summaries(const Store& store,
                                                  std::optional<std::int64_t> project,
                                                  std::string_view first, std::string_view last) {
  auto lock = store.lock();
  return summaries_in_range(lock.connection(), project, first, last);
}

Result<std::optional<DaySummary>> stored_summary(const Store& store,
                                                 std::optional<std::int64_t> project,
                                                 std::string_view day) {
  auto lock = store.lock();
  // UNIQUE (project_key, day) allows at most one row here, so back() is that row; no row gives an
  // empty optional.
  ASSIGN_OR_RETURN(std::vector<DaySummary> found,
                   summaries_in_range(lock.connection(), project, day, day));
  if (found.empty()) return std::optional<DaySummary>();
  return std::optional<DaySummary>(std::move(found.back()));
}

Result<void> upsert_summary(const Store& store, std::optional<std::int64_t> project,
                            std::string_view day, std::string_view text, std::string_view model,
                            std::string_view prompt, std::string_view source_hash) {
  auto lock = store.lock();
  // now_ms takes no lock, so calling it while this lock is held cannot block.
  ASSIGN_OR_RETURN(std::int64_t now, store.now_ms());
  // On conflict the existing row keeps its id, project_key and day and takes every other field,
  // with created_at reset to now.
  ASSIGN_OR_RETURN(
      auto st,
      lock.connection().prepare(
          "INSERT INTO summaries (project_key, day, text, model, created_at, prompt, "
          "source_hash) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7) ON CONFLICT (project_key, day) DO "
          "UPDATE SET text = excluded.text, model = excluded.model, created_at = "
          "excluded.created_at, prompt = excluded.prompt, source_hash = excluded.source_hash"));
  RETURN_IF_ERROR(st.bind_int(1, project.value_or(0)));
  RETURN_IF_ERROR(st.bind_text(2, day));
  RETURN_IF_ERROR(st.bind_text(3, text));
  RETURN_IF_ERROR(st.bind_text(4, model));
  RETURN_IF_ERROR(st.bind_int(5, now));
  RETURN_IF_ERROR(st.bind_text(6, prompt));
  RETURN_IF_ERROR(st.bind_text(7, source_hash));
  return st.run();
}

// ordered_json keeps insertion order; project_id is null when there is no project, and source_hash
// is not included.
json::ordered_json day_summary_json(const DaySummary& s) {
  json::ordered_json out = json::ordered_json::object();
  out["project_id"] = s.project_id ? json::ordered_json(*s.project_id) : json::ordered_json();
  out["day"] = s.day;
  out["text"] = s.text;
  out["model"] = s.model;
  out["created_at"] = s.created_at;
  out["prompt"] = s.prompt;
  out["stale"] = s.stale;
  return out;
}

}  // namespace mirvel
