// The state of the OAuth 2.1 authorization server that guards the AI-client endpoint: the
// registered clients and their refresh tokens (kept in mcp-oauth.json), the short-lived
// access tokens, authorization codes and the one waiting sign-in (memory only), the public
// origin under which clients reach the server, and the clock every time is read from.
//
// One instance is shared by the server's connection threads, the commands of the settings
// page and the server start. The endpoints of the sign-in flow (registration, approval,
// tokens) work on `OAuthInner` directly while they hold the state's mutex (`lock`), using
// the lookups and the token helpers declared below.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/status.h"

namespace mirvel {

// --- Records ----------------------------------------------------------------------------

// A registered AI client.
struct Client {
  std::string id;                          // 32 lower-case hex digits
  std::string name;                        // display name, at most 80 characters
  std::vector<std::string> redirect_uris;  // 1 to 5, as registered
  std::uint64_t created = 0;               // Unix seconds of the registration
  std::optional<std::uint64_t> approved;   // the user's latest allow
  std::optional<std::uint64_t> last_used;  // the latest request accepted with its token
  bool operator==(const Client&) const = default;
};

// A refresh token, kept as its digest only.
struct Refresh {
  std::string hash;  // sha256_hex of the token
  std::string client_id;
  std::uint64_t created = 0;
  bool operator==(const Refresh&) const = default;
};

// An access token (memory only); valid while the clock reads less than `expires`.
struct AccessToken {
  std::string hash;
  std::string client_id;
  std::uint64_t expires = 0;
  bool operator==(const AccessToken&) const = default;
};

// An authorization code (memory only).
struct AuthCode {
  std::string hash;
  std::string client_id;
  std::string redirect_uri;
  std::string code_challenge;
  std::uint64_t expires = 0;
  bool operator==(const AuthCode&) const = default;
};

// The one sign-in that waits for the user's answer (memory only).
struct PendingRequest {
  PendingApproval approval;  // id, client_name, redirect_host: what the user is shown
  std::string client_id;
  std::string redirect_uri;
  std::optional<std::string> state;  // absent when the request had none; may be empty
  std::string code_challenge;
  std::uint64_t created = 0;
  std::optional<bool> decision;  // none: unanswered; true: allow; false: deny
  // The value of the cookie given to the browser that started the sign-in: only that browser
  // is shown the code and sent back with the answer.
  std::string browser_key;
  bool browser_key_secure = false;  // the cookie was set with "Secure"
};

// What mcp-oauth.json holds.
struct Saved {
  std::vector<Client> clients;   // in registration order
  std::vector<Refresh> refresh;  // in issue order
  bool operator==(const Saved&) const = default;
};

struct OAuthInner {
  Saved saved;
  std::vector<AccessToken> access;  // in issue order
  std::vector<AuthCode> codes;      // in issue order
  std::optional<PendingRequest> pending;
  // Unix seconds of the last save made for a `last_used` update; 0 after loading.
  std::uint64_t last_saved = 0;
};

// --- Fixed values ------------------------------------------------------------------------

inline constexpr std::string_view kOAuthFileName = "mcp-oauth.json";
// An unreadable mcp-oauth.json is moved to this name beside it before anything replaces it.
inline constexpr std::string_view kOAuthBadFileName = "mcp-oauth.json.bad";
// A larger mcp-oauth.json is not read (the most registration can make is far smaller).
inline constexpr std::size_t kMaxOAuthFileBytes = 64u << 20;
// An accepted request saves the new `last_used` at most this often.
inline constexpr std::uint64_t kLastUsedSaveSeconds = 600;
inline constexpr std::uint64_t kAccessTokenSeconds = 3600;
// Live tokens one client may hold; issuing another drops that client's oldest.
inline constexpr std::size_t kMaxAccessTokensPerClient = 10;
inline constexpr std::size_t kMaxRefreshTokensPerClient = 10;

// --- The shared state --------------------------------------------------------------------

// Whole seconds since the Unix epoch.
using UnixClock = std::function<std::uint64_t()>;
// Told of a new sign-in; answers none (the user answers later), or allow (true) / deny.
using ApprovalHook = std::function<std::optional<bool>(const PendingApproval&)>;
// Where the state's own log lines go.
using LogSink = std::function<void(std::string_view)>;
// Told that a client's use changed what the client list shows: its first use, or the
// first on a later day (UTC).
using UseHook = std::function<void()>;

struct OAuthOptions {
  // The state file; without one nothing is read or written.
  std::optional<std::filesystem::path> store_path;
  std::string public_origin;
  ApprovalHook approval_hook;  // none: every sign-in waits for a later answer
  UnixClock clock;             // none: the system clock
  LogSink log;                 // none: write_log_line
  UseHook use_hook;            // none: nobody is told; called without the mutex held
};

class OAuthState {
 public:
  // Exclusive use of `OAuthInner` while the object lives.
  class Guard {
   public:
    OAuthInner& inner() const { return *inner_; }
    OAuthInner* operator->() const { return inner_; }

   private:
    friend class OAuthState;
    Guard(std::mutex& mutex, OAuthInner& inner) : hold_(mutex), inner_(&inner) {}
    std::unique_lock<std::mutex> hold_;
    OAuthInner* inner_;
  };

  explicit OAuthState(OAuthOptions options);
  OAuthState(const OAuthState&) = delete;
  OAuthState& operator=(const OAuthState&) = delete;

  // Takes the mutex over the inner state.
  Guard lock();

  // Writes the `saved` record to the file (through "mcp-oauth.tmp" and a rename), with the
  // mutex held. A failure is logged and answered false; the state in memory stays and the
  // next save writes everything again.
  bool save(const Guard& guard);

  // The origin clients reach the server under, without a trailing "/".
  std::string public_origin() const;
  // Replaces it with the text less every trailing "/". `published`: the origin is the
  // public address, reached from the internet, rather than this computer's own.
  void set_public_origin(std::string_view origin, bool published = false);
  // Whether a request with this "Host" header came in through the public address. Only while
  // the address is published: then every Host but this computer's own names
  // (`is_loopback_host`) counts, since the tunnel passes on whatever name the sender used,
  // and so does the origin's own host and port (ASCII case ignored, the scheme's default
  // port optional), which is this computer's only where the public address is forwarded on
  // it, as in tests.
  bool is_published_host(std::string_view host) const;
  // Whether the public origin is published and reached over https.
  bool is_published_https() const;

  // The clock's reading.
  std::uint64_t now() const;
  // Hands a new sign-in to the approval hook (call without the mutex held).
  std::optional<bool> ask_approval(const PendingApproval& request) const;

  // Whether `token` is a live access token; on a grant the owning client's `last_used`
  // becomes now, and the file is saved when 600 s have passed since the last such save.
  // The use hook hears of a first use, and of the first use of a later day.
  bool check_access_token(std::string_view token);

  // The approved clients, latest approval first (stable among equal times).
  std::vector<ClientInfo> list_clients();
  // Ends the access of one client (its tokens, codes and waiting sign-in go with it) and
  // saves the file, even when no client had that id. False when the file could not be
  // written: the removal holds in memory, but a restart would give the access back.
  bool remove_client(std::string_view id);
  // Ends the access of every client and saves the file; false as remove_client.
  bool remove_all_clients();

  const std::optional<std::filesystem::path>& store_path() const { return store_path_; }

 private:
  friend std::shared_ptr<OAuthState> load_oauth_state(OAuthOptions options);
  void log(std::string_view line) const;
  void load();

  std::optional<std::filesystem::path> store_path_;
  ApprovalHook approval_hook_;
  UseHook use_hook_;
  UnixClock clock_;
  LogSink log_;
  mutable std::shared_mutex origin_mutex_;
  std::string public_origin_;
  bool published_ = false;
  std::mutex mutex_;
  OAuthInner inner_;
  // The file could not be read and could not be moved aside either: it must not be
  // overwritten until it has been.
  bool keep_bad_file_ = false;
};

// Makes the state and reads the clients and refresh tokens from the file, cut to their
// limits (limit_saved, with a log line when anything was cut). A missing file gives an
// empty state. A file that cannot be read, is larger than kMaxOAuthFileBytes, is not UTF-8
// or does not parse, and a symbolic link to nothing, give an empty state too, and are first
// moved to "mcp-oauth.json.bad" (replacing an older one) with a log line. Never fails.
std::shared_ptr<OAuthState> load_oauth_state(OAuthOptions options);
std::shared_ptr<OAuthState> load_oauth_state(std::optional<std::filesystem::path> store_path,
                                             std::string_view public_origin,
                                             ApprovalHook approval_hook, UnixClock clock);

// --- Lookups and changes with the mutex held --------------------------------------------

// The first client whose id equals `id` byte for byte.
Client* find_client(OAuthInner& inner, std::string_view id);
// The position of the first refresh token with this digest (compared in constant time) and
// this client id.
std::optional<std::size_t> find_refresh(const OAuthInner& inner, std::string_view hash,
                                        std::string_view client_id);
// The position of the first code with this digest (compared in constant time).
std::optional<std::size_t> find_code(const OAuthInner& inner, std::string_view hash);

// Removes the client with this id and everything issued to it: refresh tokens, access
// tokens, codes, and the waiting sign-in when it is the client's.
void drop_client(OAuthInner& inner, std::string_view client_id);

// Drops every access token that has expired at `now`, appends a new one valid for
// kAccessTokenSeconds, then drops the client's oldest while it holds more than
// kMaxAccessTokensPerClient.
void add_access_token(OAuthInner& inner, std::string hash, std::string client_id,
                      std::uint64_t now);
// Appends a refresh token, then drops the client's oldest while it holds more than
// kMaxRefreshTokensPerClient.
void add_refresh_token(OAuthInner& inner, std::string hash, std::string client_id,
                       std::uint64_t now);

// --- The file ----------------------------------------------------------------------------

// The file's text: two-space indentation, keys in their fixed order, "approved" and
// "last_used" always written (null when absent), no line feed at the end.
std::string serialize_saved(const Saved& saved);
// Reads the file's text. Members in any order, unknown keys skipped; a missing required
// key, a repeated key, a value of the wrong type (a negative or fractional time among
// them), malformed JSON or anything but white space after the value fails.
Result<Saved> parse_saved(std::string_view text);
// Cuts what a file held to what registration and the token grants can make, so that a
// file written by hand or by a hostile program cannot make every later save large: names
// to their first 80 characters; redirect URIs longer than 2000 bytes left out and at most
// five kept; clients whose id is longer than 32 bytes left out; beyond 20 clients, the
// oldest never-approved ones dropped first, then those approved longest ago; refresh
// tokens whose digest is not 64 digits or whose client is not kept left out, and at most
// the newest ten of each client kept. True when anything was cut.
bool limit_saved(Saved& saved);

// --- Digests and comparisons -------------------------------------------------------------

// SHA-256 of the bytes as 64 lower-case hex digits.
std::string sha256_hex(std::string_view text);
// The PKCE S256 challenge of a verifier: SHA-256 in base64url without padding (43 chars).
std::string code_challenge_s256(std::string_view verifier);
// Texts of different lengths never match; equal lengths are compared over every byte,
// without an early exit.
bool constant_time_equal(std::string_view a, std::string_view b);

// The host and port of an address as the user is shown it: the text after the first "://"
// (the whole text when there is none) up to the first "/" or "?", with a host that is not
// plain ASCII in its ASCII form (`ascii_authority`).
std::string redirect_host(std::string_view uri);

}  // namespace mirvel
