// The Settings tab of the real `mirvel` program on a private desktop: an API key typed into
// the AI page's key field and saved is checked against the provider (a local fake), kept in
// the keyring, and takes the no-key banner away; and pictures of the overview, dictation,
// AI and prices pages, in English and Greek, light and dark, are written under the build
// folder (tests/app/screens/) for a person to look at; so is the local panel on the graphics
// card (Mesa's software Vulkan device stands in for it), and after the card's server came up
// on the processor and Mirvel fell back, in both languages and themes; so is the AI-client
// page when the public address cannot start for want of Node.js.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <tuple>

#include "core/i18n.h"
#include "core/secret.h"
#include "core/settings.h"
#include "desktop.h"
#include "fake_provider.h"
#include "screens.h"
#include "secret/secret_service_store.h"
#include "unit/test_support.h"

namespace mirvel::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

constexpr const char* kSettingsHelpers = R"js(
async function openSettingsPage(name) {
  await openTab('settings');
  if (!await until(() => showing('view-settings') && byId('set-' + name))) return false;
  await showSettingsPage(name);
  return until(() => showing('set-' + name) && byId('provider').options.length > 0 &&
    byId('hotkey').options.length > 0 && all('#status dt').length > 0);
}
function bannerShown() {
  const banner = byId('banner');
  return !!banner && !banner.hidden && getComputedStyle(banner).display !== 'none';
}
)js";

// The banner as the page comes up, then the key typed into the AI page's field and saved
// with the form's button, the way a user saves it.
constexpr const char* kSaveKeyScript = R"js(
if (!await pageUp()) throw new Error('the main page did not come up');
const out = {};
out.bannerBefore = !!await until(bannerShown);
out.bannerText = textOf(byId('banner'));
if (!await openSettingsPage('ai')) return { step: 'ai page' };
await until(() => textOf(byId('keyState')) !== '');
out.stateBefore = textOf(byId('keyState'));
const checking = i18n.t('key.checking');
byId('apiKey').value = GIVEN.key;
byId('keySave').click();
out.answered = !!await until(() => {
  const msg = textOf(byId('keyMsg'));
  return msg !== '' && msg !== checking && !byId('keySave').disabled;
}, 15000);
out.bannerGone = !!await until(() => !bannerShown());
await settle();
out.bannerAfter = bannerShown();
out.message = textOf(byId('keyMsg'));
out.messageOk = byId('keyMsg').classList.contains('ok');
out.stateAfter = textOf(byId('keyState'));
out.fieldAfter = byId('apiKey').value;
out.removeShown = !byId('keyRemove').hidden;
out.pageText = document.body.innerText;
return out;
)js";

// One picture: the page as it comes up, scrolled to the top, at the window's default size.
constexpr const char* kPictureScript = R"js(
if (!await pageUp()) throw new Error('the main page did not come up');
if (!await openSettingsPage(GIVEN.page)) return { step: 'page' };
if (GIVEN.page === 'prices') await until(() => all('#pricesBox .price').length > 0);
if (GIVEN.page === 'mcp') await until(() => !!byId('mcpSwitch'));
const sized = await until(() => innerWidth === GIVEN.width && innerHeight === GIVEN.height, 15000);
await settle();
if (document.activeElement) document.activeElement.blur();
window.scrollTo(0, 0);
await settle(200);
const style = getComputedStyle(document.documentElement);
const page = byId('set-' + GIVEN.page);
return {
  sized: !!sized,
  width: innerWidth,
  height: innerHeight,
  lang: document.documentElement.lang,
  dark: matchMedia('(prefers-color-scheme: dark)').matches,
  bg: style.getPropertyValue('--bg').trim().toLowerCase(),
  shown: all('#view-settings .set-page').filter((p) => !p.hidden).map((p) => p.id),
  title: textOf(page.querySelector('.page-head h2')),
  status: all('#status dt').map(textOf),
  prices: all('#pricesBox .price').length,
  panels: all('#set-overview-more form').map((f) => f.id + ': ' + textOf(f.querySelector('h3'))),
  version: textOf(byId('updVersion')),
  mcpState: textOf(byId('mcpState')),
  overflowX: document.documentElement.scrollWidth > innerWidth,
};
)js";

class SettingsTab : public ProgramOnDesktop {
 protected:
  std::string script(const char* body, const json& given) {
    return page_script(given, kSettingsHelpers, body);
  }
};

// --- the API key --------------------------------------------------------------------------

TEST_F(SettingsTab, SavingAKeyForTheSelectedProviderTakesTheNoKeyBannerAway) {
  std::string why;
  ASSERT_TRUE(desktop_.start_keyring(why)) << why;
  fake::FakeProvider provider;
  ASSERT_EQ(provider.start(), "");

  const std::string key = "sk-test-settings-7c1e";
  auto mirvel = launch(script(kSaveKeyScript, {{"key", key}}), {},
                       {{"MIRVEL_OPENAI_API_BASE", provider.base_url("/v1")}});
  ASSERT_EQ(mirvel->wait(60s), 0) << mirvel->out() << mirvel->err();
  json shown = result_of(*mirvel);
  ASSERT_TRUE(shown.is_object()) << shown.dump();
  ASSERT_FALSE(shown.contains("step")) << shown.dump(1);

  // Before: no key for OpenAI, the banner asks for one.
  EXPECT_TRUE(shown["bannerBefore"]);
  EXPECT_NE(shown["bannerText"].get<std::string>().find(
                translate(Language::English, "banner.no_key.link")),
            std::string::npos)
      << shown["bannerText"];
  EXPECT_EQ(shown["stateBefore"], translate(Language::English, "key.state.none"));

  // The key was checked once against the provider's model list, with the key as bearer.
  int checks = 0;
  for (const auto& request : provider.requests()) {
    if (request.path != "/v1/models") continue;
    ++checks;
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.header("Authorization"), "Bearer " + key);
  }
  EXPECT_EQ(checks, 1);

  // After: saved, the banner gone, the field emptied, only the hint shown.
  EXPECT_TRUE(shown["answered"]);
  EXPECT_TRUE(shown["bannerGone"]);
  EXPECT_FALSE(shown["bannerAfter"]);
  EXPECT_EQ(shown["message"], translate(Language::English, "common.saved"));
  EXPECT_TRUE(shown["messageOk"]);
  EXPECT_EQ(shown["stateAfter"], translate_with_args(Language::English, "key.state.saved",
                                                     {{"hint", api_key_hint(key)}}));
  EXPECT_EQ(shown["fieldAfter"], "");
  EXPECT_TRUE(shown["removeShown"]);
  EXPECT_EQ(shown["pageText"].get<std::string>().find(key), std::string::npos);

  // The key is in the keyring, and nowhere in the log or the program's output.
  auto keyring = platform::make_secret_service_store();
  auto stored = keyring->read("tallowmere", "openai-api-key");
  ASSERT_EQ(stored.status, platform::SecretStatus::Ok);
  EXPECT_EQ(stored.value, key);
  const fs::path log = data_dir() / "voice.log";
  ASSERT_TRUE(fs::exists(log));
  EXPECT_NE(read_file(log).find("openai api key saved (Valid)"), std::string::npos);
  EXPECT_EQ(read_file(log).find(key), std::string::npos);
  EXPECT_EQ(mirvel->err().find(key), std::string::npos);
}

// --- pictures -----------------------------------------------------------------------------

using PictureCase = std::tuple<std::string, std::string, std::string>;

class SettingsPicture : public SettingsTab, public ::testing::WithParamInterface<PictureCase> {};

std::string picture_name(const PictureCase& c) {
  const auto& [page, language, theme] = c;
  return "settings-" + page + "-" + language + "-" + theme;
}

constexpr int kWidth = 920;
constexpr int kHeight = 680;

TEST_P(SettingsPicture, IsWrittenInItsLanguageAndTheme) {
  const auto& [page, language, theme] = GetParam();
  write_settings(language, theme);
  const auto [whole, view] = fresh_pictures(picture_name(GetParam()));

  auto mirvel = launch(
      script(kPictureScript, {{"page", page}, {"width", kWidth}, {"height", kHeight}}), whole);
  wait_sized(*mirvel, kWidth, kHeight, 60s);
  ASSERT_EQ(mirvel->wait(0ms), 0) << mirvel->out() << mirvel->err();
  json shown = result_of(*mirvel);
  ASSERT_TRUE(shown.is_object());
  ASSERT_FALSE(shown.contains("step")) << shown.dump(1);

  const Language texts = language == "el" ? Language::Greek : Language::English;
  EXPECT_TRUE(shown["sized"]) << shown["width"] << "x" << shown["height"];
  EXPECT_EQ(shown["lang"], language);
  EXPECT_EQ(shown["dark"], theme == "dark");
  EXPECT_EQ(shown["bg"], theme == "dark" ? "#16191c" : "#f5f3ee");
  EXPECT_EQ(shown["shown"], json::array({"set-" + page}));
  EXPECT_EQ(shown["status"].size(), 4u);
  if (!shown["status"].empty()) {
    EXPECT_EQ(shown["status"][0], translate(texts, "status.hotkey"));
  }
  if (page != "overview") {
    EXPECT_EQ(shown["title"], translate(texts, "settings.page." + page + ".title"));
  }
  if (page == "prices") {
    EXPECT_GT(shown["prices"], 0);
  }
  if (page == "overview") {
    EXPECT_EQ(shown["panels"], json::array({"updateBox: " + translate(texts, "update.title"),
                                            "dataBox: " + translate(texts, "data.title"),
                                            "feedbackBox: " + translate(texts, "feedback.title")}));
    EXPECT_EQ(shown["version"],
              translate_with_args(texts, "update.version", {{"version", "0.1.7"}}));
  }
  if (page == "mcp") {
    // No authtoken and the public address off.
    EXPECT_EQ(shown["mcpState"], translate(texts, "mcp.state.off"));
  }
  EXPECT_FALSE(shown["overflowX"]) << "the page is wider than the window";

  auto size = png_size(whole);
  ASSERT_TRUE(size) << whole;
  EXPECT_EQ(size->width, kWidth);
  EXPECT_GE(size->height, kHeight);
  ASSERT_TRUE(crop_png(whole, view, kWidth, kHeight));
  std::cout << "picture: " << view.string() << "\npicture: " << whole.string() << "\n";
}

INSTANTIATE_TEST_SUITE_P(
    Screens, SettingsPicture,
    ::testing::Combine(::testing::Values("overview", "dictation", "ai", "prices", "mcp"),
                       ::testing::Values("en", "el"), ::testing::Values("light", "dark")),
    [](const ::testing::TestParamInfo<PictureCase>& info) {
      return picture_test_name(picture_name(info.param));
    });

// --- the public address without Node.js --------------------------------------------------

// The AI-client page once its state line says something other than "connecting".
constexpr const char* kNoNodeScript = R"js(
if (!await pageUp()) throw new Error('the main page did not come up');
if (!await openSettingsPage('mcp')) return { step: 'page' };
const connecting = i18n.t('mcp.tunnel.connecting');
await until(() => textOf(byId('mcpState')) !== '' && textOf(byId('mcpState')) !== connecting,
  30000);
const sized = await until(() => innerWidth === GIVEN.width && innerHeight === GIVEN.height, 15000);
await settle();
if (document.activeElement) document.activeElement.blur();
window.scrollTo(0, 0);
await settle(200);
return {
  sized: !!sized,
  mcpState: textOf(byId('mcpState')),
  overflowX: document.documentElement.scrollWidth > innerWidth,
};
)js";

// A folder with every program on PATH except node and nodejs.
fs::path path_without_node(const fs::path& folder) {
  fs::create_directories(folder);
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "";
  while (!rest.empty()) {
    const std::size_t colon = rest.find(':');
    const fs::path dir(std::string(rest.substr(0, colon)));
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dir, ec)) {
      const std::string name = entry.path().filename().string();
      if (name == "node" || name == "nodejs") continue;
      std::error_code exists;
      if (!fs::exists(folder / name, exists)) fs::create_symlink(entry.path(), folder / name, ec);
    }
  }
  return folder;
}

using NoNodeCase = std::tuple<std::string, std::string>;

class NoNodePicture : public SettingsTab, public ::testing::WithParamInterface<NoNodeCase> {};

std::string no_node_name(const NoNodeCase& c) {
  return "settings-mcp-no-node-" + std::get<0>(c) + "-" + std::get<1>(c);
}

// The public address is on with an authtoken saved, and neither node nor nodejs is on PATH:
// the page names the Debian package to install.
TEST_P(NoNodePicture, NamesTheDebianPackage) {
  const auto& [language, theme] = GetParam();
  std::string why;
  ASSERT_TRUE(desktop_.start_keyring(why)) << why;
  auto keyring = platform::make_secret_service_store();
  ASSERT_EQ(
      keyring->write("tallowmere", "ngrok-authtoken", "2abcdefghijklmnopqrstuvwxyz_test").status,
      platform::SecretStatus::Ok);
  Settings settings = default_settings();
  settings.ui_language = language;
  settings.theme = theme;
  settings.local_stt = false;
  settings.mcp_tunnel = true;
  ASSERT_TRUE(save_settings_file(settings, data_dir() / "settings.json"));
  const auto [whole, view] = fresh_pictures(no_node_name(GetParam()));

  auto mirvel = launch(script(kNoNodeScript, {{"width", kWidth}, {"height", kHeight}}), whole,
                       {{"PATH", path_without_node(temp_ / "no-node").string()}});
  wait_sized(*mirvel, kWidth, kHeight, 90s);
  ASSERT_EQ(mirvel->wait(0ms), 0) << mirvel->out() << mirvel->err();
  json shown = result_of(*mirvel);
  ASSERT_TRUE(shown.is_object());
  ASSERT_FALSE(shown.contains("step")) << shown.dump(1);
  const Language texts = language == "el" ? Language::Greek : Language::English;
  EXPECT_EQ(shown["mcpState"], translate(texts, "tunnel.err.no_node"));
  EXPECT_TRUE(shown["sized"]);
  EXPECT_FALSE(shown["overflowX"]) << "the page is wider than the window";
  ASSERT_TRUE(crop_png(whole, view, kWidth, kHeight));
  std::cout << "picture: " << view.string() << "\npicture: " << whole.string() << "\n";
}

INSTANTIATE_TEST_SUITE_P(Screens, NoNodePicture,
                         ::testing::Combine(::testing::Values("en", "el"),
                                            ::testing::Values("light", "dark")),
                         [](const ::testing::TestParamInfo<NoNodeCase>& info) {
                           return picture_test_name(no_node_name(info.param));
                         });

// --- the local-transcription panel on the graphics card ------------------------------------

// The AI page once its local panel says where the server runs: on the card ("card"), or on
// the processor after the card's server came up without the card ("fallback").
constexpr const char* kLocalCardScript = R"js(
if (!await pageUp()) throw new Error('the main page did not come up');
if (!await openSettingsPage('ai')) return { step: 'page' };
const fallback = GIVEN.situation === 'fallback';
const info = await until(async () => {
  const now = await mirvel.invoke('local_info');
  const where = fallback ? now.engine === 'cpu' && now.cpu_fallback : now.engine === 'cuda';
  return now.running && where ? now : null;
}, 240000);
if (!info) return { step: 'running', info: await mirvel.invoke('local_info') };
const wanted = fallback
  ? [i18n.t('local.gpu.fallback', { card: info.card }), i18n.t('local.gpu.retry')]
  : [i18n.t('local.running.gpu', { card: info.card }), i18n.t('local.gpu.on', { card: info.card })];
const shown = await until(() => {
  const text = byId('set-ai').innerText;
  return wanted.every((line) => text.includes(line));
}, 20000);
await until(() => innerWidth === GIVEN.width && innerHeight === GIVEN.height, 15000);
await settle();
if (document.activeElement) document.activeElement.blur();
window.scrollTo(0, 0);
await settle(200);
const text = byId('set-ai').innerText;
const rows = all('#localBox .local-line').map((row) => textOf(row));
const q3k = i18n.t('local.model.q3k.text', { size: sizeText(info.models[0].bytes) });
return {
  shown: !!shown,
  card: info.card,
  lang: document.documentElement.lang,
  dark: matchMedia('(prefers-color-scheme: dark)').matches,
  warning: text.includes(i18n.t('local.warning', { secs: info.cpu_seconds })),
  // What else the panel would say about the processor or the card.
  others: ['local.running.cpu', 'local.running.gpu', 'local.gpu.on', 'local.gpu.stop']
    .filter((key) => text.includes(i18n.t(key, { card: info.card }))),
  smallerModelSaid: rows.filter((row) => row.includes(q3k)).length,
  fullModelInUse: rows.some((row) => row.startsWith(i18n.t('local.model.turbo.text', { size: sizeText(info.models[1].bytes) })) &&
    row.endsWith(i18n.t('local.model.in_use'))),
  rawKeys: /\blocal\.[a-z_.]+/.test(byId('localBox').innerText),
  overflowX: document.documentElement.scrollWidth > innerWidth,
};
)js";

using LocalCardCase = std::tuple<std::string, std::string, std::string>;  // situation, lang, theme

class LocalCardPicture : public SettingsTab, public ::testing::WithParamInterface<LocalCardCase> {};

std::string local_card_picture_name(const LocalCardCase& c) {
  const auto& [situation, language, theme] = c;
  return "settings-local-" + situation + "-" + language + "-" + theme;
}

TEST_P(LocalCardPicture, WithLocalTranscriptionShowsWhereItRuns) {
  const auto& [situation, language, theme] = GetParam();
  ASSERT_TRUE(fs::is_regular_file(MIRVEL_WHISPER_SERVER_GPU)) << "the Vulkan server was not built";
  const fs::path model = temp_ / "tiny-model.bin";
  ASSERT_EQ(std::system(("'" MIRVEL_TINY_WHISPER_MODEL "' '" + model.string() + "'").c_str()), 0);
  Settings settings = default_settings();
  settings.ui_language = language;
  settings.theme = theme;
  settings.local_stt = true;
  fs::create_directories(data_dir());
  ASSERT_TRUE(save_settings_file(settings, data_dir() / "settings.json"));
  const auto [whole, view] = fresh_pictures(local_card_picture_name(GetParam()));

  std::map<std::string, std::string> env{{"MIRVEL_TEST_VULKAN_DEVICE", "llvmpipe"},
                                         {"MIRVEL_TEST_LOCAL_MODEL", model.string()}};
  if (situation == "fallback") {
    // Resources whose card server is the processor's build: it answers, on the processor.
    const fs::path resources = temp_ / "resources";
    fs::create_directories(resources / "engine");
    fs::create_symlink(MIRVEL_WHISPER_SERVER, resources / "engine" / "whisper-server");
    // The whole folder: the portable build loads its processor libraries from beside it.
    fs::copy(fs::path(MIRVEL_WHISPER_SERVER).parent_path(), resources / "engine-gpu",
             fs::copy_options::recursive);
    env["MIRVEL_RESOURCES_DIR"] = resources.string();
  }
  auto mirvel = launch(
      script(kLocalCardScript, {{"situation", situation}, {"width", kWidth}, {"height", kHeight}}),
      whole, env);
  wait_sized(*mirvel, kWidth, kHeight, 300s);
  ASSERT_EQ(mirvel->wait(0ms), 0) << mirvel->out() << mirvel->err();
  json shown = result_of(*mirvel);
  ASSERT_TRUE(shown.is_object());
  ASSERT_FALSE(shown.contains("step")) << shown.dump(1);
  EXPECT_TRUE(shown["shown"]);
  EXPECT_EQ(shown["card"].get<std::string>().rfind("llvmpipe", 0), 0u);
  EXPECT_EQ(shown["lang"], language);
  EXPECT_EQ(shown["dark"], theme == "dark");
  EXPECT_FALSE(shown["warning"]) << "the no-card warning shows beside the card";
  // One true sentence: nothing else about where it runs.
  EXPECT_EQ(shown["others"],
            situation == "fallback"
                ? json::array()
                : json::array({"local.running.gpu", "local.gpu.on", "local.gpu.stop"}));
  // The tiny model stands in for both: the panel still shows what a user sees.
  EXPECT_EQ(shown["smallerModelSaid"], 1);
  EXPECT_TRUE(shown["fullModelInUse"]);
  EXPECT_FALSE(shown["rawKeys"]);
  EXPECT_FALSE(shown["overflowX"]) << "the page is wider than the window";
  ASSERT_TRUE(crop_png(whole, view, kWidth, kHeight));
  std::cout << "picture: " << view.string() << "\n";
}

INSTANTIATE_TEST_SUITE_P(Screens, LocalCardPicture,
                         ::testing::Combine(::testing::Values("card", "fallback"),
                                            ::testing::Values("en", "el"),
                                            ::testing::Values("light", "dark")),
                         [](const ::testing::TestParamInfo<LocalCardCase>& info) {
                           return picture_test_name(local_card_picture_name(info.param));
                         });

}  // namespace
}  // namespace mirvel::test
