/*
 * Keeps the authorization server's shared state and the file behind it. Registered clients and
 * refresh-token digests are read from the store at start, trimmed to the registration limits, and
 * written back through a temporary file that is renamed into place; access tokens, codes and the
 * waiting sign-in live only in memory. load_oauth_state builds an OAuthState and calls load once,
 * before the state is shared. After that, each change goes through lock(), whose Guard gives the
 * OAuthInner, and save takes that Guard so it runs under the same lock. The public origin has its
 * own reader-writer lock, and tokens and codes are kept only as SHA-256 hex digests.
 */
#include "core/mcp/oauth_state.h"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <map>
#include <sstream>
#include <system_error>

#include "core/json.h"
#include "core/log.h"
#include "core/mcp/oauth_endpoints.h"
#include "core/mcp/return_address.h"
#include "core/secret.h"
#include "core/unicode.h"
#include "mirvel/platform/files.h"

namespace mirvel {

namespace fs = std::filesystem;

namespace {

void ensure_sodium() {
  // sodium_init may be called from several threads and more than once.
  static const int initialised = sodium_init();
  (void)initialised;
}

std::string strip_trailing_slashes(std::string_view text) {
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return std::string(text);
}

std::uint64_t system_seconds() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  // A system clock set before 1970 gives a negative count, which is clamped to 0 so the unsigned
  // times never wrap.
  return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

std::string errno_text(int error) {
  return std::error_code(error, std::generic_category()).message();
}

// Appends to the whole file name instead of replacing its extension, so "clients.json" becomes
// "clients.json.bad" and the original name stays readable.
fs::path bad_file_path(const fs::path& store_path) {
  fs::path bad = store_path;
  bad += ".bad";
  return bad;
}

// --- Reading the file ----------------------------------------------------------------------

Result<std::uint64_t> read_time(const json::Value& value) {
  // Any non-negative integer up to UINT64_MAX is accepted; "u64" is the type name that
  // read_unsigned gives in its messages.
  return json::read_unsigned(value, UINT64_MAX, "u64");
}

Result<std::optional<std::uint64_t>> read_optional_time(const json::Value& value) {
  // A JSON null stands for "never", as serialize_saved writes it for an unset time.
  if (value.is_null()) return std::optional<std::uint64_t>();
  ASSIGN_OR_RETURN(std::uint64_t time, read_time(value));
  return std::optional<std::uint64_t>(time);
}

template <class T>
Result<std::vector<T>> read_list(const json::Value& value,
                                 const std::function<Result<T>(const json::Value&)>& read_one) {
  // One item that fails to read rejects the whole list, and with it the file.
  if (value.kind != json::Value::Kind::Array) return fail(json::invalid_type(value, "a sequence"));
  std::vector<T> out;
  out.reserve(value.items.size());
  for (const json::Value& item : value.items) {
    ASSIGN_OR_RETURN(T one, read_one(item));
    out.push_back(std::move(one));
  }
  return out;
}

Result<Client> read_client(const json::Value& value) {
  static constexpr std::string_view kFields[] = {"id",      "name",     "redirect_uris",
                                                 "created", "approved", "last_used"};
  Client client;
  // Only the first four fields are required; "approved" and "last_used" may be absent, so they are
  // not tracked here.
  bool seen[4] = {};
  RETURN_IF_ERROR(json::read_fields(value, "struct Client", kFields,
                                    [&](std::size_t field, const json::Value& v) -> Result<void> {
                                      if (field < 4) seen[field] = true;
                                      switch (field) {
                                        case 0: {
                                          ASSIGN_OR_RETURN(client.id, json::read_string(v));
                                          break;
                                        }
                                        case 1: {
                                          ASSIGN_OR_RETURN(client.name, json::read_string(v));
                                          break;
                                        }
                                        case 2: {
                                          ASSIGN_OR_RETURN(client.redirect_uris,
                                                           json::read_string_list(v));
                                          break;
                                        }
                                        case 3: {
                                          ASSIGN_OR_RETURN(client.created, read_time(v));
                                          break;
                                        }
                                        case 4: {
                                          ASSIGN_OR_RETURN(client.approved, read_optional_time(v));
                                          break;
                                        }
                                        case 5: {
                                          ASSIGN_OR_RETURN(client.last_used, read_optional_time(v));
                                          break;
                                        }
                                      }
                                      return {};
                                    }));
  for (std::size_t i = 0; i < 4; ++i) {
    // A missing field is reported by its file name, e.g. "created", so the message names what the
    // user would look for in the file.
    if (!seen[i]) return fail(json::missing_field(value, kFields[i]));
  }
  return client;
}

Result<Refresh> read_refresh(const json::Value& value) {
  static constexpr std::string_view kFields[] = {"hash", "client_id", "created"};
  Refresh refresh;
  bool seen[3] = {};
  RETURN_IF_ERROR(json::read_fields(value, "struct Refresh", kFields,
                                    [&](std::size_t field, const json::Value& v) -> Result<void> {
                                      seen[field] = true;
                                      switch (field) {
                                        case 0: {
                                          ASSIGN_OR_RETURN(refresh.hash, json::read_string(v));
                                          break;
                                        }
                                        case 1: {
                                          ASSIGN_OR_RETURN(refresh.client_id, json::read_string(v));
                                          break;
                                        }
                                        case 2: {
                                          ASSIGN_OR_RETURN(refresh.created, read_time(v));
                                          break;
                                        }
                                      }
                                      return {};
                                    }));
  for (std::size_t i = 0; i < 3; ++i) {
    if (!seen[i]) return fail(json::missing_field(value, kFields[i]));
  }
  return refresh;
}

// The whole file as bytes; none when it does not exist. Only a regular file is read: a
// folder or a named pipe at the path is as unreadable as a damaged file, and a pipe must
// never hold up the start.
// A link to nothing is the user's (or another program's) and is not silently replaced.
Result<std::optional<std::string>> read_whole_file(const fs::path& path) {
  // Asking for one byte more than the limit is what lets an oversized file be told apart from one
  // exactly at the limit.
  platform::RegularFileBytes read = platform::read_regular_file(path, kMaxOAuthFileBytes + 1);
  if (read.type == platform::FileType::none) {
    if (read.error != std::errc::no_such_file_or_directory) {
      return fail_message("it could not be opened: " + read.error.message());
    }
    std::error_code ec;
    // A dangling link also reports "no such file", so the link itself is checked. If
    // symlink_status fails, the path counts as absent.
    if (fs::is_symlink(fs::symlink_status(path, ec))) {
      return fail_message("it is a symbolic link to nothing");
    }
    return std::optional<std::string>();
  }
  if (read.type != platform::FileType::regular) {
    return fail_message("it is " + std::string(platform::file_type_text(read.type)) +
                        ", not a file");
  }
  if (read.error) return fail_message("it could not be read: " + read.error.message());
  if (read.bytes.size() > kMaxOAuthFileBytes) {
    // The shift turns bytes into whole MiB, rounding down, for the message only.
    return fail_message("it is larger than " + std::to_string(kMaxOAuthFileBytes >> 20) + " MiB");
  }
  return std::optional<std::string>(std::move(read.bytes));
}

// The first `limit` characters of UTF-8 text.
std::string first_characters(std::string_view text, std::size_t limit) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Bytes of the form 10xxxxxx continue a UTF-8 character; every other byte starts one.
    const bool starts_character = (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80;
    // The cut is made where the character after the limit begins. With limit 2 and "aéb" (bytes a,
    // C3, A9, b), the count reaches 2 at "b", index 3, giving "aé" without splitting the two-byte
    // "é".
    if (starts_character && count++ == limit) return std::string(text.substr(0, i));
  }
  return std::string(text);
}

}  // namespace

// --- The file ------------------------------------------------------------------------------

std::string serialize_saved(const Saved& saved) {
  using json::ordered_json;
  // An unset time is written as null, which read_optional_time reads back as unset.
  auto optional_time = [](const std::optional<std::uint64_t>& t) {
    return t ? ordered_json(*t) : ordered_json(nullptr);
  };
  ordered_json clients = ordered_json::array();
  for (const Client& c : saved.clients) {
    ordered_json uris = ordered_json::array();
    for (const std::string& uri : c.redirect_uris) uris.push_back(uri);
    // The field names match the kFields of read_client and read_refresh, so parse_saved reads back
    // what is written here.
    ordered_json o = ordered_json::object();
    o["id"] = c.id;
    o["name"] = c.name;
    o["redirect_uris"] = std::move(uris);
    o["created"] = c.created;
    o["approved"] = optional_time(c.approved);
    o["last_used"] = optional_time(c.last_used);
    clients.push_back(std::move(o));
  }
  ordered_json refresh = ordered_json::array();
  for (const Refresh& r : saved.refresh) {
    ordered_json o = ordered_json::object();
    o["hash"] = r.hash;
    o["client_id"] = r.client_id;
    o["created"] = r.created;
    refresh.push_back(std::move(o));
  }
  ordered_json top = ordered_json::object();
  top["clients"] = std::move(clients);
  top["refresh"] = std::move(refresh);
  return json::write_pretty(top);
}

Result<Saved> parse_saved(std::string_view text) {
  ASSIGN_OR_RETURN(json::Value value, json::parse(text));
  static constexpr std::string_view kFields[] = {"clients", "refresh"};
  Saved saved;
  // Both top-level fields are required; a file without "refresh" is rejected, not read as having
  // no tokens.
  bool seen[2] = {};
  RETURN_IF_ERROR(json::read_fields(
      value, "struct Saved", kFields, [&](std::size_t field, const json::Value& v) -> Result<void> {
        seen[field] = true;
        if (field == 0) {
          ASSIGN_OR_RETURN(saved.clients, read_list<Client>(v, read_client));
        } else {
          ASSIGN_OR_RETURN(saved.refresh, read_list<Refresh>(v, read_refresh));
        }
        return {};
      }));
  for (std::size_t i = 0; i < 2; ++i) {
    if (!seen[i]) return fail(json::missing_field(value, kFields[i]));
  }
  return saved;
}

// Returns whether anything was cut, so load can tell the user. Names are shortened, too-long
// addresses dropped and the rest kept to the first five. Clients whose id exceeds 32 bytes are
// dropped, and so are tokens whose digest is not 64 hex digits or whose client is gone.
bool limit_saved(Saved& saved) {
  constexpr std::size_t kClientIdBytes = 32;
  constexpr std::size_t kDigestDigits = 64;
  bool cut = false;
  for (Client& client : saved.clients) {
    std::string name = first_characters(client.name, kMaxClientNameChars);
    // Comparing byte sizes is enough, since first_characters returns a prefix of the name.
    if (name.size() != client.name.size()) {
      client.name = std::move(name);
      cut = true;
    }
    const std::size_t uris = client.redirect_uris.size();
    std::erase_if(client.redirect_uris,
                  [](const std::string& uri) { return uri.size() > kMaxRedirectUriBytes; });
    if (client.redirect_uris.size() > kMaxRedirectUris) {
      client.redirect_uris.resize(kMaxRedirectUris);
    }
    // Too-long addresses are dropped before the count cut, so a client keeps its first five
    // acceptable addresses.
    cut = cut || client.redirect_uris.size() != uris;
  }

  const std::size_t clients = saved.clients.size();
  std::erase_if(saved.clients, [](const Client& c) { return c.id.size() > kClientIdBytes; });
  if (saved.clients.size() > kMaxClients) {
    // The order in which registrations at the cap would have made room: the oldest
    // never-approved client first; after them, the approvals longest ago.
    std::vector<std::size_t> order(saved.clients.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    auto key = [&](std::size_t i) {
      const Client& c = saved.clients[i];
      // Not-yet-approved clients sort before approved ones (false < true) and are ordered by
      // creation time; approved ones follow, ordered by approval time. With 23 clients, the first
      // 3 in this order are dropped.
      return std::pair(c.approved.has_value(), c.approved.value_or(c.created));
    };
    // stable_sort keeps list order among equal keys, so equal times drop the client earlier in the
    // file first.
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return key(a) < key(b); });
    std::vector<bool> dropped(saved.clients.size(), false);
    for (std::size_t i = 0; i < saved.clients.size() - kMaxClients; ++i) dropped[order[i]] = true;
    std::vector<Client> kept;
    kept.reserve(kMaxClients);
    for (std::size_t i = 0; i < saved.clients.size(); ++i) {
      // Kept clients stay in their file order; only the sort's order decides which are dropped.
      if (!dropped[i]) kept.push_back(std::move(saved.clients[i]));
    }
    saved.clients = std::move(kept);
  }
  cut = cut || saved.clients.size() != clients;

  // Newest first, so that each client keeps its latest tokens.
  const std::size_t tokens = saved.refresh.size();
  // Holds string_views into the kept clients' ids, which stay valid because saved.clients is not
  // changed again in this function.
  std::map<std::string_view, std::size_t> held;
  for (const Client& client : saved.clients) held.emplace(client.id, 0);
  std::vector<bool> keep(saved.refresh.size(), false);
  // Walks from the back, because add_refresh_token appends, so the back holds each client's newest
  // tokens.
  for (std::size_t i = saved.refresh.size(); i-- > 0;) {
    const Refresh& r = saved.refresh[i];
    auto owner = held.find(r.client_id);
    // A token of a client dropped above has no owner here and goes too.
    if (r.hash.size() != kDigestDigits || owner == held.end()) continue;
    // The count is raised for every valid token, so after kMaxRefreshTokensPerClient keeps, the
    // rest of that client's older tokens are not kept.
    keep[i] = owner->second++ < kMaxRefreshTokensPerClient;
  }
  std::vector<Refresh> kept_tokens;
  for (std::size_t i = 0; i < saved.refresh.size(); ++i) {
    if (keep[i]) kept_tokens.push_back(std::move(saved.refresh[i]));
  }
  saved.refresh = std::move(kept_tokens);
  return cut || saved.refresh.size() != tokens;
}

// --- The shared state ----------------------------------------------------------------------

OAuthState::OAuthState(OAuthOptions options)
    : store_path_(std::move(options.store_path)),
      approval_hook_(std::move(options.approval_hook)),
      use_hook_(std::move(options.use_hook)),
      clock_(std::move(options.clock)),
      log_(std::move(options.log)),
      public_origin_(strip_trailing_slashes(options.public_origin)) {}

// The Guard holds mutex_ for as long as it lives, and it is the only way to reach inner_.
OAuthState::Guard OAuthState::lock() {
  return Guard(mutex_, inner_);
}

void OAuthState::log(std::string_view line) const {
  if (log_) {
    log_(line);
  } else {
    // Without a log callback, lines go to the program's own log.
    write_log_line(line);
  }
}

void OAuthState::load() {
  // A state with no store path lives in memory only.
  if (!store_path_) return;
  auto bytes = read_whole_file(*store_path_);
  Error problem;
  if (bytes) {
    // A missing file is not a fault: the state starts empty and no .bad file is made.
    if (!*bytes) return;  // no file yet
    if (!unicode::is_valid_utf8(**bytes)) {
      problem = Error::message("it is not UTF-8 text");
    } else if (auto saved = parse_saved(**bytes)) {
      if (limit_saved(*saved)) {
        log("mcp: " + store_path_->filename().string() +
            " held more than registration allows; names, addresses, clients and tokens beyond "
            "the limits were left out");
      }
      // The trimmed content is not written back here; the file keeps the longer content until the
      // next save.
      inner_.saved = std::move(*saved);
      return;
    } else {
      problem = std::move(saved).error();
    }
  } else {
    problem = std::move(bytes).error();
  }
  // Start empty, but never let the next save destroy what the user had: the file may be
  // mended by hand, or hold clients a newer version wrote.
  const fs::path bad = bad_file_path(*store_path_);
  std::error_code ec;
  // Moving the file aside lets the next save write a fresh file without overwriting the damaged
  // one.
  fs::rename(*store_path_, bad, ec);
  if (ec) {
    // save sees this and tries the move again before it writes, refusing to write while the
    // damaged file is still in place.
    keep_bad_file_ = true;
    log("mcp: " + store_path_->filename().string() + " could not be read (" + problem.chain_text() +
        ") and could not be moved aside: " + ec.message());
  } else {
    log("mcp: " + store_path_->filename().string() + " could not be read (" + problem.chain_text() +
        "); it was moved to " + bad.filename().string() + " and no AI client has access");
  }
}

bool OAuthState::save(const Guard& guard) {
  if (!store_path_) return true;
  const fs::path& path = *store_path_;
  const std::string name = path.filename().string();
  if (keep_bad_file_) {
    std::error_code ec;
    fs::rename(path, bad_file_path(path), ec);
    // The move is allowed to fail when the file no longer exists, for example when the user
    // removed it; then there is nothing to lose.
    if (ec && fs::exists(path)) {
      log("mcp: " + name +
          " was not saved, so that the unreadable file is not lost: " + ec.message());
      return false;
    }
    keep_bad_file_ = false;
  }
  const std::string text = serialize_saved(guard.inner().saved);
  fs::path tmp = path;
  // Replaces the extension, so "clients.json" is written as "clients.tmp" beside it.
  tmp.replace_extension("tmp");
  auto failed = [&](const std::string& why) {
    log("mcp: could not save " + name + ": " + why);
    return false;
  };

  std::FILE* file = std::fopen(tmp.c_str(), "wb");
  // errno is read at once, before any other call can change it.
  if (file == nullptr) return failed(errno_text(errno));
  // Only the user may read the file; the mode is set before anything is written.
  std::error_code ec;
  // If the mode cannot be set, nothing is written, so the file is never readable by others even
  // for a moment.
  fs::permissions(tmp, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace,
                  ec);
  if (ec) {
    std::fclose(file);
    return failed(ec.message());
  }
  const bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size();
  // errno is copied after each call because the next call may overwrite it. fclose is always
  // reached, so the file never stays open.
  const int write_error = errno;
  const bool flushed = std::fflush(file) == 0;
  const int flush_error = errno;
  const bool closed = std::fclose(file) == 0;
  if (!written) return failed(errno_text(write_error));
  if (!flushed) return failed(errno_text(flush_error));
  if (!closed) return failed("the file could not be closed");
  // On the disk before it takes the name, so a crash never leaves an empty file there.
  if (std::error_code synced = platform::sync_file(tmp)) return failed(synced.message());
  // The rename replaces the old file in one step: a reader sees either the old content or the new,
  // never a half-written file.
  fs::rename(tmp, path, ec);
  if (ec) return failed(ec.message());
  return true;
}

std::string OAuthState::public_origin() const {
  std::shared_lock read(origin_mutex_);
  return public_origin_;
}

void OAuthState::set_public_origin(std::string_view origin, bool published) {
  // Stripped before taking the lock so the write lock is held only for the assignment.
  std::string stripped = strip_trailing_slashes(origin);
  std::unique_lock write(origin_mutex_);
  public_origin_ = std::move(stripped);
  published_ = published;
}

bool OAuthState::is_published_host(std::string_view host) const {
  std::shared_lock read(origin_mutex_);
  if (!published_) return false;
  const std::string_view origin = public_origin_;
  // The port that a URL of the origin's scheme implies when none is written, so that "localhost"
  // and "localhost:443" compare equal for an https origin.
  const std::string_view default_port = origin.starts_with("https://") ? ":443" : ":80";
  auto without_default_port = [&](std::string_view authority) {
    if (authority.ends_with(default_port)) authority.remove_suffix(default_port.size());
    return authority;
  };
  // A request that names a host other than a loopback one can only have come through the public
  // address. A loopback host counts only when it is the public origin's own authority, compared
  // without case and without the default port.
  if (!is_loopback_host(host)) return true;
  return ascii_iequals(without_default_port(uri_authority(origin)), without_default_port(host));
}

bool OAuthState::is_published_https() const {
  std::shared_lock read(origin_mutex_);
  return published_ && public_origin_.starts_with("https://");
}

std::uint64_t OAuthState::now() const {
  // clock_, when set, replaces the system clock for every expiry and last-use time.
  return clock_ ? clock_() : system_seconds();
}

std::optional<bool> OAuthState::ask_approval(const PendingApproval& request) const {
  // With no hook, the answer is "none", which callers can tell apart from a refusal.
  if (!approval_hook_) return std::nullopt;
  return approval_hook_(request);
}

bool OAuthState::check_access_token(std::string_view token) {
  // The digest and the time are taken before the lock, so the lock is held briefly.
  const std::string digest = sha256_hex(token);
  const std::uint64_t now_seconds = now();
  constexpr std::uint64_t kDay = 86400;
  bool shown_change = false;
  {
    Guard guard = lock();
    OAuthInner& inner = guard.inner();
    const AccessToken* granted = nullptr;
    for (const AccessToken& entry : inner.access) {
      // Every entry is compared until a live match is found. An expired entry with the same digest
      // is passed over, so an expired token is refused even while it still sits in the list.
      if (constant_time_equal(entry.hash, digest) && now_seconds < entry.expires) {
        granted = &entry;
        break;
      }
    }
    if (granted == nullptr) return false;
    if (Client* client = find_client(inner, granted->client_id)) {
      // The client list shows the day of the last use, or that there was none.
      shown_change = !client->last_used || *client->last_used / kDay != now_seconds / kDay;
      client->last_used = now_seconds;
    }
    // The last-use time is written at most once per kLastUsedSaveSeconds, so a busy client does
    // not cause a file write on each request; a failed save is not retried until the next
    // interval.
    if (now_seconds >= inner.last_saved + kLastUsedSaveSeconds) {
      inner.last_saved = now_seconds;
      save(guard);
    }
  }
  // The hook is called after the Guard is gone, so it may lock the state itself, for example to
  // list clients, without a deadlock.
  if (shown_change && use_hook_) use_hook_();
  return true;
}

std::vector<ClientInfo> OAuthState::list_clients() {
  std::vector<ClientInfo> rows;
  {
    Guard guard = lock();
    for (const Client& client : guard->saved.clients) {
      // Clients that were never approved are left out of the list the user sees.
      if (!client.approved) continue;
      rows.push_back(ClientInfo{client.id, client.name,
                                client.redirect_uris.empty()
                                    ? std::string()
                                    : redirect_host(client.redirect_uris.front()),
                                *client.approved, client.last_used});
    }
  }
  std::stable_sort(rows.begin(), rows.end(), [](const ClientInfo& a, const ClientInfo& b) {
    // Newest approval first; stable_sort keeps file order for equal approval times.
    return a.approved > b.approved;
  });
  return rows;
}

// A removal that cannot be saved keeps the clients listed: the file would give them their
// access back at the next start, so the user must be able to see them and try again. Their
// tokens stay revoked for as long as Mirvel runs.
bool OAuthState::remove_client(std::string_view id) {
  Guard guard = lock();
  OAuthInner& inner = guard.inner();
  // A copy of the list is kept so it can be restored if the save fails.
  std::vector<Client> listed = inner.saved.clients;
  drop_client(inner, id);
  if (save(guard)) return true;
  inner.saved.clients = std::move(listed);
  return false;
}

bool OAuthState::remove_all_clients() {
  Guard guard = lock();
  OAuthInner& inner = guard.inner();
  // Only the clients are restored on failure; the tokens, codes and waiting sign-in stay cleared.
  std::vector<Client> listed = std::move(inner.saved.clients);
  inner.saved.clients.clear();
  inner.saved.refresh.clear();
  inner.access.clear();
  inner.codes.clear();
  inner.pending.reset();
  if (save(guard)) return true;
  inner.saved.clients = std::move(listed);
  return false;
}

std::shared_ptr<OAuthState> load_oauth_state(OAuthOptions options) {
  auto state = std::make_shared<OAuthState>(std::move(options));
  // load runs without the lock, which is sound only because nothing else holds the state yet.
  state->load();
  return state;
}

std::shared_ptr<OAuthState> load_oauth_state(std::optional<fs::path> store_path,
                                             std::string_view public_origin,
                                             ApprovalHook approval_hook, UnixClock clock) {
  OAuthOptions options;
  options.store_path = std::move(store_path);
  options.public_origin = std::string(public_origin);
  options.approval_hook = std::move(approval_hook);
  options.clock = std::move(clock);
  return load_oauth_state(std::move(options));
}

// --- Lookups and changes -------------------------------------------------------------------

Client* find_client(OAuthInner& inner, std::string_view id) {
  for (Client& client : inner.saved.clients) {
    // Ids are compared as plain strings, since they are not secret.
    if (client.id == id) return &client;
  }
  return nullptr;
}

std::optional<std::size_t> find_refresh(const OAuthInner& inner, std::string_view hash,
                                        std::string_view client_id) {
  for (std::size_t i = 0; i < inner.saved.refresh.size(); ++i) {
    const Refresh& r = inner.saved.refresh[i];
    // A token matches only for the client that received it, so one client cannot use another
    // client's refresh token.
    if (constant_time_equal(r.hash, hash) && r.client_id == client_id) return i;
  }
  return std::nullopt;
}

std::optional<std::size_t> find_code(const OAuthInner& inner, std::string_view hash) {
  for (std::size_t i = 0; i < inner.codes.size(); ++i) {
    if (constant_time_equal(inner.codes[i].hash, hash)) return i;
  }
  return std::nullopt;
}

void drop_client(OAuthInner& inner, std::string_view client_id) {
  auto owned = [&](const auto& item) { return item.client_id == client_id; };
  std::erase_if(inner.saved.clients, [&](const Client& c) { return c.id == client_id; });
  std::erase_if(inner.saved.refresh, owned);
  std::erase_if(inner.access, owned);
  std::erase_if(inner.codes, owned);
  // A sign-in that is waiting for the removed client ends with it, so it cannot be answered
  // afterwards.
  if (inner.pending && inner.pending->client_id == client_id) inner.pending.reset();
}

namespace {

// Drops the oldest entries of one client (front of the list first) while it has more
// than `limit`.
template <class T>
void cap_per_client(std::vector<T>& list, std::string_view client_id, std::size_t limit) {
  // The client's entries are counted first so the walk knows how many to drop. With limit 3 and 5
  // entries, the 2 nearest the front are erased.
  std::size_t held = static_cast<std::size_t>(std::count_if(
      list.begin(), list.end(), [&](const T& t) { return t.client_id == client_id; }));
  for (auto it = list.begin(); held > limit && it != list.end();) {
    if (it->client_id == client_id) {
      it = list.erase(it);
      --held;
    } else {
      ++it;
    }
  }
}

}  // namespace

void add_access_token(OAuthInner& inner, std::string hash, std::string client_id,
                      std::uint64_t now) {
  // Expired tokens of all clients are pruned on each grant, which keeps the list that
  // check_access_token scans short.
  std::erase_if(inner.access, [&](const AccessToken& t) { return t.expires <= now; });
  // The id is copied before it is moved into the new token, because cap_per_client still needs it.
  const std::string owner = client_id;
  inner.access.push_back(
      AccessToken{std::move(hash), std::move(client_id), now + kAccessTokenSeconds});
  cap_per_client(inner.access, owner, kMaxAccessTokensPerClient);
}

void add_refresh_token(OAuthInner& inner, std::string hash, std::string client_id,
                       std::uint64_t now) {
  const std::string owner = client_id;
  // Refresh tokens do not expire by time here; only the per-client cap ends the oldest.
  inner.saved.refresh.push_back(Refresh{std::move(hash), std::move(client_id), now});
  cap_per_client(inner.saved.refresh, owner, kMaxRefreshTokensPerClient);
}

// --- Digests and comparisons ---------------------------------------------------------------

std::string sha256_hex(std::string_view text) {
  ensure_sodium();
  std::array<unsigned char, crypto_hash_sha256_BYTES> digest{};
  crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(text.data()),
                     text.size());
  // 32 bytes of digest give 64 lowercase hex digits, the length limit_saved requires of a saved
  // digest.
  return hex_lower(std::span<const std::uint8_t>(digest.data(), digest.size()));
}

std::string code_challenge_s256(std::string_view verifier) {
  ensure_sodium();
  std::array<unsigned char, crypto_hash_sha256_BYTES> digest{};
  crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(verifier.data()),
                     verifier.size());
  constexpr int kVariant = sodium_base64_VARIANT_URLSAFE_NO_PADDING;
  // The length includes the closing NUL: 32 bytes give 43 characters of URL-safe base64 without
  // "=" padding, plus one.
  char encoded[sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, kVariant)];
  sodium_bin2base64(encoded, sizeof encoded, digest.data(), digest.size(), kVariant);
  return std::string(encoded);
}

bool constant_time_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // An empty pair is decided here, without calling sodium_memcmp on zero bytes. Only equal-length
  // strings reach the byte comparison.
  if (a.empty()) return true;
  // libsodium's comparison examines every byte whatever the differences are.
  return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string redirect_host(std::string_view uri) {
  // The authority of the first return address is what list_clients shows as the client's host.
  return ascii_authority(uri_authority(uri));
}

}  // namespace mirvel
