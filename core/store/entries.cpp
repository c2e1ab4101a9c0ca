/*
 * Stores and changes dictation rows in the entries table, keeping with each text a folded search
 * form and a word count derived from it. normalize_search_text lower-cases, decomposes and strips
 * combining marks with ICU, so texts that differ only in case or accents get the same search form;
 * plain ASCII takes a shorter path. count_words counts runs of characters that are not white
 * space. insert_entry and update_entry_text recompute both derived columns from the text they
 * store, so the three stay in step. Every write runs under the store lock, and remove_entry and
 * move_entries run their statements in one transaction.
 */
#include "core/store/entries.h"

#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>

namespace mirvel {

namespace {

// Each byte of a multi-byte UTF-8 sequence is 0x80 or above, so a text without such a byte is pure
// ASCII.
bool is_ascii(std::string_view text) {
  for (unsigned char c : text) {
    if (c >= 0x80) return false;
  }
  return true;
}

}  // namespace

std::string normalize_search_text(std::string_view text) {
  // Most dictations in Latin script are plain ASCII, where folding is lower-casing A-Z:
  // there is nothing to decompose and no mark to remove.
  if (is_ascii(text)) {
    // "Hello World" becomes "hello world"; every other byte is kept.
    std::string out(text);
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
  }

  icu::UnicodeString s = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  // Root locale: the full, language-independent mapping, with Final_Sigma.
  s.toLower(icu::Locale::getRoot());

  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
  icu::UnicodeString decomposed;
  if (U_SUCCESS(status)) decomposed = nfd->normalize(s, status);
  if (U_FAILURE(status)) decomposed = s;  // ICU's data is built in; this does not happen

  icu::UnicodeString folded;
  // Walks code points, not UTF-16 units: U16_LENGTH advances by 2 over a surrogate pair and by 1
  // otherwise.
  for (int32_t i = 0; i < decomposed.length();) {
    UChar32 c = decomposed.char32At(i);
    i += U16_LENGTH(c);
    // Drops every mark category (Mn, Mc, Me). Greek capital alpha with tonos lower-cases to its
    // accented small form, NFD splits that into alpha and U+0301, and only alpha is kept.
    if ((U_GET_GC_MASK(c) & U_GC_M_MASK) != 0) continue;
    // toLower gives the final form ς at the end of a word, so without this step a word ending in ς
    // would not equal the same word typed with σ.
    if (c == 0x03C2) c = 0x03C3;  // final sigma compares as sigma
    folded.append(c);
  }
  std::string out;
  // reserve only pre-sizes the buffer; toUTF8String appends the converted text to out.
  out.reserve(text.size());
  folded.toUTF8String(out);
  return out;
}

// Counts each switch from white space, or the start, into non-space. "  two  words " gives 2, and
// an empty or all-space text gives 0.
std::int64_t count_words(std::string_view text) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const int32_t length = static_cast<int32_t>(text.size());
  std::int64_t words = 0;
  bool in_word = false;
  for (int32_t i = 0; i < length;) {
    bool space;
    if (s[i] < 0x80) {
      // ASCII white space is the space and the controls tab through carriage return (0x09 to
      // 0x0D).
      space = s[i] == ' ' || (s[i] >= 0x09 && s[i] <= 0x0D);
      ++i;
    } else {
      UChar32 c;
      U8_NEXT(s, i, length, c);
      // U8_NEXT gives a negative c for an ill-formed sequence, which then counts as part of a
      // word. A valid code point is white space by its Unicode property, so a no-break space
      // separates words.
      space = c >= 0 && u_isUWhiteSpace(c);
    }
    if (!space && !in_word) ++words;
    in_word = !space;
  }
  return words;
}

Result<std::int64_t> insert_entry(const Store& store, const NewEntry& entry,
                                  std::int64_t created_at) {
  // Search text and word count come from entry.text, not raw_text, so searches and counts follow
  // the cleaned text.
  auto lock = store.lock();
  const std::string search_text = normalize_search_text(entry.text);
  const std::int64_t words = count_words(entry.text);
  auto& c = lock.connection();
  // ?1 is used twice: as created_at and, divided to seconds, for the local calendar day stored in
  // the day column.
  ASSIGN_OR_RETURN(auto st, c.prepare("INSERT INTO entries (created_at, text, raw_text, app, "
                                      "window_title, inserted, duration_ms, model, project_id, "
                                      "search_text, words, day) VALUES (?1, ?2, ?3, ?4, ?5, ?6, "
                                      "?7, ?8, ?9, ?10, ?11, date(?1 / 1000, 'unixepoch', "
                                      "'localtime'))"));
  RETURN_IF_ERROR(st.bind_int(1, created_at));
  RETURN_IF_ERROR(st.bind_text(2, entry.text));
  RETURN_IF_ERROR(st.bind_text(3, entry.raw_text));
  RETURN_IF_ERROR(st.bind_text(4, entry.app));
  RETURN_IF_ERROR(st.bind_text(5, entry.window_title));
  RETURN_IF_ERROR(st.bind_int(6, entry.inserted ? 1 : 0));
  RETURN_IF_ERROR(st.bind_int(7, entry.duration_ms));
  RETURN_IF_ERROR(st.bind_text(8, entry.model));
  RETURN_IF_ERROR(st.bind_opt_int(9, entry.project_id));
  RETURN_IF_ERROR(st.bind_text(10, search_text));
  RETURN_IF_ERROR(st.bind_int(11, words));
  RETURN_IF_ERROR(st.run());
  // Read while the lock is still held, so it is the id of this insert and not of another writer's.
  return c.last_insert_rowid();
}

Result<void> update_entry_text(const Store& store, std::int64_t id, std::string_view text) {
  auto lock = store.lock();
  // Only text and its two derived columns change; raw_text, day and the other columns keep their
  // values.
  ASSIGN_OR_RETURN(auto st, lock.connection().prepare(
                                "UPDATE entries SET text = ?2, search_text = ?3, words = ?4 "
                                "WHERE id = ?1"));
  RETURN_IF_ERROR(st.bind_int(1, id));
  RETURN_IF_ERROR(st.bind_text(2, text));
  RETURN_IF_ERROR(st.bind_text(3, normalize_search_text(text)));
  RETURN_IF_ERROR(st.bind_int(4, count_words(text)));
  return st.run();
}

Result<void> remove_entry(const Store& store, std::int64_t id) {
  auto lock = store.lock();
  auto& c = lock.connection();
  // Both statements commit together through tx.commit(), and an early error return skips the
  // commit.
  ASSIGN_OR_RETURN(auto tx, sqlite::Transaction::begin(c));
  {
    // Usage rows are kept, with their costs, but no longer point at the removed entry, so
    // dashboard cost sums still count them.
    ASSIGN_OR_RETURN(auto st, c.prepare("UPDATE usage SET entry_id = NULL WHERE entry_id = ?1"));
    RETURN_IF_ERROR(st.bind_int(1, id));
    RETURN_IF_ERROR(st.run());
  }
  {
    ASSIGN_OR_RETURN(auto st, c.prepare("DELETE FROM entries WHERE id = ?1"));
    RETURN_IF_ERROR(st.bind_int(1, id));
    RETURN_IF_ERROR(st.run());
  }
  return tx.commit();
}

Result<void> move_entries(const Store& store, std::span<const std::int64_t> ids,
                          std::optional<std::int64_t> project) {
  auto lock = store.lock();
  auto& c = lock.connection();
  ASSIGN_OR_RETURN(auto tx, sqlite::Transaction::begin(c));
  // An empty project means no project and is bound as NULL. A given project is checked inside the
  // same transaction and under the same lock as the moves.
  if (project) {
    ASSIGN_OR_RETURN(auto st, c.prepare("SELECT 1 FROM projects WHERE id = ?1"));
    RETURN_IF_ERROR(st.bind_int(1, *project));
    ASSIGN_OR_RETURN(bool exists, st.step());
    // Returns before any entry moves, so a vanished project leaves every entry where it was.
    if (!exists) return fail(Error::localized("err.project_gone"));
  }
  // An empty list commits at once, and an id with no row changes nothing.
  for (std::int64_t id : ids) {
    ASSIGN_OR_RETURN(auto st, c.prepare("UPDATE entries SET project_id = ?2 WHERE id = ?1"));
    RETURN_IF_ERROR(st.bind_int(1, id));
    RETURN_IF_ERROR(st.bind_opt_int(2, project));
    RETURN_IF_ERROR(st.run());
  }
  return tx.commit();
}

}  // namespace mirvel
