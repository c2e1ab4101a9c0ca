/*
 * Test helpers that open and seed a store, run SQL on it under its lock, render its whole history
 * as comparable text, walk a ZIP archive's local headers, unpack one member through the archive
 * reader, and list a folder. seed_history and history_snapshot work as a pair: the seed uses fixed
 * ids and NULL links, and the snapshot replaces every id by what it points to. Two stores holding
 * the same history therefore compare equal even when their row ids differ. Each query helper holds
 * the store's lock only while its own statement runs.
 */
#include "exchange_fixtures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "core/exchange/zip_archive.h"
#include "unit/test_support.h"

namespace mirvel::test {

// A failed open is reported without stopping the test, with the error's chain text.
Store open_test_store(const std::filesystem::path& path) {
  auto store = open_store(path.native());
  EXPECT_TRUE(store) << store.error().chain_text();
  return std::move(*store);
}

// ASSERT_TRUE inside a void helper only returns from this helper, so the calling test carries on
// after a failure and must check its own results where it depends on the SQL.
void run_sql(const Store& store, const std::string& sql) {
  auto lock = store.lock();
  auto done = lock.connection().exec(sql.c_str());
  ASSERT_TRUE(done) << done.error().chain_text() << " in " << sql;
}

// Reads the first column of the first row; a value that get_int cannot give comes back as -1, and
// a missing row is reported without stopping the test.
std::int64_t query_int(const Store& store, const std::string& sql) {
  auto lock = store.lock();
  auto st = lock.connection().prepare(sql);
  EXPECT_TRUE(st) << st.error().chain_text();
  auto row = st->step();
  EXPECT_TRUE(row && *row);
  return st->get_int(0).value_or(-1);
}

// Ids are written out so the other tables can point at them: entry 2 has no project, the last
// usage row has no entry, and the summary with project_key 0 belongs to no project. The texts
// carry commas, doubled quotes, a line break, tabs, a semicolon and Greek letters for the CSV and
// round-trip tests.
void seed_history(const Store& store) {
  run_sql(
      store,
      "INSERT INTO projects (id, name, name_key, color, created_at, summary_prompt) VALUES "
      "(1, 'Work', 'work', '#ff0000', 1700000000000, 'Be brief.'),"
      "(2, 'Ελληνικά', 'ελληνικά', '', 1700000001000, '');"
      "INSERT INTO entries (id, created_at, text, raw_text, app, window_title, inserted, "
      "duration_ms, model, project_id, search_text, words, day) VALUES "
      "(1, 1709647200000, 'Hello, world', 'hello world', 'firefox', 'Mail \"draft\"', 1, 1250, "
      "'whisper-1', 1, 'hello, world', 2, '2024-03-05'),"
      "(2, 1709647260000, 'Line one\nline two', 'line one line two', 'gedit', '', 0, 1260, "
      "'whisper-1', NULL, 'line one\nline two', 4, '2024-03-05'),"
      "(3, 1709733600000, 'Γεια σου', 'γεια σου', 'code', 'x; y', 1, 60000, "
      "'gpt-4o-transcribe', 2, 'γεια σου', 2, '2024-03-06'),"
      "(4, 1709733660000, '  spaces\tand tabs ', ' spaces ', '', '', 0, 0, '', 1, '', 3, "
      "'2024-03-06');"
      "INSERT INTO usage (created_at, day, kind, provider, model, audio_ms, input_tokens, "
      "output_tokens, cost_micros, entry_id, estimated) VALUES "
      "(1709647200000, '2024-03-05', 'stt', 'openai', 'whisper-1', 1250, 0, 0, 125, 1, 0),"
      "(1709647201000, '2024-03-05', 'cleanup', 'openai', 'gpt-4o-mini', 0, 10, 5, 3, 1, 0),"
      "(1709733600000, '2024-03-06', 'stt', 'openai', 'gpt-4o-transcribe', 60000, 0, 0, 6000, "
      "3, 1),"
      "(1709733700000, '2024-03-06', 'summary', 'openai', 'gpt-4o-mini', 0, 100, 50, 20, NULL, "
      "0);"
      "INSERT INTO summaries (project_key, day, text, model, created_at, prompt, source_hash) "
      "VALUES (1, '2024-03-05', 'Worked, \"hard\".', 'gpt-4o-mini', 1709650000000, 'Be brief.', "
      "'abc'),"
      "(0, '2024-03-05', 'Loose notes', 'gpt-4o-mini', 1709651000000, '', 'def');");
}

namespace {

// Each query gives one column: the row's values joined by quote(), so NULLs and types show.
void append_rows(const Store& store, const std::string& title, const std::string& sql,
                 std::string& out) {
  out += "[" + title + "]\n";
  auto lock = store.lock();
  auto st = lock.connection().prepare(sql);
  ASSERT_TRUE(st) << st.error().chain_text();
  for (;;) {
    auto row = st->step();
    ASSERT_TRUE(row) << row.error().chain_text();
    // step yields false once the rows run out, which ends the section.
    if (!*row) break;
    auto text = st->get_text(0);
    ASSERT_TRUE(text) << text.error().chain_text();
    out += *text + "\n";
  }
}

}  // namespace

// Four sections in a fixed order, each sorted by values rather than ids. A summary with
// project_key 0 prints a literal 0, since the join finds no project for it, and a usage row
// without an entry prints NULL/NULL, because quote() of a NULL gives the text NULL.
std::string history_snapshot(const Store& store) {
  std::string out;
  append_rows(store, "projects",
              "SELECT quote(name) || '|' || quote(name_key) || '|' || quote(color) || '|' || "
              "quote(created_at) || '|' || quote(summary_prompt) FROM projects ORDER BY name_key",
              out);
  append_rows(store, "entries",
              "SELECT quote(e.created_at) || '|' || quote(e.text) || '|' || quote(e.raw_text) || "
              "'|' || quote(e.app) || '|' || quote(e.window_title) || '|' || quote(e.inserted) || "
              "'|' || quote(e.duration_ms) || '|' || quote(e.model) || '|' || quote(p.name_key) || "
              "'|' || quote(e.search_text) || '|' || quote(e.words) || '|' || quote(e.day) FROM "
              "entries e LEFT JOIN projects p ON p.id = e.project_id ORDER BY e.created_at, "
              "e.raw_text",
              out);
  append_rows(store, "summaries",
              "SELECT quote(CASE WHEN s.project_key = 0 THEN 0 ELSE p.name_key END) || '|' || "
              "quote(s.day) || '|' || quote(s.text) || '|' || quote(s.model) || '|' || "
              "quote(s.created_at) || '|' || quote(s.prompt) || '|' || quote(s.source_hash) FROM "
              "summaries s LEFT JOIN projects p ON p.id = s.project_key ORDER BY s.day, s.text",
              out);
  append_rows(store, "usage",
              "SELECT quote(u.created_at) || '|' || quote(u.day) || '|' || quote(u.kind) || '|' "
              "|| quote(u.provider) || '|' || quote(u.model) || '|' || quote(u.audio_ms) || '|' "
              "|| quote(u.input_tokens) || '|' || quote(u.output_tokens) || '|' || "
              "quote(u.cost_micros) || '|' || quote(e.created_at) || '/' || quote(e.raw_text) || "
              "'|' || quote(u.estimated) FROM usage u LEFT JOIN entries e ON e.id = u.entry_id "
              "ORDER BY u.created_at, u.kind",
              out);
  return out;
}

// Walks local headers from byte 0, reading fields at the fixed offsets of the ZIP local header,
// and stops at the first four bytes that are not the local-header signature, which in a
// well-formed archive is where the central directory starts.
std::vector<LocalMember> local_members(const std::string& archive) {
  // Little-endian: the bytes 0x08 then 0x00 read as 8.
  auto u16 = [&](std::size_t at) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(archive[at]) |
                                      static_cast<unsigned char>(archive[at + 1]) << 8);
  };
  auto u32 = [&](std::size_t at) {
    return static_cast<std::uint32_t>(u16(at)) | static_cast<std::uint32_t>(u16(at + 2)) << 16;
  };
  std::vector<LocalMember> members;
  std::size_t at = 0;
  // The 30-byte fixed part of a header must fit before any of its fields is read.
  while (at + 30 <= archive.size() && u32(at) == 0x04034b50u) {
    LocalMember m;
    m.flags = u16(at + 6);
    m.method = u16(at + 8);
    m.dos_time = u16(at + 10);
    m.dos_date = u16(at + 12);
    std::uint32_t compressed = u32(at + 18);
    const std::uint16_t name_length = u16(at + 26);
    m.extra_length = u16(at + 28);
    m.name = archive.substr(at + 30, name_length);
    // The next header follows the name, the extra field and the stored data, so the walk depends
    // on the compressed size written in this header.
    at += 30 + name_length + m.extra_length + compressed;
    if (m.flags & 0x08) at += 16;  // data descriptor (signature, crc, two sizes)
    members.push_back(m);
  }
  return members;
}

// Opens the archive with the project's reader, looks up the named member, unpacks it into a
// temporary file with a cap of 1 << 30 bytes and reads that file back. An archive that cannot be
// opened gives an empty string.
std::string member_bytes(const std::filesystem::path& archive, const std::string& name) {
  auto reader = zip::Reader::open(archive);
  EXPECT_TRUE(reader);
  if (!reader) return {};
  auto found = reader->find(name);
  EXPECT_TRUE(found && *found) << name;
  TempDir tmp;
  const auto out_path = tmp / "member";
  std::FILE* out = std::fopen(out_path.c_str(), "wb");
  // Extracts the member that find selected just above.
  auto n = reader->extract_current(out, 1u << 30);
  std::fclose(out);
  EXPECT_TRUE(n) << (n ? "" : n.error().chain_text());
  return read_file(out_path);
}

// Sorting makes the list independent of directory iteration order, so it can be compared with a
// fixed vector.
std::vector<std::string> folder_names(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace mirvel::test
