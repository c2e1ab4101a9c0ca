// A fresh store in a temporary folder for each test, and small helpers to seed it and to
// look at it with plain SQL.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/store/entries.h"
#include "core/store/store.h"
#include "unit/test_support.h"

namespace mirvel::test {

// Milliseconds since the epoch of a local wall-clock time in the pinned test time zone.
inline std::int64_t local_ms(int year, int month, int day, int hour = 12, int minute = 0,
                             int second = 0) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  tm.tm_isdst = -1;
  return static_cast<std::int64_t>(std::mktime(&tm)) * 1000;
}

inline NewEntry new_entry(std::string text, std::optional<std::int64_t> project = std::nullopt,
                          std::string app = "", std::int64_t duration_ms = 1000) {
  NewEntry e;
  e.project_id = project;
  e.raw_text = text;
  e.text = std::move(text);
  e.app = std::move(app);
  e.window_title = "window";
  e.model = "whisper-1";
  e.duration_ms = duration_ms;
  e.inserted = true;
  return e;
}

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = open_store((dir_ / "voice.db").string());
    ASSERT_TRUE(opened) << opened.error().chain_text();
    store_.emplace(std::move(*opened));
  }

  Store& store() { return *store_; }
  std::string db_path() const { return (dir_ / "voice.db").string(); }

  std::int64_t add(const NewEntry& entry, std::int64_t created_at) {
    auto id = insert_entry(*store_, entry, created_at);
    EXPECT_TRUE(id) << id.error().chain_text();
    return id ? *id : 0;
  }

  // The first column of the first row of a query, as an integer (NULL as -1).
  std::int64_t query_int(const std::string& sql) {
    auto lock = store_->lock();
    auto st = lock.connection().prepare(sql);
    EXPECT_TRUE(st) << st.error().chain_text();
    if (!st) return -1;
    auto row = st->step();
    if (!row || !*row || st->is_null(0)) return -1;
    return *st->get_int(0);
  }
  std::string query_text(const std::string& sql) {
    auto lock = store_->lock();
    auto st = lock.connection().prepare(sql);
    EXPECT_TRUE(st) << st.error().chain_text();
    if (!st) return "";
    auto row = st->step();
    if (!row || !*row || st->is_null(0)) return "<null>";
    auto text = st->get_text(0);
    return text ? *text : "<" + text.error().chain_text() + ">";
  }
  void exec(const char* sql) {
    auto lock = store_->lock();
    auto done = lock.connection().exec(sql);
    ASSERT_TRUE(done) << done.error().chain_text();
  }

  TempDir dir_;
  std::optional<Store> store_;
};

// The localized key of an error, or "" when it carries none.
inline std::string key_of(const Error& error) {
  return error.localized_key() ? error.localized_key()->key : "";
}

}  // namespace mirvel::test
