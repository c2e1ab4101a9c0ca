// The reasons for the service's error texts, the detail taken from a text, the status
// record of each state, and when a public address counts as changed.
#include "core/tunnel/reasons.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace mirvel {
namespace {

// Builds the piece repeated the given number of times; with "λ", which is two bytes in UTF-8, 250
// repeats make 500 bytes, so the cut below can be checked against characters rather than bytes.
std::string repeated(std::string_view piece, int times) {
  std::string text;
  for (int i = 0; i < times; ++i) text += piece;
  return text;
}

// The rows are tried in order and matched without regard to case ("Err_Ngrok_106" and
// "err_ngrok_107" hit the same row). The fourth case contains "quota" yet gives the authtoken
// reason, which shows that the authtoken row comes before the plan-limit row.
TEST(TunnelReasons, TheFirstMatchingRowChoosesTheReason) {
  const std::string offline =
      "Could not reach ngrok. Check the internet connection; Mirvel keeps trying.";
  const std::string authtoken =
      "ngrok did not accept the authtoken. Copy it again from your ngrok dashboard and save it "
      "here.";
  const std::string in_use =
      "Your ngrok address is already in use by another ngrok program, on this computer or another "
      "one. Stop that one; Mirvel keeps trying.";
  const std::string sessions =
      "Your ngrok account is already connected from as many places as its plan allows. Stop "
      "another ngrok program; Mirvel keeps trying.";
  struct Case {
    std::string text;
    std::string reason;
    // The expected result of is_tunnel_auth_error; only the authtoken reason has it true.
    bool auth;
  };
  // Plan-limit reasons and the fallback carry the detail, which is the first usable line: "rpc
  // error: x" is skipped, so the detail is "monthly QUOTA reached". Unknown text falls back to
  // "ngrok: " plus the detail, and empty text falls back to "ngrok: unknown error".
  const std::vector<Case> cases = {
      {"failed to connect session: ERR_NGROK_105", authtoken, true},
      {"Err_Ngrok_106 token revoked", authtoken, true},
      {"err_ngrok_107", authtoken, true},
      {"AUTHENTICATION FAILED: over quota", authtoken, true},
      {"ERR_NGROK_334: endpoint is busy", in_use, false},
      {"The endpoint 'x' Is Already Online.", in_use, false},
      {"ERR_NGROK_108 session limit", sessions, false},
      {"You exceeded your bandwidth\nERR_NGROK_999",
       "Your ngrok account reached a limit of its plan: You exceeded your bandwidth", false},
      {"rpc error: x\nmonthly QUOTA reached",
       "Your ngrok account reached a limit of its plan: monthly QUOTA reached", false},
      {"failed to establish TCP connection", offline, false},
      {"TLS handshake failed", offline, false},
      {"dns error: no such host", offline, false},
      {"operation timed out", offline, false},
      {"io: OS error 101", offline, false},
      {"Connection reset by peer", offline, false},
      {"the tunnel was closed by ngrok", offline, false},
      {"something odd\nsecond line", "ngrok: something odd", false},
      {"", "ngrok: unknown error", false},
  };
  // Both checks run on each text, so the reason and the auth flag can never disagree for a row.
  for (const auto& c : cases) {
    EXPECT_EQ(tunnel_error_key(c.text, Language::English), c.reason) << c.text;
    EXPECT_EQ(is_tunnel_auth_error(c.text), c.auth) << c.text;
  }
}

// The fallback keeps the detail's case ("Weird Failure" stays as it is), and the error codes still
// match without regard to case when the language is Greek.
TEST(TunnelReasons, GreekReasonsCarryTheDetailAsItWas) {
  EXPECT_EQ(tunnel_error_key("Weird Failure", Language::Greek), "ngrok: Weird Failure");
  EXPECT_EQ(tunnel_error_key("err_ngrok_334", Language::Greek),
            "Η διεύθυνσή σου στο ngrok χρησιμοποιείται ήδη από άλλο πρόγραμμα ngrok, σε αυτόν ή "
            "σε άλλον υπολογιστή. Σταμάτησέ το· το Mirvel συνεχίζει να προσπαθεί.");
}

TEST(TunnelReasons, TheDetailIsTheFirstUsableLineCutTo200Characters) {
  const std::string long_ascii = repeated("a", 250);
  const std::string long_greek = repeated("λ", 250);  // two bytes each
  struct Case {
    std::string text;
    std::string detail;
  };
  // Ordinary and Unicode spaces (no-break, ideographic, em) are trimmed from both ends. Blank
  // lines and lines starting with "rpc error" are skipped, and a stray "\r" is dropped. If no line
  // is left, the detail is "unknown error". The cut counts characters: 250 "λ" become 200
  // characters, which is 400 bytes, so no character is split. Exactly 200 characters stay whole.
  const std::vector<Case> cases = {
      {"plain", "plain"},
      {"  padded \t", "padded"},
      {"RPC Error: code = Unknown\n   \nthe third line\nfourth", "the third line"},
      {"rpc error a\r\n\r\nline with crlf\r\n", "line with crlf"},
      {"first\r\nsecond", "first"},
      {"\n\n  \n", "unknown error"},
      {"rpc error only\nRpc Error again\n", "unknown error"},
      {"\u00a0\u3000no-break and ideographic spaces\u2003", "no-break and ideographic spaces"},
      {"\n" + long_ascii + "\nnext", repeated("a", 200)},
      {long_greek, repeated("λ", 200)},
      {repeated("a", 200), repeated("a", 200)},
  };
  for (const auto& c : cases) EXPECT_EQ(tunnel_error_text(c.text), c.detail) << c.text;
}

// Each state becomes a JSON record. Connecting has only "state". Online adds "url" with no
// translated text. Both failure kinds are written as "failed" with "reason" and "retrying".
TEST(TunnelReasons, StatusRecordOfEachState) {
  struct Case {
    TunnelState state;
    Language language;
    std::string json;
  };
  // The reason of a failure uses only the first usable line ("quota\nmore" gives "quota"). A start
  // failure's detail is added after the "Could not start the tunnel: " text, except
  // kNodeNotFoundText, which is replaced by its translation in Greek.
  const std::vector<Case> cases = {
      {TunnelConnecting{}, Language::English, R"({"state":"connecting"})"},
      {TunnelOnline{"https://a.ngrok.app"}, Language::Greek,
       R"({"state":"online","url":"https://a.ngrok.app"})"},
      {TunnelFailed{"ERR_NGROK_105", false}, Language::English,
       R"({"state":"failed","reason":"ngrok did not accept the authtoken. Copy it again from )"
       R"(your ngrok dashboard and save it here.","retrying":false})"},
      {TunnelFailed{"quota\nmore", true}, Language::Greek,
       R"({"state":"failed","reason":"Ο λογαριασμός σου στο ngrok έφτασε σε ένα όριο του )"
       R"(πακέτου του: quota","retrying":true})"},
      {TunnelStartFailed{"no node", false}, Language::English,
       R"({"state":"failed","reason":"Could not start the tunnel: no node","retrying":false})"},
      {TunnelStartFailed{"no node", false}, Language::Greek,
       R"({"state":"failed","reason":"Δεν ήταν δυνατή η εκκίνηση της σήραγγας: no node",)"
       R"("retrying":false})"},
      {TunnelStartFailed{std::string(platform::kNodeNotFoundText), false}, Language::English,
       R"({"state":"failed","reason":"Could not start the tunnel: Node.js is not installed. )"
       R"(Install the Debian package nodejs (sudo apt-get install nodejs), then start the )"
       R"(public address again.","retrying":false})"},
      {TunnelStartFailed{std::string(platform::kNodeNotFoundText), false}, Language::Greek,
       R"({"state":"failed","reason":"Δεν ήταν δυνατή η εκκίνηση της σήραγγας: το Node.js δεν )"
       R"(είναι εγκατεστημένο. Εγκατάστησε το πακέτο nodejs του Debian (sudo apt-get install )"
       R"(nodejs) και ενεργοποίησε ξανά τη δημόσια διεύθυνση.","retrying":false})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(serialize_tunnel_status(tunnel_status_view(c.state, c.language)), c.json);
  }
}

// Trailing slashes are ignored on both sides, and an empty stored address never counts as a
// change. The comparison is exact otherwise: the host "A" against "a" counts as changed, and "/"
// against "" both trim to empty, so that is no change.
TEST(TunnelReasons, UrlChanged) {
  struct Case {
    std::string stored;
    std::string fresh;
    bool changed;
  };
  const std::vector<Case> cases = {
      {"", "https://a.ngrok.app", false},
      {"https://a.ngrok.app", "https://a.ngrok.app", false},
      {"https://a.ngrok.app/", "https://a.ngrok.app", false},
      {"https://a.ngrok.app", "https://a.ngrok.app///", false},
      {"https://a.ngrok.app", "https://b.ngrok.app", true},
      {"https://a.ngrok.app", "https://A.ngrok.app", true},
      {"/", "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(url_changed(c.stored, c.fresh), c.changed) << c.stored << " " << c.fresh;
  }
}

}  // namespace
}  // namespace mirvel
