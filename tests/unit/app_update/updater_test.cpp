// The updater on its own: the version rule, the manifest, minisign signatures made by
// minisign itself (legacy and pre-hashed), checked down to the trusted comment's version,
// and the download into a file, bounded in size, from servers on 127.0.0.1.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/update/minisign.h"
#include "core/update/updater.h"
#include "fake_provider.h"
#include "signing.h"
#include "zero_server.h"

namespace mirvel::update::test {
namespace {

TEST(UpdateVersion, OnlyAnEqualVersionInEveryPartIsNotOffered) {
  struct Case {
    const char* offered;
    bool differs;
  };
  const std::vector<Case> cases = {
      {"0.1.7", false},        {"0.1.6", true},        {"0.1.8", true},
      {"0.1.7+build.2", true}, {"0.1.7-beta.1", true}, {"1.1.7", true},
      {"0.2.7", true},         {"0.1.7-beta", true},   {"0.1.70", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.offered);
    EXPECT_EQ(update_version_differs("0.1.7", c.offered), c.differs);
  }
  EXPECT_FALSE(update_version_differs("0.1.7-rc.1+b.5", "0.1.7-rc.1+b.5"));
  EXPECT_TRUE(update_version_differs("0.1.7-rc.1+b.5", "0.1.7-rc.1+b.6"));
  EXPECT_TRUE(update_version_differs("0.1.7-rc.1", "0.1.7-rc.2"));
}

TEST(UpdateVersion, ReadsOnlySemanticVersions) {
  for (const char* bad : {"", "0.1", "0.1.7.1", "v0.1.7", "01.1.7", "0.1.7-", "0.1.7+",
                          "0.1.7-a..b", "0.1.7-01", "0.1.x", "-1.0.0"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parse_semantic_version(bad).has_value());
  }
  auto v = parse_semantic_version("1.20.3-beta.2+exp.sha.5114f85");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->major, 1u);
  EXPECT_EQ(v->minor, 20u);
  EXPECT_EQ(v->patch, 3u);
  EXPECT_EQ(v->pre_release, (std::vector<std::string>{"beta", "2"}));
  EXPECT_EQ(v->build, "exp.sha.5114f85");
}

TEST(UpdateManifest, TakesThisPlatformsEntryAndNamesWhatIsWrong) {
  auto release = parse_manifest(
      R"({"version":"0.1.8","notes":"n","pub_date":"2026-01-01T00:00:00Z","platforms":{)"
      R"("windows-x86_64":{"url":"w","signature":"ws"},)"
      R"("linux-x86_64":{"url":"https://x/m.run","signature":"c2ln"}}})");
  ASSERT_TRUE(release) << release.error().chain_text();
  EXPECT_EQ(release->version, "0.1.8");
  EXPECT_EQ(release->url, "https://x/m.run");
  EXPECT_EQ(release->signature, "c2ln");
  EXPECT_EQ(release->notes, "n");

  struct Case {
    const char* text;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"not json", "the update manifest is not JSON"},
      {"[]", "the update manifest is not a JSON object"},
      {R"({"platforms":{}})", "the update manifest has no \"version\""},
      {R"({"version":"latest","platforms":{}})",
       "the update manifest's version \"latest\" is not a semantic version"},
      {R"({"version":"0.1.8"})", "the update manifest has no platforms"},
      {R"({"version":"0.1.8","platforms":{"windows-x86_64":{}}})",
       "the update manifest has no entry for linux-x86_64"},
      {R"({"version":"0.1.8","platforms":{"linux-x86_64":{"url":"u"}}})",
       "the update manifest's entry linux-x86_64 has no \"signature\""},
      {R"({"version":"0.1.8","platforms":{"linux-x86_64":{"url":3,"signature":"s"}}})",
       "the update manifest's entry linux-x86_64: \"url\" is not a text"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = parse_manifest(c.text);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().chain_text(), c.error);
  }
}

class Signatures : public ::testing::Test {
 protected:
  Signatures() : key(temp.path() / "key"), other(temp.path() / "other") {}

  Updater updater(bool require_version = true) {
    UpdaterSettings settings;
    settings.endpoint = "http://127.0.0.1:9/latest.json";
    settings.pubkey = key.public_key();
    settings.require_signed_version = require_version;
    settings.current_version = "0.1.7";
    auto made = Updater::create(settings);
    EXPECT_TRUE(made);
    return *made;
  }

  // The updater's check of these bytes, written to a file as a download leaves them.
  UpdaterResult<void> verify(const Updater& u, const UpdateRelease& release,
                             const std::string& bytes) {
    const fs::path file = temp.path() / "checked";
    mirvel::test::write_file(file, bytes);
    return u.verify_file(release, file);
  }

  mirvel::test::TempDir temp;
  SigningKey key;
  SigningKey other;
};

TEST_F(Signatures, BothAlgorithmsVerifyAndEveryForgeryIsASignatureError) {
  const std::string file = "installer bytes \x01\x02";
  const std::string comment = "timestamp:1767225600\tfile:mirvel-0.1.8.run version:0.1.8";
  struct Case {
    const char* name;
    std::string bytes;
    std::string signature;
    bool ok;
  };
  std::string trusted_changed = *decode_base64(key.sign(file, comment));
  trusted_changed.replace(trusted_changed.find("version:0.1.8"), 13, "version:0.1.9");
  const std::vector<Case> cases = {
      {"pre-hashed", file, key.sign(file, comment), true},
      {"legacy", file, key.sign(file, comment, true), true},
      {"tampered file", file + "x", key.sign(file, comment), false},
      {"another key", file, other.sign(file, comment), false},
      {"trusted comment changed", file, base64(trusted_changed), false},
      {"signed for another version", file, key.sign(file, "version:0.1.9"), false},
      {"no version signed", file, key.sign(file, "timestamp:1767225600"), false},
      {"not base64", file, "%%%", false},
      {"not a signature file", file, base64("hello\nworld\n"), false},
  };
  Updater u = updater();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UpdateRelease release{"0.1.8", "u", c.signature, "", ""};
    auto verified = verify(u, release, c.bytes);
    EXPECT_EQ(verified.has_value(), c.ok) << (verified ? "" : verified.error().error.chain_text());
    if (!verified) {
      EXPECT_TRUE(verified.error().signature);
    }
  }
}

TEST_F(Signatures, AnUnsignedVersionPassesOnlyWhenNotRequiredAndABadKeyIsASignatureError) {
  const std::string file = "bytes";
  UpdateRelease release{"0.1.8", "u", key.sign(file, "timestamp:1"), "", ""};
  EXPECT_TRUE(verify(updater(false), release, file));
  EXPECT_FALSE(verify(updater(true), release, file));

  UpdaterSettings settings;
  settings.endpoint = "http://127.0.0.1:9/latest.json";
  settings.pubkey = "not a key";
  auto broken = Updater::create(settings);
  ASSERT_TRUE(broken);
  auto verified = verify(*broken, release, file);
  ASSERT_FALSE(verified);
  EXPECT_TRUE(verified.error().signature);
}

TEST_F(Signatures, TheMessagesSayWhatFailed) {
  const std::string file = "bytes";
  auto text = [&](const std::string& signature, const std::string& bytes) {
    auto verified = verify(updater(), UpdateRelease{"0.1.8", "u", signature, "", ""}, bytes);
    return verified ? std::string("ok") : verified.error().error.chain_text();
  };
  EXPECT_EQ(text(key.sign(file, "version:0.1.8"), "other"),
            "the signature does not match the file");
  EXPECT_EQ(text(other.sign(file, "version:0.1.8"), file),
            "the signature was made with another key");
  EXPECT_EQ(text(key.sign(file, "version:0.1.6"), file),
            "the signature was made for version 0.1.6, not 0.1.8");
  EXPECT_EQ(text(key.sign(file, "file:x"), file),
            "the signature does not name the version it was made for");
}

TEST_F(Signatures, AFileVerifiesLikeItsBytesInBothAlgorithms) {
  const std::string bytes(300000, 'i');
  const fs::path file = temp.path() / "installer";
  mirvel::test::write_file(file, bytes);
  struct Case {
    const char* name;
    std::string signature;
    std::string error;  // empty: verifies
  };
  const std::vector<Case> cases = {
      {"pre-hashed", key.sign(bytes, "version:0.1.8"), ""},
      {"legacy", key.sign(bytes, "version:0.1.8", true), ""},
      {"pre-hashed, other contents", key.sign(bytes + "x", "version:0.1.8"),
       "the signature does not match the file"},
      {"legacy, other contents", key.sign(bytes + "x", "version:0.1.8", true),
       "the signature does not match the file"},
      {"signed for another version", key.sign(bytes, "version:0.1.9"),
       "the signature was made for version 0.1.9, not 0.1.8"},
  };
  Updater u = updater();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UpdateRelease release{"0.1.8", "u", c.signature, "", ""};
    auto verified = u.verify_file(release, file);
    EXPECT_EQ(verified ? std::string() : verified.error().error.chain_text(), c.error);
    if (!verified) {
      EXPECT_TRUE(verified.error().signature);
    }
  }
  // A file that is not there is no signature failure.
  auto missing =
      u.verify_file(UpdateRelease{"0.1.8", "u", cases[0].signature, "", ""}, temp.path() / "gone");
  ASSERT_FALSE(missing);
  EXPECT_FALSE(missing.error().signature);
}

class Downloads : public Signatures {
 protected:
  Downloads() { fs::create_directories(folder); }

  Updater bounded(std::uint64_t limit) {
    UpdaterSettings settings;
    settings.endpoint = "http://127.0.0.1:9/latest.json";
    settings.pubkey = key.public_key();
    settings.current_version = "0.1.7";
    settings.max_download_bytes = limit;
    auto made = Updater::create(settings);
    EXPECT_TRUE(made);
    return *made;
  }

  // The files the download left in its folder.
  std::vector<std::string> left() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
      names.push_back(entry.path().filename().string());
    }
    return names;
  }

  fs::path folder = temp.path() / "updates";
  fs::path destination = folder / "mirvel-0.1.8-installer";
};

TEST_F(Downloads, AVerifiedInstallerTakesItsNameAndAnyFailureLeavesNothing) {
  fake::FakeProvider server;
  ASSERT_EQ(server.start(), "");
  server.set_contract_replies(false);
  const std::string installer = "#!/bin/sh\n" + std::string(100000, '#') + "\n";
  const std::string signature = key.sign(installer, "version:0.1.8");
  const std::string url = server.base_url("/mirvel.run");
  struct Case {
    const char* name;
    std::string served;
    int status;
    std::string signature;
    bool signature_error;
    std::string error;  // empty: installed
  };
  const std::vector<Case> cases = {
      {"verified", installer, 200, signature, false, ""},
      {"another file", installer + "rm -rf ~\n", 200, signature, true,
       "the signature does not match the file"},
      {"not found", "gone", 404, signature, false, "the download answered status 404 Not Found"},
  };
  Updater u = bounded(200000);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(folder);
    fs::create_directories(folder);
    server.push_reply(fake::Reply::text(c.status, "application/octet-stream", c.served));
    auto done = u.download(UpdateRelease{"0.1.8", url, c.signature, "", ""}, destination);
    if (c.error.empty()) {
      ASSERT_TRUE(done) << done.error().error.chain_text();
      EXPECT_EQ(mirvel::test::read_file(destination), installer);
      EXPECT_EQ(left(), std::vector<std::string>{destination.filename().string()});
      continue;
    }
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().error.chain_text(), c.error);
    EXPECT_EQ(done.error().signature, c.signature_error);
    EXPECT_TRUE(left().empty());
  }

  // A folder that is not there, and no server at all: no signature failures either.
  fs::remove_all(folder);
  server.push_reply(fake::Reply::text(200, "application/octet-stream", installer));
  auto no_folder = u.download(UpdateRelease{"0.1.8", url, signature, "", ""}, destination);
  ASSERT_FALSE(no_folder);
  EXPECT_FALSE(no_folder.error().signature);
  EXPECT_NE(no_folder.error().error.chain_text().find("could not create"), std::string::npos)
      << no_folder.error().error.chain_text();
  fs::create_directories(folder);
  server.stop();
  auto refused = u.download(UpdateRelease{"0.1.8", url, signature, "", ""}, destination);
  ASSERT_FALSE(refused);
  EXPECT_FALSE(refused.error().signature);
  EXPECT_TRUE(left().empty());
}

TEST_F(Downloads, AnEndlessBodyIsRefusedByItsClaimOrStoppedAtTheLimit) {
  // A claim of 10 GiB is refused from the head alone: were the body read, the download would
  // end at the limit with the other message.
  const std::uint64_t limit = 1 << 20;
  struct Case {
    const char* name;
    std::optional<std::uint64_t> announced;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"10 GiB announced", std::uint64_t{10} << 30,
       "could not download the update: the server announces 10737418240 bytes, larger than "
       "1048576 bytes"},
      {"zeros without a length", std::nullopt,
       "could not download the update: the download is larger than 1048576 bytes"},
  };
  Updater u = bounded(limit);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ZeroServer server(c.announced, std::uint64_t{64} << 20);
    ASSERT_TRUE(server.listening());
    auto done = u.download(UpdateRelease{"0.1.8", server.url(), "", "", ""}, destination);
    ASSERT_FALSE(done);
    EXPECT_FALSE(done.error().signature);
    EXPECT_EQ(done.error().error.chain_text(), c.error);
    EXPECT_TRUE(left().empty());
    EXPECT_EQ(server.connections(), 1);
  }
}

TEST(UpdaterRequests, AFailedManifestRequestIsNoSignatureError) {
  fake::FakeProvider server;
  ASSERT_EQ(server.start(), "");
  server.set_contract_replies(false);
  UpdaterSettings settings;
  settings.endpoint = server.base_url("/latest.json");
  settings.current_version = "0.1.7";
  auto u = Updater::create(settings);
  ASSERT_TRUE(u);

  server.push_reply(fake::Reply::json(404, "{}"));
  auto checked = u->check();
  ASSERT_FALSE(checked);
  EXPECT_FALSE(checked.error().signature);
  EXPECT_EQ(checked.error().error.chain_text(), "the update server answered status 404 Not Found");

  server.stop();
  auto refused = u->check();
  ASSERT_FALSE(refused);
  EXPECT_FALSE(refused.error().signature);
}

}  // namespace
}  // namespace mirvel::update::test
