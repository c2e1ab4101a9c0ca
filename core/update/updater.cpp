/*
 * Checks for and fetches a signed update. parse_manifest turns the server's JSON into an
 * UpdateRelease, and Updater::check fetches it, offering it only when update_version_differs from
 * the running version. Updater::download streams the installer to a ".part" file, has verify_file
 * check its minisign signature and signed version, and only then renames it. The version helpers
 * parse semantic versions by hand: they split off build metadata first, then pre-release
 * identifiers, then the three numbers. Each failure returns an UpdaterError whose flag is set only
 * for signature rejections, so callers can tell a bad signature from a network, manifest or file
 * problem.
 */
#include "core/update/updater.h"

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <utility>

#include "core/net/status.h"
#include "core/update/minisign.h"

namespace mirvel::update {

namespace {

// Accepts a non-empty run of ASCII letters, digits and '-'. An empty identifier, as from "1.2.3-"
// or "a..b", is rejected.
bool identifier_ok(std::string_view id) {
  if (id.empty()) return false;
  for (char c : id) {
    bool ok =
        (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
    if (!ok) return false;
  }
  return true;
}

// Rejects empty text and a leading zero, so "01" fails while "0" passes. It also needs from_chars
// to consume every character, so "1x" fails. A value past 64 bits gives an error code and fails as
// well.
std::optional<std::uint64_t> parse_number(std::string_view text) {
  if (text.empty() || (text.size() > 1 && text[0] == '0')) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Always yields at least one part and keeps empty ones: "a..b" gives a, empty, b, and "" gives one
// empty part, which the callers' checks then refuse. The views point into text, which must outlive
// them.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  while (true) {
    std::size_t at = text.find(separator);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

// The flag says whether the failure is a signature rejection; these two helpers keep that choice
// in one place.
UpdaterError other_error(Error error) {
  return UpdaterError{false, std::move(error)};
}
UpdaterError signature_error(Error error) {
  return UpdaterError{true, std::move(error)};
}

// A missing or null member is an error only when required; otherwise it becomes empty text. A
// member of any other JSON type is always an error, and where starts each message.
Result<std::string> text_member(const json::ordered_json& object, const char* key,
                                std::string_view where, bool required) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) {
    if (required) return fail_message(std::string(where) + " has no \"" + key + "\"");
    return std::string();
  }
  if (!it->is_string()) {
    return fail_message(std::string(where) + ": \"" + key + "\" is not a text");
  }
  return it->get<std::string>();
}

}  // namespace

std::optional<SemanticVersion> parse_semantic_version(std::string_view text) {
  SemanticVersion version;
  // Build metadata is split off first, at the first '+', so a '-' inside it is not taken for a
  // pre-release. Its identifiers may have leading zeros, unlike numeric pre-release ones.
  if (std::size_t plus = text.find('+'); plus != std::string_view::npos) {
    std::string_view build = text.substr(plus + 1);
    for (std::string_view id : split(build, '.')) {
      if (!identifier_ok(id)) return std::nullopt;
    }
    version.build = std::string(build);
    text = text.substr(0, plus);
  }
  // Example: "1.2.3-beta.1+build.5" leaves "1.2.3-beta.1" here, giving pre-release identifiers
  // beta and 1, then major 1, minor 2, patch 3.
  if (std::size_t dash = text.find('-'); dash != std::string_view::npos) {
    for (std::string_view id : split(text.substr(dash + 1), '.')) {
      if (!identifier_ok(id)) return std::nullopt;
      // A purely numeric identifier with a leading zero such as "01" is refused, while "0" and
      // "0a" pass.
      bool numeric = id.find_first_not_of("0123456789") == std::string_view::npos;
      if (numeric && id.size() > 1 && id[0] == '0') return std::nullopt;
      version.pre_release.emplace_back(id);
    }
    text = text.substr(0, dash);
  }
  std::vector<std::string_view> numbers = split(text, '.');
  if (numbers.size() != 3) return std::nullopt;
  auto major = parse_number(numbers[0]);
  auto minor = parse_number(numbers[1]);
  auto patch = parse_number(numbers[2]);
  if (!major || !minor || !patch) return std::nullopt;
  version.major = *major;
  version.minor = *minor;
  version.patch = *patch;
  return version;
}

bool update_version_differs(std::string_view running, std::string_view offered) {
  auto a = parse_semantic_version(running);
  auto b = parse_semantic_version(offered);
  // When either side does not parse, plain text equality decides, so an unparsable running version
  // still matches an identical offer. Otherwise the defaulted == compares every field, so
  // "1.2.3+a" and "1.2.3+b" differ.
  if (!a || !b) return running != offered;
  return !(*a == *b);
}

Result<UpdateRelease> parse_manifest(std::string_view text) {
  // Parsing without exceptions gives a discarded value on malformed input, which the next line
  // checks.
  json::ordered_json manifest = json::ordered_json::parse(text, nullptr, false);
  if (manifest.is_discarded()) return fail_message("the update manifest is not JSON");
  if (!manifest.is_object()) return fail_message("the update manifest is not a JSON object");
  UpdateRelease release;
  // Only version, url and signature are required; notes and pub_date become empty text when absent
  // or null.
  ASSIGN_OR_RETURN(release.version, text_member(manifest, "version", "the update manifest", true));
  if (!parse_semantic_version(release.version)) {
    return fail_message("the update manifest's version \"" + release.version +
                        "\" is not a semantic version");
  }
  ASSIGN_OR_RETURN(release.notes, text_member(manifest, "notes", "the update manifest", false));
  ASSIGN_OR_RETURN(release.pub_date,
                   text_member(manifest, "pub_date", "the update manifest", false));
  auto platforms = manifest.find("platforms");
  if (platforms == manifest.end() || !platforms->is_object()) {
    return fail_message("the update manifest has no platforms");
  }
  // Only this platform's entry is read, so entries for other platforms are ignored and need not be
  // objects.
  auto entry = platforms->find(std::string(kPlatformKey));
  if (entry == platforms->end() || !entry->is_object()) {
    return fail_message("the update manifest has no entry for " + std::string(kPlatformKey));
  }
  const std::string where = "the update manifest's entry " + std::string(kPlatformKey);
  ASSIGN_OR_RETURN(release.url, text_member(*entry, "url", where, true));
  ASSIGN_OR_RETURN(release.signature, text_member(*entry, "signature", where, true));
  return release;
}

Updater::Updater(UpdaterSettings settings, std::shared_ptr<const net::HttpClient> client)
    : settings_(std::move(settings)), client_(std::move(client)) {}

UpdaterResult<Updater> Updater::create(UpdaterSettings settings) {
  // Checked before any client is made, so a missing endpoint fails without touching the network
  // layer.
  if (settings.endpoint.empty()) {
    return tl::unexpected(other_error(Error::message("no update endpoint is configured")));
  }
  net::ClientOptions options;
  // The one timeout serves both connecting and reading.
  options.connect_timeout = settings.timeout;
  options.read_timeout = settings.timeout;
  auto client = net::HttpClient::create(options);
  if (!client) return tl::unexpected(other_error(std::move(client).error()));
  return Updater(std::move(settings), std::move(*client));
}

UpdaterResult<std::optional<UpdateRelease>> Updater::check() const {
  net::CallOptions call;
  // The manifest body is capped at 1 MiB (1,048,576 bytes).
  call.max_body_bytes = 1u << 20;
  auto response = client_->send(net::Request::get(settings_.endpoint), call);
  if (!response) return tl::unexpected(other_error(std::move(response).error()));
  // Only 200 is accepted here, while download takes any success status.
  if (response->status != 200) {
    return tl::unexpected(other_error(
        Error::message("the update server answered status " + net::status_text(response->status))));
  }
  auto body = response->text();
  if (!body) {
    return tl::unexpected(
        other_error(Error::context("could not read the update manifest", std::move(body).error())));
  }
  auto release = parse_manifest(*body);
  if (!release) return tl::unexpected(other_error(std::move(release).error()));
  // An equal version gives an empty optional, not an error; each failure above is flagged as
  // non-signature.
  if (!update_version_differs(settings_.current_version, release->version)) {
    return std::optional<UpdateRelease>();
  }
  return std::optional<UpdateRelease>(std::move(*release));
}

UpdaterResult<void> Updater::download(const UpdateRelease& release,
                                      const std::filesystem::path& destination) const {
  namespace fs = std::filesystem;
  const std::uint64_t limit = settings_.max_download_bytes;
  // Example: destination "/tmp/setup" is first written as "/tmp/setup.part".
  const fs::path part = fs::path(destination.string() + ".part");
  // Failures caused while receiving are wrapped in the download context, while a bad status goes
  // through other_error without it.
  auto failed = [&](Error cause) {
    return UpdaterError{false, Error::context("could not download the update", std::move(cause))};
  };
  // Reads errno when called, so it must be called right after the failing fopen, fwrite or fclose.
  auto system_failure = [&](std::string_view doing) {
    return Error::message("could not " + std::string(doing) + " " + part.string() + ": " +
                          std::strerror(errno));
  };

  std::FILE* file = nullptr;
  std::uint64_t received = 0;
  std::optional<UpdaterError> stop;  // why the receiver ended the transfer
  net::StreamHandler handler;
  // Given the response head, a bad status or an announced length above the limit ends the
  // transfer. The part file is created only after both checks pass.
  handler.on_head = [&](const net::ResponseHead& head) {
    if (!net::is_success(head.status)) {
      stop = other_error(
          Error::message("the download answered status " + net::status_text(head.status)));
      return false;
    }
    if (auto announced = head.content_length(); announced && *announced > limit) {
      stop = failed(Error::message("the server announces " + std::to_string(*announced) +
                                   " bytes, larger than " + std::to_string(limit) + " bytes"));
      return false;
    }
    file = std::fopen(part.c_str(), "wb");
    if (file == nullptr) {
      stop = failed(system_failure("create"));
      return false;
    }
    return true;
  };
  handler.on_data = [&](std::string_view data) {
    // received never exceeds limit, since it grows only after this test, so limit - received
    // cannot wrap. Example: with a limit of 268,435,456 and 268,435,000 received, 456 bytes are
    // left, so a 1,000-byte chunk stops the transfer and none of it is written.
    if (data.size() > limit - received) {
      stop =
          failed(Error::message("the download is larger than " + std::to_string(limit) + " bytes"));
      return false;
    }
    if (std::fwrite(data.data(), 1, data.size(), file) != data.size()) {
      stop = failed(system_failure("write"));
      return false;
    }
    received += data.size();
    return true;
  };
  auto streamed = client_->stream(net::Request::get(release.url), handler);
  // Closing flushes buffered bytes and may fail. That counts as a write failure only when nothing
  // failed before, so an earlier cause is kept.
  if (file != nullptr && std::fclose(file) != 0 && !stop && streamed) {
    stop = failed(system_failure("write"));
  }
  auto discard = [&] {
    std::error_code ignored;
    fs::remove(part, ignored);
  };
  // The receiver's own reason is checked before the transfer's result, so the more specific cause
  // is reported.
  if (stop) {
    discard();
    return tl::unexpected(std::move(*stop));
  }
  if (!streamed) {
    discard();
    return tl::unexpected(other_error(std::move(streamed).error()));
  }
  // Verification reads the closed part file, so a failing signature leaves no unverified file
  // under the final name.
  if (auto verified = verify_file(release, part); !verified) {
    discard();
    return tl::unexpected(std::move(verified).error());
  }
  std::error_code renamed;
  // Only a verified file reaches the final name; if renaming fails, the part file is removed as
  // well.
  fs::rename(part, destination, renamed);
  if (renamed) {
    discard();
    return tl::unexpected(
        failed(Error::message("could not rename " + part.string() + ": " + renamed.message())));
  }
  return {};
}

UpdaterResult<void> Updater::verify_file(const UpdateRelease& release,
                                         const std::filesystem::path& file) const {
  // A file that cannot be read is no fault of its signature.
  if (std::FILE* readable = std::fopen(file.c_str(), "rb"); readable != nullptr) {
    std::fclose(readable);
  } else {
    return tl::unexpected(other_error(
        Error::message("could not read " + file.string() + ": " + std::strerror(errno))));
  }
  // Key and signature text are parsed only after the file proved readable, so each error from here
  // on is flagged as a signature failure.
  auto key = parse_public_key(settings_.pubkey);
  if (!key) return tl::unexpected(signature_error(std::move(key).error()));
  auto signature = parse_signature_base64(release.signature);
  if (!signature) return tl::unexpected(signature_error(std::move(signature).error()));
  if (auto checked = verify_signature_of_file(*key, *signature, file); !checked) {
    return tl::unexpected(signature_error(std::move(checked).error()));
  }
  // The version named in the signature must equal the offered one; for example, a signature made
  // for 0.1.8 rejects a manifest offering 0.1.9. A signature naming no version passes only when
  // require_signed_version is false.
  std::optional<std::string> version = signed_version(*signature);
  if (!version) {
    if (settings_.require_signed_version) {
      return tl::unexpected(signature_error(
          Error::message("the signature does not name the version it was made for")));
    }
  } else if (*version != release.version) {
    return tl::unexpected(signature_error(Error::message("the signature was made for version " +
                                                         *version + ", not " + release.version)));
  }
  return {};
}

}  // namespace mirvel::update
