// The form of an ngrok authtoken: what is stored, and the exact refusal in both languages.
#include "core/tunnel/authtoken.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/i18n.h"

namespace mirvel {
namespace {

TEST(NgrokAuthtoken, FormTable) {
  const std::string twenty = "abcdefghijABCDEFGHIJ";
  struct Case {
    std::string input;
    std::optional<std::string> stored;  // none: refused
  };
  const std::vector<Case> cases = {
      {twenty, twenty},
      {twenty.substr(0, 19), std::nullopt},
      {"  \n" + twenty + "\r\n\t ", twenty},
      {"\u00a0" + twenty + "\u3000", twenty},
      {"  " + twenty.substr(0, 19) + "  ", std::nullopt},
      {"abcdefghij ABCDEFGHIJ", std::nullopt},
      {"abcdefghij\tABCDEFGHIJ", std::nullopt},
      {"abcdefghij\u2003ABCDEFGHIJ", std::nullopt},
      {"abcdefghij\u0085ABCDEFGHIJ", std::nullopt},  // NEL: white space and a control
      {"abcdefghij\x01"
       "ABCDEFGHIJ",
       std::nullopt},
      {"abcdefghij\x7f"
       "ABCDEFGHIJ",
       std::nullopt},
      {"abcdefghij\u009fABCDEFGHIJ", std::nullopt},
      {std::string("abcdefghij") + '\0' + "ABCDEFGHIJ", std::nullopt},
      {"αααααααααα", std::string("αααααααααα")},  // ten letters, twenty bytes
      {"ααααααααα"
       "a",
       std::nullopt},  // ten letters, nineteen bytes
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto checked = checked_ngrok_authtoken(c.input);
    if (c.stored) {
      ASSERT_TRUE(checked) << c.input;
      EXPECT_EQ(*checked, *c.stored);
    } else {
      ASSERT_FALSE(checked) << c.input;
      EXPECT_EQ(localized_error_text(Language::English, checked.error()),
                "That does not look like an ngrok authtoken. Copy it from your ngrok dashboard "
                "(Your Authtoken).");
      EXPECT_EQ(localized_error_text(Language::Greek, checked.error()),
                "Αυτό δεν μοιάζει με authtoken του ngrok. Αντίγραψέ το από το dashboard του "
                "ngrok (Your Authtoken).");
    }
  }
}

}  // namespace
}  // namespace mirvel
