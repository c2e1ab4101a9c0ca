// Pictures of what the real `mirvel` program says in its windows, in English and Greek,
// light and dark, written under the build folder (tests/app/screens/) for a person to look
// at: the question before the downloaded files are removed, and a refused removal of an AI client
// on its settings page.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <tuple>

#include "core/i18n.h"
#include "core/mcp/oauth_state.h"
#include "desktop.h"
#include "screens.h"
#include "unit/test_support.h"

namespace mirvel::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

constexpr int kWidth = 920;
constexpr int kHeight = 680;

constexpr const char* kSettingsHelpers = R"js(
async function openSettingsPage(name) {
  await openTab('settings');
  if (!await until(() => showing('view-settings') && byId('set-' + name))) return false;
  await showSettingsPage(name);
  return until(() => showing('set-' + name) && all('#status dt').length > 0);
}
async function sized() {
  const ok = await until(() => innerWidth === GIVEN.width && innerHeight === GIVEN.height, 15000);
  await settle();
  if (document.activeElement) document.activeElement.blur();
  return !!ok;
}
)js";

// The question the local panel asks before it removes the downloaded files.
constexpr const char* kRemoveFilesScript = R"js(
if (!await pageUp()) throw new Error('the main page did not come up');
if (!await openSettingsPage('ai')) return { step: 'ai page' };
const ok = await sized();
ask({
  title: i18n.t('local.remove.title'),
  text: i18n.t('local.remove.text', { size: GIVEN.size }),
  action: i18n.t('local.remove'),
  danger: true,
});
await until(() => byId('askDlg').open);
await settle(200);
return { sized: ok, title: textOf(byId('askTitle')), text: textOf(byId('askText')) };
)js";

// A client removed on the AI clients page while mcp-oauth.json cannot be written.
constexpr const char* kRefusedRemovalScript = R"js(
if (!await pageUp()) throw new Error('the main page did not come up');
if (!await openSettingsPage('mcp')) return { step: 'mcp page' };
if (!await until(() => all('.mcp-client button').length === 1)) return { step: 'client row' };
const ok = await sized();
all('.mcp-client button')[0].click();
await until(() => byId('askDlg').open);
byId('askOk').click();
const said = await until(() => byId('mcpRemoveError'), 15000);
await settle(200);
window.scrollTo(0, byId('mcpClients').getBoundingClientRect().top + scrollY - 120);
await settle(200);
return { sized: ok, error: textOf(said), clients: all('.mcp-client').length };
)js";

using PictureCase = std::tuple<std::string, std::string, std::string>;

class MessagePicture : public ProgramOnDesktop,
                       public ::testing::WithParamInterface<PictureCase> {};

std::string picture_name(const PictureCase& c) {
  const auto& [scene, language, theme] = c;
  return scene + "-" + language + "-" + theme;
}

// One client that signed in and was allowed, in the sign-in state's file.
void seed_client(const fs::path& data_dir) {
  Saved saved;
  Client client;
  client.id = "0123456789abcdef0123456789abcdef";
  client.name = "Claude";
  client.redirect_uris = {"https://claude.ai/api/mcp/auth_callback"};
  client.created = 1741608000;
  client.approved = 1741608000;
  saved.clients.push_back(client);
  write_file(data_dir / std::string(kOAuthFileName), serialize_saved(saved));
}

TEST_P(MessagePicture, IsWrittenInItsLanguageAndTheme) {
  const auto& [scene, language, theme] = GetParam();
  const Language texts = language == "el" ? Language::Greek : Language::English;
  write_settings(language, theme);
  const auto [whole, view] = fresh_pictures(picture_name(GetParam()));

  std::string body = kRemoveFilesScript;
  if (scene == "client-refused") {
    seed_client(data_dir());
    // A folder where the file's temporary copy would go: the removal cannot be saved.
    fs::create_directories(data_dir() / "mcp-oauth.tmp");
    body = kRefusedRemovalScript;
  }
  auto mirvel = launch(page_script({{"width", kWidth}, {"height", kHeight}, {"size", "1.6 GB"}},
                                   kSettingsHelpers, body),
                       whole);
  wait_sized(*mirvel, kWidth, kHeight, 60s);
  ASSERT_EQ(mirvel->wait(0ms), 0) << mirvel->out() << mirvel->err();
  json shown = result_of(*mirvel);
  ASSERT_TRUE(shown.is_object());
  ASSERT_FALSE(shown.contains("step")) << shown.dump(1);
  EXPECT_TRUE(shown["sized"]);
  if (scene == "remove-files") {
    EXPECT_EQ(shown["title"], translate(texts, "local.remove.title"));
    EXPECT_EQ(shown["text"], translate_with_args(texts, "local.remove.text", {{"size", "1.6 GB"}}));
  } else {
    EXPECT_EQ(shown["error"], translate(texts, "err.mcp.remove_not_saved"));
  }
  auto size = png_size(whole);
  ASSERT_TRUE(size) << whole;
  EXPECT_EQ(size->width, kWidth);
  ASSERT_TRUE(crop_png(whole, view, kWidth, kHeight));
  std::cout << "picture: " << view.string() << "\n";
}

INSTANTIATE_TEST_SUITE_P(Screens, MessagePicture,
                         ::testing::Combine(::testing::Values("remove-files", "client-refused"),
                                            ::testing::Values("en", "el"),
                                            ::testing::Values("light", "dark")),
                         [](const ::testing::TestParamInfo<PictureCase>& info) {
                           return picture_test_name(picture_name(info.param));
                         });

}  // namespace
}  // namespace mirvel::test
