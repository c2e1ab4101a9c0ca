#include "unit/shared/secret_table.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "core/secret.h"

namespace mirvel::test {

namespace {

std::optional<std::string> read_ok(platform::SecretStore& store, std::string_view entry) {
  auto read = read_secret(store, entry);
  EXPECT_TRUE(read.has_value()) << entry << ": " << (read ? "" : read.error().chain_text());
  return read ? *read : std::nullopt;
}

void save_ok(platform::SecretStore& store, std::string_view entry, std::string_view value) {
  auto saved = save_secret(store, entry, value);
  EXPECT_TRUE(saved.has_value()) << entry << ": " << (saved ? "" : saved.error().chain_text());
}

void delete_ok(platform::SecretStore& store, std::string_view entry) {
  auto deleted = delete_secret(store, entry);
  EXPECT_TRUE(deleted.has_value())
      << entry << ": " << (deleted ? "" : deleted.error().chain_text());
}

}  // namespace

void check_secret_table(platform::SecretStore& store) {
  const std::string_view entries[] = {"openai-api-key", "xai-api-key", "mistral-api-key",
                                      "ngrok-authtoken", "mcp-token"};
  for (auto entry : entries) delete_ok(store, entry);

  struct Case {
    const char* name;
    std::string stored;
    std::optional<std::string> read;
  };
  const Case cases[] = {
      {"plain", "sk-proj-1234567890", "sk-proj-1234567890"},
      {"spaces_and_line_feed_around", "  sk-abc def\n", "sk-abc def"},
      {"unicode_white_space_around", "\u3000\t key \u00A0\r\n", "key"},
      {"non_ascii", "κλειδί-ü-🙂", "κλειδί-ü-🙂"},
      {"only_white_space", " \t\n\u00A0\u3000 ", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    save_ok(store, "openai-api-key", c.stored);
    EXPECT_EQ(read_ok(store, "openai-api-key"), c.read);
    // Stored as given: the store itself holds the untrimmed text.
    const platform::SecretReply raw = store.read(kSecretService, "openai-api-key");
    if (!c.stored.empty()) {
      EXPECT_EQ(raw.status, platform::SecretStatus::Ok);
      EXPECT_EQ(raw.value, c.stored);
    }
  }

  // Entries are separate, and a save replaces the earlier value.
  save_ok(store, "xai-api-key", "xai-1");
  save_ok(store, "mistral-api-key", "mistral-1");
  save_ok(store, "ngrok-authtoken", "2abcdefghijklmnopqrstuvwxyz");
  save_ok(store, "xai-api-key", "xai-2");
  EXPECT_EQ(read_ok(store, "xai-api-key"), "xai-2");
  EXPECT_EQ(read_ok(store, "mistral-api-key"), "mistral-1");
  EXPECT_EQ(read_ok(store, "ngrok-authtoken"), "2abcdefghijklmnopqrstuvwxyz");

  // An entry never saved reads as none, and deleting it succeeds.
  EXPECT_EQ(read_ok(store, "mcp-token"), std::nullopt);
  delete_ok(store, "mcp-token");

  // Deleting removes only that entry; deleting it again still succeeds.
  delete_ok(store, "xai-api-key");
  EXPECT_EQ(read_ok(store, "xai-api-key"), std::nullopt);
  EXPECT_EQ(store.read(kSecretService, "xai-api-key").status, platform::SecretStatus::NotFound);
  delete_ok(store, "xai-api-key");
  EXPECT_EQ(read_ok(store, "mistral-api-key"), "mistral-1");

  // Another service's entry of the same name is another entry.
  EXPECT_EQ(store.read("not-tallowmere", "mistral-api-key").status,
            platform::SecretStatus::NotFound);

  for (auto entry : entries) delete_ok(store, entry);
  for (auto entry : entries) EXPECT_EQ(read_ok(store, entry), std::nullopt) << entry;
}

}  // namespace mirvel::test
