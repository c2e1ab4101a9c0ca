// Mirvel's updater: it fetches the update manifest, offers its release for this platform
// when the release's version differs from the running one, downloads the installer and
// checks its minisign signature, including the version the signature names.
//
// The manifest is one JSON object: {"version": "0.1.8", "notes": "...", "pub_date": "...",
// "platforms": {"linux-x86_64": {"url": "https://...", "signature": "<base64 of the
// .minisig file>"}}}. The signature's trusted comment carries the field "version:0.1.8".
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "core/error.h"
#include "core/net/http_client.h"

namespace mirvel::update {

// The manifest's key of the Linux x86-64 build.
inline constexpr std::string_view kPlatformKey = "linux-x86_64";

struct SemanticVersion {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre_release;
  std::string build;  // the build metadata after "+", empty when none

  bool operator==(const SemanticVersion&) const = default;
};

// "1.2.3", "1.2.3-beta.1", "1.2.3+build.5"; none for text that is not a semantic version.
std::optional<SemanticVersion> parse_semantic_version(std::string_view text);

// Whether the offered version differs from the running one: equal only when the numbers,
// the pre-release identifiers and the build metadata are all equal, so a lower version is
// offered as well. Text that is no semantic version differs unless it is the same text.
bool update_version_differs(std::string_view running, std::string_view offered);

// The release of this platform that a check found.
struct UpdateRelease {
  std::string version;
  std::string url;
  std::string signature;  // base64 of the minisign signature file
  std::string notes;
  std::string pub_date;
};

// The manifest's release for this platform. Errors name what is missing or malformed.
Result<UpdateRelease> parse_manifest(std::string_view text);

struct UpdaterSettings {
  std::string endpoint;  // where the manifest is fetched
  std::string pubkey;    // base64 of a minisign public-key file
  bool require_signed_version = true;
  std::string current_version;
  // Fetching the manifest, and waiting for the next bytes of a download.
  std::chrono::milliseconds timeout{30000};
  // A download stops here: an installer is some tens of megabytes, and a server that sends
  // without end must not fill the disk.
  std::uint64_t max_download_bytes = std::uint64_t{256} << 20;
};

// A failure of the updater; `signature` tells a rejected signature (bad key or signature
// text, a signature that does not verify, a signed version that is missing or another one)
// from every other failure (manifest, network, status, file).
struct UpdaterError {
  bool signature = false;
  Error error;
};

template <class T>
using UpdaterResult = tl::expected<T, UpdaterError>;

class Updater {
 public:
  // Fails when the HTTP client cannot be set up or no endpoint is configured.
  static UpdaterResult<Updater> create(UpdaterSettings settings);

  // The release on offer, or none when the manifest's version is the running one.
  UpdaterResult<std::optional<UpdateRelease>> check() const;
  // Downloads the installer into the file `destination` and verifies its signature there.
  // The body is written to "<destination>.part" as it arrives (never held in memory) and
  // takes the final name once verified. A length announced above the limit is refused
  // before the body is read, and a body that grows past the limit is stopped. A failed
  // download leaves no file behind.
  UpdaterResult<void> download(const UpdateRelease& release,
                               const std::filesystem::path& destination) const;
  // Checks the signature of the file's contents against the configured key and the offered
  // version.
  UpdaterResult<void> verify_file(const UpdateRelease& release,
                                  const std::filesystem::path& file) const;

  const UpdaterSettings& settings() const { return settings_; }

 private:
  Updater(UpdaterSettings settings, std::shared_ptr<const net::HttpClient> client);
  UpdaterSettings settings_;
  std::shared_ptr<const net::HttpClient> client_;
};

}  // namespace mirvel::update
