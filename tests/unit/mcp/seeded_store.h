// A store in a temporary folder with local times in one pinned time zone, and helpers to
// put dictations on given local days and times.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "core/json.h"
#include "core/store/entries.h"
#include "core/store/projects.h"
#include "core/store/store.h"
#include "unit/test_support.h"

namespace mirvel::test {

class SeededStore : public ::testing::Test {
 protected:
  void SetUp() override {
    // Days and clock times below are Athens local time (UTC+2 before the end of March).
    ::setenv("TZ", "Europe/Athens", 1);
    ::tzset();
    auto opened = open_store((dir / "voice.db").string());
    ASSERT_TRUE(opened) << opened.error().chain_text();
    store = std::make_shared<Store>(std::move(*opened));
  }

  // Milliseconds of a local winter time in Athens ("YYYY-MM-DD", hour, minute, second).
  static std::int64_t athens_ms(std::string_view day, int hour, int minute = 0, int second = 0) {
    const int y = std::stoi(std::string(day.substr(0, 4)));
    const unsigned m = static_cast<unsigned>(std::stoi(std::string(day.substr(5, 2))));
    const unsigned d = static_cast<unsigned>(std::stoi(std::string(day.substr(8, 2))));
    const std::chrono::sys_days date{std::chrono::year{y} / m / d};
    const auto utc = date + std::chrono::hours(hour - 2) + std::chrono::minutes(minute) +
                     std::chrono::seconds(second);
    return std::chrono::duration_cast<std::chrono::milliseconds>(utc.time_since_epoch()).count();
  }

  std::int64_t add(std::string text, std::int64_t at, std::optional<std::int64_t> project = {},
                   std::string app = "editor", std::int64_t duration_ms = 1000) {
    NewEntry entry;
    entry.text = text;
    entry.raw_text = "raw " + text;
    entry.app = std::move(app);
    entry.window_title = "title";
    entry.model = "model";
    entry.duration_ms = duration_ms;
    entry.project_id = project;
    auto id = insert_entry(*store, entry, at);
    EXPECT_TRUE(id) << id.error().chain_text();
    return id.value_or(0);
  }

  std::int64_t project(std::string_view name) {
    auto id = create_project(*store, name, "#123456");
    EXPECT_TRUE(id) << id.error().chain_text();
    return id.value_or(0);
  }

  void begin() { ASSERT_TRUE(store->lock().connection().exec("BEGIN")); }
  void commit() { ASSERT_TRUE(store->lock().connection().exec("COMMIT")); }

  static json::Value args(std::string_view text) {
    auto value = json::parse(text);
    EXPECT_TRUE(value) << text;
    return value.value_or(json::Value{});
  }

  TempDir dir;
  std::shared_ptr<Store> store;
};

}  // namespace mirvel::test
