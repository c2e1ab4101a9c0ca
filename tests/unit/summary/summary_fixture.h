// A real store in a temporary folder with a clock the test sets, the fake provider on
// 127.0.0.1, and a language-model client pointed at it whose usage goes into the store's
// usage rows the way the application's recorder puts it there.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/llm/chat.h"
#include "core/store/entries.h"
#include "core/store/store.h"
#include "core/store/usage.h"
#include "fake_provider.h"
#include "unit/test_support.h"

namespace mirvel::test {

// Milliseconds since the epoch of a local wall-clock time in the pinned test time zone.
inline std::int64_t local_ms(int year, int month, int day, int hour, int minute) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_isdst = -1;
  return static_cast<std::int64_t>(std::mktime(&tm)) * 1000;
}

// An OpenAI chat reply with the text and token counts.
inline fake::Reply chat_reply(const std::string& text, int input = 100, int output = 20) {
  nlohmann::json body = {{"choices", {{{"message", {{"content", text}}}}}},
                         {"usage", {{"prompt_tokens", input}, {"completion_tokens", output}}}};
  return fake::Reply::json(200, body.dump());
}

inline constexpr const char* kKey = "sk-test-summary-0123456789";
inline constexpr const char* kModel = "sum-model";

class SummaryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = open_store((dir_ / "voice.db").string());
    ASSERT_TRUE(opened) << opened.error().chain_text();
    store_.emplace(std::move(*opened));
    store_->set_clock([this] {
      return std::chrono::system_clock::time_point(std::chrono::milliseconds(now_ms_.load()));
    });
    const std::string error = server_.start();
    ASSERT_TRUE(error.empty()) << error;
  }
  void TearDown() override { server_.stop(); }

  const Store& store() const { return *store_; }
  void set_now(std::int64_t ms) { now_ms_ = ms; }

  // The client the application would build: label "request", 120 seconds, the summary
  // model, usage priced and stored as rows without an entry.
  llm::ChatClient client(const std::string& model = kModel) {
    auto made = llm::make_chat_client(Provider::OpenAI, kKey, model, "request",
                                      llm::kRequestTimeout, server_.base_url("/v1"));
    if (!made) {
      ADD_FAILURE() << made.error().chain_text();
      std::abort();
    }
    const Store* store = &*store_;
    made->set_usage_sink(std::make_shared<const llm::UsageCallback>(
        [store](UsageRecord record) -> std::optional<std::int64_t> {
          auto id = record_priced_usage(*store, {}, record);
          EXPECT_TRUE(id) << id.error().chain_text();
          return id ? std::optional<std::int64_t>(*id) : std::nullopt;
        }));
    return std::move(*made);
  }

  std::int64_t add(const std::string& text, std::optional<std::int64_t> project,
                   std::int64_t created_at) {
    NewEntry entry;
    entry.project_id = project;
    entry.text = text;
    entry.raw_text = "raw " + text;
    entry.app = "editor";
    entry.model = "whisper-1";
    entry.duration_ms = 1000;
    auto id = insert_entry(*store_, entry, created_at);
    EXPECT_TRUE(id) << id.error().chain_text();
    return id ? *id : 0;
  }

  // The usage rows as "kind provider model input output", oldest first.
  std::vector<std::string> usage_rows() {
    std::vector<std::string> rows;
    auto lock = store_->lock();
    auto st = lock.connection().prepare(
        "SELECT kind, provider, model, input_tokens, output_tokens FROM usage ORDER BY id");
    EXPECT_TRUE(st);
    if (!st) return rows;
    while (true) {
      auto row = st->step();
      EXPECT_TRUE(row);
      if (!row || !*row) break;
      rows.push_back(*st->get_text(0) + " " + *st->get_text(1) + " " + *st->get_text(2) + " " +
                     std::to_string(*st->get_int(3)) + " " + std::to_string(*st->get_int(4)));
    }
    return rows;
  }

  // The instruction and input texts of a recorded OpenAI request.
  static std::pair<std::string, std::string> texts_of(const fake::RecordedRequest& request) {
    auto body = nlohmann::json::parse(request.body);
    return {body["messages"][0]["content"].get<std::string>(),
            body["messages"][1]["content"].get<std::string>()};
  }

  TempDir dir_;
  std::optional<Store> store_;
  std::atomic<std::int64_t> now_ms_{local_ms(2025, 3, 4, 18, 30)};
  fake::FakeProvider server_;
};

// The localized key of an error, or "" when it carries none.
inline std::string key_of(const Error& error) {
  return error.localized_key() ? error.localized_key()->key : "";
}

}  // namespace mirvel::test
