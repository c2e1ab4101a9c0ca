// The authorization server's state: its file (exact layout, what makes it unreadable and
// how an unreadable one is kept), access tokens against a fake clock, the client list and
// removals, the digest forms and the decoding of form values.
#include "core/mcp/oauth_state.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/mcp/form.h"
#include "core/mcp/oauth_endpoints.h"
#include "unit/test_support.h"

namespace mirvel {
namespace {

namespace fs = std::filesystem;

// Two clients (one never approved, with characters that need escaping) and refresh tokens.
constexpr std::string_view kSavedText = R"({
  "clients": [
    {
      "id": "0123456789abcdef0123456789abcdef",
      "name": "Κλέαρχος \"quoted\" back\\slash\ttab\u0001",
      "redirect_uris": [
        "http://127.0.0.1:33418/callback?x=1",
        "https://example.com/cb"
      ],
      "created": 1700000000,
      "approved": 1700000100,
      "last_used": 1700000200
    },
    {
      "id": "fedcba9876543210fedcba9876543210",
      "name": "Unnamed client",
      "redirect_uris": [],
      "created": 1700000300,
      "approved": null,
      "last_used": null
    }
  ],
  "refresh": [
    {
      "hash": "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
      "client_id": "0123456789abcdef0123456789abcdef",
      "created": 1700000150
    }
  ]
})";

// Stands in for the wall clock: time starts at 1,800,000,000 seconds and moves only when a test
// stores a new value into `now`. The value is atomic because the state may read it from another
// thread, such as the one `std::async` starts below.
struct FakeClock {
  std::atomic<std::uint64_t> now{1'800'000'000};
  // The returned callable keeps `this`, so the FakeClock must outlive every state built with it;
  // as a fixture member it outlives the states that test bodies hold as locals.
  UnixClock clock() {
    return [this] { return now.load(); };
  }
};

// Keeps each line the state logs, in order. The mutex is needed because a load can run on a thread
// started by `std::async` while the test thread reads `lines` later.
struct LogCapture {
  std::mutex mutex;
  std::vector<std::string> lines;
  LogSink sink() {
    return [this](std::string_view line) {
      std::lock_guard lock(mutex);
      lines.emplace_back(line);
    };
  }
};

// Each test gets a fresh temporary folder, and the state file lives inside it, so no test sees
// another's file.
class OAuthStateTest : public ::testing::Test {
 protected:
  // Reads `file` at call time, so a test can point it elsewhere before calling, as the failed-save
  // test does. Each call builds a new state from whatever is on disk, wired to the fake clock and
  // the log capture.
  std::shared_ptr<OAuthState> load() {
    OAuthOptions options;
    options.store_path = file;
    options.public_origin = "http://127.0.0.1:4000";
    options.clock = clock.clock();
    options.log = log.sink();
    return load_oauth_state(std::move(options));
  }

  // `dir` must be declared before `file`, because members are initialized in declaration order and
  // `file` is computed from `dir`.
  test::TempDir dir;
  fs::path file = dir / "mcp-oauth.json";
  FakeClock clock;
  LogCapture log;
};

// Builds a client with a single redirect address, created at 1, named "client " plus its id;
// `last_used` stays unset, which is why listings built from it show it as null.
Client approved_client(std::string id, std::uint64_t approved, std::string uri) {
  Client c;
  c.id = std::move(id);
  c.name = "client " + c.id;
  c.redirect_uris = {std::move(uri)};
  c.created = 1;
  c.approved = approved;
  return c;
}

// Parsing and then serializing must give back kSavedText byte for byte, so the layout it shows
// (two-space indent, key order, escapes) is the one the writer produces.
TEST(OAuthFile, RoundTripIsByteExact) {
  auto saved = parse_saved(kSavedText);
  ASSERT_TRUE(saved) << saved.error().chain_text();
  ASSERT_EQ(saved->clients.size(), 2u);
  EXPECT_EQ(saved->clients[0].name, "Κλέαρχος \"quoted\" back\\slash\ttab\x01");
  EXPECT_EQ(saved->clients[0].last_used, 1700000200u);
  EXPECT_FALSE(saved->clients[1].approved);
  EXPECT_EQ(serialize_saved(*saved), kSavedText);
  // An empty state still writes both arrays, each on its own line.
  EXPECT_EQ(serialize_saved(Saved{}), "{\n  \"clients\": [],\n  \"refresh\": []\n}");
}

TEST(OAuthFile, ReadingIsLenientWhereAllowed) {
  // Any member order, unknown keys, missing optional times, white space after the value.
  auto saved = parse_saved(
      R"( {"refresh":[{"created":5,"client_id":"c","hash":"h","extra":[1]}],"v":2,
          "clients":[{"created":1,"redirect_uris":["a"],"name":"n","id":"c"}]} )"
      "\n\t ");
  // Neither the unknown top-level key "v" nor the extra refresh member makes the file unreadable.
  ASSERT_TRUE(saved) << saved.error().chain_text();
  // A Refresh compares as {hash, client_id, created}, whatever order the members had in the text.
  EXPECT_EQ(saved->refresh, (std::vector<Refresh>{{"h", "c", 5}}));
  ASSERT_EQ(saved->clients.size(), 1u);
  // Absent `approved` and `last_used` are read as unset and, as the next check shows, written back
  // as explicit nulls.
  EXPECT_FALSE(saved->clients[0].approved);
  EXPECT_FALSE(saved->clients[0].last_used);
  EXPECT_NE(serialize_saved(*saved).find("\"approved\": null,\n      \"last_used\": null"),
            std::string::npos);
}

TEST_F(OAuthStateTest, LoadsAndSavesTheSameBytesWithOwnerOnlyAccess) {
  test::write_file(file, kSavedText);
  auto state = load();
  // A valid file produces no log line at all.
  EXPECT_TRUE(log.lines.empty());
  {
    // The save takes the guard, so it is made while the lock is still held and from the same data
    // the test has just looked at.
    auto guard = state->lock();
    EXPECT_EQ(guard->saved.clients.size(), 2u);
    state->save(guard);
  }
  EXPECT_EQ(test::read_file(file), kSavedText);
  // The save goes through mcp-oauth.tmp in the same folder; that name must not remain once the
  // save is done.
  EXPECT_FALSE(fs::exists(dir / "mcp-oauth.tmp"));
  struct stat info {};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  // Only the owner may read or write the saved file, whatever the process umask is.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(OAuthStateTest, MissingFileIsAnEmptyStateWithoutALogLine) {
  auto state = load();
  EXPECT_TRUE(state->lock()->saved.clients.empty());
  EXPECT_TRUE(log.lines.empty());
  // Loading a missing file does not create one; the first save does.
  EXPECT_FALSE(fs::exists(file));
}

// Each text below must be rejected as a whole. The case must yield an empty state, exactly one log
// line and the original bytes moved to mcp-oauth.json.bad. The cases cover repeated keys at either
// level, negative or fractional times, a non-string address, missing required members, trailing
// data (trailing white space alone is allowed, see above), a cut-off or empty text, bytes that are
// not UTF-8, and extra bytes before the opening brace.
TEST_F(OAuthStateTest, UnreadableFilesLoadEmptyAndAreKeptAside) {
  const std::string valid_client =
      R"({"id":"c","name":"n","redirect_uris":["a"],"created":1,"approved":null})";
  const std::string cases[] = {
      R"({"clients":[],"clients":[],"refresh":[]})",  // repeated key
      R"({"clients":[{"id":"c","id":"d","name":"n","redirect_uris":[],"created":1}],"refresh":[]})",
      R"({"clients":[{"id":"c","name":"n","redirect_uris":[],"created":-1}],"refresh":[]})",
      R"({"clients":[{"id":"c","name":"n","redirect_uris":[],"created":1.5}],"refresh":[]})",
      R"({"clients":[{"id":"c","name":"n","redirect_uris":[],"created":1,"approved":-3}],"refresh":[]})",
      R"({"clients":[{"id":"c","name":"n","redirect_uris":[7],"created":1}],"refresh":[]})",
      R"({"clients":[{"id":"c","redirect_uris":[],"created":1}],"refresh":[]})",  // no name
      R"({"clients":[],"refresh":[{"hash":"h","client_id":"c"}]})",               // no created
      "{\"clients\":[" + valid_client + "]}",                                     // no refresh
      R"({"clients":[],"refresh":[]} {})",                                        // trailing data
      R"({"clients":[],"refresh":[]} x)",
      R"({"clients":[],"refresh":[])",  // cut off
      "",
      "{\"clients\":[{\"id\":\"c\",\"name\":\"\xC3\x28\",\"redirect_uris\":[],\"created\":1}],"
      "\"refresh\":[]}",  // not UTF-8
      "\xEF\xBB\xBF{\"clients\":[],\"refresh\":[]}",
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(text);
    log.lines.clear();
    // Clears the previous case's kept copy, so the existence check below proves that this case
    // moved its own file.
    fs::remove(dir / "mcp-oauth.json.bad");
    test::write_file(file, text);
    auto state = load();
    EXPECT_TRUE(state->lock()->saved.clients.empty());
    EXPECT_FALSE(fs::exists(file));
    ASSERT_TRUE(fs::exists(dir / "mcp-oauth.json.bad"));
    // The kept copy must match exactly, so it can be inspected or restored by hand.
    EXPECT_EQ(test::read_file(dir / "mcp-oauth.json.bad"), text);
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_TRUE(log.lines[0].starts_with("mcp: mcp-oauth.json could not be read ("))
        << log.lines[0];
    // The next save writes a fresh file and leaves the old one where it was put.
    state->remove_all_clients();
    // A save after a rejected load writes the empty state, so the rejected content is not carried
    // into the new file.
    EXPECT_EQ(test::read_file(file), serialize_saved(Saved{}));
    EXPECT_EQ(test::read_file(dir / "mcp-oauth.json.bad"), text);
  }
}

// What is not a regular file is read as nothing, at once (a pipe without a writer would
// block a plain open for good), and kept aside like any other unreadable file; a link to
// nothing is not silently replaced either (nor is anything created where it points).
TEST_F(OAuthStateTest, AFolderAPipeOrALinkToNothingLoadsEmptyAtOnceAndIsKeptAside) {
  // `make` creates the odd entry at the file's path. `is_it` then checks that the same entry, with
  // its contents or its target, is what now sits at the .bad path.
  struct Case {
    const char* label;
    const char* reason;
    void (*make)(const fs::path& path);
    bool (*is_it)(const fs::path& path);
  };
  const Case cases[] = {
      {"folder", "it is a folder, not a file",
       [](const fs::path& p) {
         // A file placed inside shows later that the folder itself was moved whole, not replaced
         // by a new empty one.
         fs::create_directory(p);
         test::write_file(p / "inside", "kept");
       },
       [](const fs::path& p) { return test::read_file(p / "inside") == "kept"; }},
      {"named pipe", "it is a named pipe, not a file",
       [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       [](const fs::path& p) { return fs::is_fifo(p); }},
      {"link to nothing", "it is a symbolic link to nothing",
       [](const fs::path& p) { fs::create_symlink(p.parent_path() / "elsewhere" / "gone", p); },
       [](const fs::path& p) {
         // The link must still name "gone", and its missing parent folder must still be missing,
         // so the load neither rewrote the link nor created anything along its target.
         return fs::is_symlink(p) && fs::read_symlink(p).filename() == "gone" &&
                !fs::exists(p.parent_path() / "elsewhere");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    log.lines.clear();
    // Uses `remove_all` because the previous case may have left a folder at the .bad path.
    fs::remove_all(dir / "mcp-oauth.json.bad");
    c.make(file);
    // The load runs on its own thread, so a load that blocks on the pipe shows up as a timeout
    // rather than a hung test.
    auto loading = std::async(std::launch::async, [this] { return load(); });
    if (loading.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      // A reader stuck on the pipe is let go by a writer, so that the test can end.
      int fd = ::open(file.c_str(), O_WRONLY | O_NONBLOCK);
      if (fd >= 0) ::close(fd);
      FAIL() << "the load did not return";
    }
    // This line is reached only after the future is ready, because `FAIL()` returns from the test.
    auto state = loading.get();
    EXPECT_TRUE(state->lock()->saved.clients.empty());
    // `symlink_status` does not follow links, so a dangling link left at the path would still
    // count as existing here, while plain `exists` would miss it.
    EXPECT_FALSE(fs::exists(fs::symlink_status(file)));
    EXPECT_TRUE(c.is_it(dir / "mcp-oauth.json.bad"));
    ASSERT_EQ(log.lines.size(), 1u);
    // The log gives the reason in parentheses, then where the entry went and that no client has
    // access.
    EXPECT_EQ(log.lines[0], std::string("mcp: mcp-oauth.json could not be read (") + c.reason +
                                "); it was moved to mcp-oauth.json.bad and no AI client has "
                                "access");
    state->remove_all_clients();
    EXPECT_EQ(test::read_file(file), serialize_saved(Saved{}));
    EXPECT_TRUE(c.is_it(dir / "mcp-oauth.json.bad"));
    // Clears the path so that the next case's `make` can put a folder, a pipe or a link there.
    fs::remove(file);
  }
}

// A client as a file may hold it: 32-digit id, approved at `approved` when given.
Client stored_client(int n, std::optional<std::uint64_t> approved, std::uint64_t created = 1) {
  // 33 bytes hold 32 hex digits plus the terminating null. %032x zero-pads, so n = 100 gives 30
  // zeros then "64", which is why the tests below compare only the last two characters.
  char id[33];
  std::snprintf(id, sizeof id, "%032x", static_cast<unsigned>(n));
  Client c;
  c.id = id;
  c.name = "client " + std::to_string(n);
  c.redirect_uris = {"http://localhost/" + std::to_string(n)};
  c.created = created;
  c.approved = approved;
  return c;
}

// A 64-digit hex digest, the only length the limits keep.
std::string digest_of(int n) {
  return sha256_hex("token " + std::to_string(n));
}

TEST(OAuthFile, LimitsCutWhatRegistrationCouldNotHaveMade) {
  // Every case starts from the same two clients (one approved, one not), each with one token. The
  // case is counted as cut exactly when `change` and `expect` leave different files.
  struct Case {
    const char* label;
    std::function<void(Saved&)> change;  // applied to a file within the limits
    std::function<void(Saved&)> expect;  // applied to that file: what limit_saved keeps
  };
  // 80 copies of a two-byte UTF-8 character make 160 bytes, so the name limit is checked in
  // characters, not bytes.
  const std::string greek_80 = [] {
    std::string name;
    for (int i = 0; i < 80; ++i) name += "λ";
    return name;
  }();
  const Case cases[] = {
      {"within the limits", [](Saved&) {}, [](Saved&) {}},
      {"a name of 81 characters keeps its first 80",
       [&](Saved& s) { s.clients[0].name = greek_80 + "x"; },
       [&](Saved& s) { s.clients[0].name = greek_80; }},
      {"a name of 80 characters stays", [&](Saved& s) { s.clients[0].name = greek_80; },
       [&](Saved& s) { s.clients[0].name = greek_80; }},
      {"addresses beyond 2000 bytes and beyond five go",
       [](Saved& s) {
         // The first address is 10 + 1991 = 2001 bytes and goes; the fifth is 2000 bytes and
         // stays. Of the seven left, only the first five (b, c, d, the long one, e) are kept, so f
         // and g go.
         s.clients[0].redirect_uris = {"https://a/" + std::string(1991, 'x'), "b", "c", "d",
                                       "https://a/" + std::string(1990, 'x'), "e", "f", "g"};
       },
       [](Saved& s) {
         s.clients[0].redirect_uris = {"b", "c", "d", "https://a/" + std::string(1990, 'x'), "e"};
       }},
      {"a client with a longer id goes with its tokens", [](Saved& s) { s.clients[1].id += "0"; },
       [](Saved& s) {
         // `expect` works on the unchanged base, so this is the id before the extra digit was
         // added; the client and the token issued to it both go.
         const std::string gone = s.clients[1].id;
         s.clients.erase(s.clients.begin() + 1);
         std::erase_if(s.refresh, [&](const Refresh& r) { return r.client_id == gone; });
       }},
      {"tokens of no client and digests of another length go",
       [](Saved& s) {
         // An id that matches no client, a 65-digit digest and a five-character one: all three go,
         // so the expected file is the base itself.
         s.refresh.push_back({digest_of(90), "ffffffffffffffffffffffffffffffff", 3});
         s.refresh.push_back({digest_of(91) + "0", s.clients[0].id, 3});
         s.refresh.push_back({"short", s.clients[0].id, 3});
       },
       [](Saved&) {}},
      {"a client keeps its newest ten tokens",
       [](Saved& s) {
         // Twelve more tokens for the second client make thirteen; the ten last in the list (all
         // created at 9) stay.
         for (int i = 10; i < 22; ++i) s.refresh.push_back({digest_of(i), s.clients[1].id, 9});
       },
       [](Saved& s) {
         // Drops the base token of the second client (created at 2); starting at 12 drops the
         // tokens numbered 10 and 11.
         s.refresh.pop_back();
         for (int i = 12; i < 22; ++i) s.refresh.push_back({digest_of(i), s.clients[1].id, 9});
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Saved base;
    base.clients = {stored_client(1, 100), stored_client(2, std::nullopt)};
    base.refresh = {{digest_of(1), base.clients[0].id, 2}, {digest_of(2), base.clients[1].id, 2}};
    Saved loaded = base;
    c.change(loaded);
    Saved expected = base;
    c.expect(expected);
    // In the cases that change nothing beyond the limits (the first and the 80-character name),
    // `limit_saved` must report that it cut nothing.
    const bool cut = loaded != expected;
    EXPECT_EQ(limit_saved(loaded), cut);
    EXPECT_EQ(loaded, expected);
  }
}

TEST(OAuthFile, BeyondTwentyClientsTheOldestUnapprovedThenTheOldestApprovalsGo) {
  Saved saved;
  // 12 approved (approval times 300 down to 289), 12 never approved (created 500 down to 489).
  for (int i = 0; i < 12; ++i) saved.clients.push_back(stored_client(i, 300 - i));
  // Created times run from 500 for client 12 down to 489 for client 23, so the unapproved ones are
  // all newer than any approval (289 to 300) and still go first.
  for (int i = 12; i < 24; ++i) saved.clients.push_back(stored_client(i, std::nullopt, 512 - i));
  // One token per client; after the cut, 20 tokens are left, so the tokens of the removed clients
  // went with them.
  for (int i = 0; i < 24; ++i) saved.refresh.push_back({digest_of(i), saved.clients[i].id, 1});
  ASSERT_TRUE(limit_saved(saved));
  std::vector<std::string> ids;
  // The last two hex digits of the id identify the client, e.g. "0c" is client 12.
  for (const Client& c : saved.clients) ids.push_back(c.id.substr(30));
  // The four unapproved clients created first (489 to 492: numbers 23 to 20) made room.
  EXPECT_EQ(ids,
            (std::vector<std::string>{"00", "01", "02", "03", "04", "05", "06", "07", "08", "09",
                                      "0a", "0b", "0c", "0d", "0e", "0f", "10", "11", "12", "13"}));
  EXPECT_EQ(saved.refresh.size(), 20u);

  // Every one approved: those approved longest ago go, the first of equal times first.
  for (int i = 0; i < 4; ++i) saved.clients.push_back(stored_client(100 + i, 400 + i));
  // The eight formerly unapproved clients (0c to 13) now share the approval time 200, the oldest
  // of all. Only four must go, and the first four in the list (0c to 0f) do; the newcomers at 400
  // to 403 (ids 64 to 67) stay.
  for (Client& c : saved.clients) c.approved = c.approved.value_or(200);
  ASSERT_TRUE(limit_saved(saved));
  ids.clear();
  for (const Client& c : saved.clients) ids.push_back(c.id.substr(30));
  EXPECT_EQ(ids,
            (std::vector<std::string>{"00", "01", "02", "03", "04", "05", "06", "07", "08", "09",
                                      "0a", "0b", "10", "11", "12", "13", "64", "65", "66", "67"}));
  // A list already within the limits is left as it is, and the call returns false.
  EXPECT_FALSE(limit_saved(saved));
}

// A valid file, but larger than any that registration makes, is not read at all.
TEST_F(OAuthStateTest, AFileBeyondTheSizeLimitIsKeptAsideUnread) {
  // White space after the value is allowed (see above), so only the size can make this file
  // unreadable.
  const std::string text = R"({"clients":[],"refresh":[]})" + std::string(kMaxOAuthFileBytes, ' ');
  test::write_file(file, text);
  auto state = load();
  EXPECT_TRUE(state->lock()->saved.clients.empty());
  EXPECT_FALSE(fs::exists(file));
  // Compares sizes rather than contents, to avoid reading the large copy back.
  EXPECT_EQ(fs::file_size(dir / "mcp-oauth.json.bad"), text.size());
  EXPECT_EQ(log.lines, (std::vector<std::string>{
                           "mcp: mcp-oauth.json could not be read (it is larger than 64 MiB); it "
                           "was moved to mcp-oauth.json.bad and no AI client has access"}));
}

// A client name of 50 MB in the file made every later save write and sync 50 MB.
TEST_F(OAuthStateTest, AHugeStoredNameIsCutAtLoadingAndSavesStaySmall) {
  // The largest 64-bit value is still a valid time; the load must keep it and not reject the file.
  const std::string max = std::to_string(std::numeric_limits<std::uint64_t>::max());
  // 50u << 20 is 52,428,800 bytes of 'N', far beyond the name limit.
  test::write_file(file, R"({"clients":[{"id":"00000000000000000000000000000001","name":")" +
                             std::string(50u << 20, 'N') +
                             R"(","redirect_uris":["http://localhost/1"],"created":1,"approved":)" +
                             max + R"(,"last_used":)" + max + R"(}],"refresh":[]})");
  auto state = load();
  // The file is cut, not rejected: the log line is a different one, and the client stays.
  ASSERT_EQ(log.lines.size(), 1u);
  EXPECT_EQ(log.lines[0],
            "mcp: mcp-oauth.json held more than registration allows; names, addresses, clients "
            "and tokens beyond the limits were left out");
  const auto rows = state->list_clients();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].name, std::string(kMaxClientNameChars, 'N'));
  // Times are kept as they stand; the page shows what it cannot show as unknown.
  EXPECT_EQ(rows[0].approved, std::numeric_limits<std::uint64_t>::max());
  // Returns true even for an unknown id, and it still saves; that save is what writes the trimmed
  // name.
  ASSERT_TRUE(state->remove_client("nobody"));
  // The rewritten file is under 1 KiB, so the cut name, not the 50 MB one, is what is saved from
  // now on.
  EXPECT_LT(fs::file_size(file), 1024u);
  auto reread = parse_saved(test::read_file(file));
  ASSERT_TRUE(reread);
  EXPECT_EQ(reread->clients[0].name, std::string(kMaxClientNameChars, 'N'));
}

TEST_F(OAuthStateTest, AFailedSaveIsLoggedAndTheStateStays) {
  // The parent folder does not exist, so the save cannot create its file there.
  file = dir / "missing-folder" / "mcp-oauth.json";
  auto state = load();
  {
    auto guard = state->lock();
    guard->saved.clients.push_back(approved_client("a", 5, "http://localhost/cb"));
    state->save(guard);
  }
  ASSERT_EQ(log.lines.size(), 1u);
  EXPECT_TRUE(log.lines[0].starts_with("mcp: could not save mcp-oauth.json: ")) << log.lines[0];
  // A failed save leaves the state in memory as it was, so the new client stays usable.
  EXPECT_EQ(state->lock()->saved.clients.size(), 1u);
}

TEST_F(OAuthStateTest, PublicOriginLosesTrailingSlashes) {
  OAuthOptions options;
  options.public_origin = "https://a.example//";
  // Built without a store path, so only the origin handling is exercised here.
  auto state = load_oauth_state(std::move(options));
  EXPECT_EQ(state->public_origin(), "https://a.example");
  state->set_public_origin("http://127.0.0.1:9/");
  EXPECT_EQ(state->public_origin(), "http://127.0.0.1:9");
  // Every character is a slash, so nothing is left.
  state->set_public_origin("///");
  EXPECT_EQ(state->public_origin(), "");
}

// While the public address is on, a sign-in counts as coming through it unless its Host is
// one of this computer's own names: the tunnel passes on whatever name the sender used, so
// an exact match with the public host would let a trailing dot or another name hide it.
TEST_F(OAuthStateTest, EveryHostButALoopbackOneIsPublicWhilePublished) {
  // Each case sets the origin and the published flag anew, so the order of the cases does not
  // matter.
  auto state = load_oauth_state(OAuthOptions{});
  struct Case {
    std::string origin;
    bool published;
    std::string host;
    bool is_public;
  };
  const std::string ngrok = "https://abc.ngrok.app";
  // A Host with anything after a loopback name (a letter after the port, a second dot, text after
  // the brackets) is not a loopback name and counts as public.
  const Case cases[] = {
      {ngrok, true, "abc.ngrok.app", true},
      {"https://abc.ngrok.app/", true, "ABC.Ngrok.App:443", true},
      {ngrok, true, "abc.ngrok.app.", true},
      {ngrok, true, "abc.ngrok.app:8443", true},
      {ngrok, true, "abc.ngrok.app.evil.example", true},
      {ngrok, true, "other.example", true},
      {ngrok, true, "", true},
      {ngrok, true, "127.0.0.2", true},
      {ngrok, true, "localhost.evil.example", true},
      {ngrok, true, "127.0.0.1.evil.example:80", true},
      {ngrok, true, "localhost:80x", true},
      {ngrok, true, "localhost..", true},
      {ngrok, true, "[::1]x", true},
      // This computer's own names, with any port, in any case, with a trailing dot.
      {ngrok, true, "127.0.0.1", false},
      {ngrok, true, "127.0.0.1:4000", false},
      {ngrok, true, "127.0.0.1.:4000", false},
      {ngrok, true, "localhost", false},
      {ngrok, true, "LocalHost:4000", false},
      {ngrok, true, "LOCALHOST.", false},
      {ngrok, true, "localhost.:1", false},
      {ngrok, true, "[::1]", false},
      {ngrok, true, "[::1]:4000", false},
      {ngrok, true, "[::1].", false},
      {ngrok, true, "localhost:", false},
      // A public address forwarded on this computer (as in tests) is public by its own host.
      {"http://127.0.0.1:5000", true, "127.0.0.1:5000", true},
      {"http://127.0.0.1:5000", true, "127.0.0.1:4000", false},
      // Without a published address nothing is public.
      {"http://127.0.0.1:4000", false, "127.0.0.1:4000", false},
      {ngrok, false, "abc.ngrok.app", false},
      {ngrok, false, "other.example", false},
  };
  for (const Case& c : cases) {
    state->set_public_origin(c.origin, c.published);
    EXPECT_EQ(state->is_published_host(c.host), c.is_public) << c.origin << " " << c.host;
  }
}

TEST_F(OAuthStateTest, AccessTokensFollowTheClockAndSaveLastUsedEvery600Seconds) {
  auto state = load();
  // t0 is 1,800,000,000, the FakeClock's start.
  const std::uint64_t t0 = clock.now;
  {
    auto guard = state->lock();
    guard->saved.clients.push_back(approved_client("a", 5, "http://localhost/cb"));
    // Issuing a token does not save; the file is still missing below.
    add_access_token(guard.inner(), sha256_hex("token-a"), "a", t0);
  }
  // The token is good while the clock is before t0 + kAccessTokenSeconds and refused from that
  // second on.
  const std::uint64_t expires = t0 + kAccessTokenSeconds;
  // Reads `last_used` of the first client as it stands on disk, or nothing when there is no file
  // yet.
  auto file_last_used = [&]() -> std::optional<std::uint64_t> {
    if (!fs::exists(file)) return std::nullopt;
    auto saved = parse_saved(test::read_file(file));
    if (!saved || saved->clients.empty()) return std::nullopt;
    return saved->clients[0].last_used;
  };

  // An empty string, another token and the right one with a trailing space are all refused, and a
  // refusal writes nothing.
  EXPECT_FALSE(state->check_access_token(""));
  EXPECT_FALSE(state->check_access_token("token-b"));
  EXPECT_FALSE(state->check_access_token("token-a "));
  EXPECT_FALSE(fs::exists(file));

  // The first grant after loading saves at once.
  EXPECT_TRUE(state->check_access_token("token-a"));
  EXPECT_EQ(file_last_used(), t0);
  clock.now = t0 + 599;
  EXPECT_TRUE(state->check_access_token("token-a"));
  EXPECT_EQ(state->lock()->saved.clients[0].last_used, t0 + 599);
  // The 600 seconds count from the last write (t0), not from the last use.
  EXPECT_EQ(file_last_used(), t0);  // not written again yet
  clock.now = t0 + 600;
  EXPECT_TRUE(state->check_access_token("token-a"));
  EXPECT_EQ(file_last_used(), t0 + 600);

  clock.now = expires - 1;
  EXPECT_TRUE(state->check_access_token("token-a"));
  clock.now = expires;
  EXPECT_FALSE(state->check_access_token("token-a"));
  // The refused check did not touch `last_used`, which keeps the time of the last grant.
  EXPECT_EQ(state->lock()->saved.clients[0].last_used, expires - 1);
}

// The client list shows "not used yet" or the day of the last use: a use that changes that
// is announced, the others are not.
TEST_F(OAuthStateTest, AUseThatChangesTheShownDayIsAnnounced) {
  // Counts how often `use_hook` is called, which is how the test sees an announcement.
  int told = 0;
  OAuthOptions options;
  options.clock = clock.clock();
  options.log = log.sink();
  options.use_hook = [&] { ++told; };
  auto state = load_oauth_state(std::move(options));
  // 20000 × 86400 is 1,728,000,000, a whole number of days, so day + 100 and day + 3000 fall on
  // the same UTC day and day + 86400 + 5 on the next.
  const std::uint64_t day = 20000 * 86400;
  auto issue = [&](const char* token, const char* client, std::uint64_t at) {
    auto guard = state->lock();
    add_access_token(guard.inner(), sha256_hex(token), client, at);
  };
  // The client is added in memory only; nothing is saved at this point.
  state->lock()->saved.clients.push_back(approved_client("a", 5, "http://localhost/cb"));
  issue("token-a", "a", day + 100);
  // Issued for a client id that is not in the list.
  issue("orphan", "gone", day + 100);
  auto use = [&](const char* token, std::uint64_t at) {
    clock.now = at;
    (void)state->check_access_token(token);
    return told;
  };
  EXPECT_EQ(use("token-b", day + 100), 0);   // refused
  EXPECT_EQ(use("token-a", day + 100), 1);   // the first use
  EXPECT_EQ(use("token-a", day + 3000), 1);  // the same day
  EXPECT_EQ(use("orphan", day + 3000), 1);   // no client to show
  // A new token issued on the next day keeps the check from depending on how long "token-a" lives.
  issue("token-a2", "a", day + 86400);
  EXPECT_EQ(use("token-a2", day + 86400 + 5), 2);  // the next day
  EXPECT_EQ(use("token-a2", day + 86400 + 9), 2);
}

TEST_F(OAuthStateTest, AnExpiredEntryDoesNotHideALiveOneWithTheSameDigest) {
  auto state = load();
  {
    auto guard = state->lock();
    // The expired entry comes first, so the check has to go on past an expired match to find the
    // live one.
    guard->access.push_back({sha256_hex("same"), "gone", clock.now - 1});
    guard->access.push_back({sha256_hex("same"), "x", clock.now + 10});
  }
  // The live entry belongs to "x", which is not a known client.
  EXPECT_TRUE(state->check_access_token("same"));
  // A grant for a client that no longer exists records nothing but is still a grant.
  EXPECT_TRUE(state->lock()->saved.clients.empty());
}

TEST_F(OAuthStateTest, LiveTokensAreCappedPerClient) {
  auto state = load();
  auto guard = state->lock();
  OAuthInner& inner = guard.inner();
  // The helpers store whatever string they are given as the hash, so short names serve as digests
  // here.
  add_access_token(inner, "other", "b", clock.now);
  // After twelve tokens for "a", only a2 to a11 remain, which puts the cap at ten live tokens per
  // client; the token for "b" is not affected.
  for (int i = 0; i < 12; ++i) add_access_token(inner, "a" + std::to_string(i), "a", clock.now);
  ASSERT_EQ(inner.access.size(), kMaxAccessTokensPerClient + 1);
  EXPECT_EQ(inner.access.front().hash, "other");
  EXPECT_EQ(inner.access[1].hash, "a2");
  EXPECT_EQ(inner.access.back().hash, "a11");
  // Expired ones go first when the next is issued.
  add_access_token(inner, "late", "b", clock.now + kAccessTokenSeconds);
  // Every earlier token expires exactly at now + kAccessTokenSeconds, so all of them are expired
  // when "late" is issued at that moment.
  ASSERT_EQ(inner.access.size(), 1u);
  EXPECT_EQ(inner.access[0].hash, "late");

  for (int i = 0; i < 11; ++i) add_refresh_token(inner, "r" + std::to_string(i), "a", clock.now);
  add_refresh_token(inner, "rb", "b", clock.now);
  ASSERT_EQ(inner.saved.refresh.size(), kMaxRefreshTokensPerClient + 1);
  // Eleven refresh tokens for "a" keep the last ten, so r0 goes.
  EXPECT_EQ(inner.saved.refresh.front().hash, "r1");
  // r1 to r4 sit at indexes 0 to 3, so r5 is at index 4.
  EXPECT_EQ(find_refresh(inner, "r5", "a"), 4u);
  // A digest only matches together with the client it was issued to.
  EXPECT_EQ(find_refresh(inner, "r5", "b"), std::nullopt);
}

// Only approved clients are listed, newest approval first. Equal approval times (old and tie, both
// at 100) keep the order they have in the list.
TEST_F(OAuthStateTest, ListClientsShowsApprovedOnesLatestFirst) {
  auto state = load();
  {
    auto guard = state->lock();
    auto& clients = guard->saved.clients;
    clients.push_back(approved_client("old", 100, "http://127.0.0.1:8765/cb/x?y=1"));
    clients.push_back(approved_client("new", 300, "https://host.example:8443?q"));
    // Approved and then reset, so this client is never listed.
    Client never = approved_client("never", 0, "https://n.example/");
    never.approved.reset();
    clients.push_back(never);
    // A host that is not plain ASCII is listed in its ASCII form.
    clients.push_back(approved_client("tie", 100,
                                      "https://b\xc3\xbc"
                                      "cher.example/path"));
    // With no address at all, the shown host is empty; `last_used` is shown as stored.
    Client bare = approved_client("bare", 50, "");
    bare.redirect_uris.clear();
    bare.last_used = 77;
    clients.push_back(bare);
  }
  const auto rows = state->list_clients();
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0].id, "new");
  // The shown host is the host and port of the first address; the query after it is dropped.
  EXPECT_EQ(rows[0].redirect_host, "host.example:8443");
  EXPECT_EQ(rows[1].id, "old");
  EXPECT_EQ(rows[1].redirect_host, "127.0.0.1:8765");
  EXPECT_EQ(rows[2].id, "tie");
  // The host is shown in its IDNA ASCII form, with an xn-- prefix.
  EXPECT_EQ(rows[2].redirect_host, "xn--bcher-kva.example");
  EXPECT_EQ(rows[3].id, "bare");
  EXPECT_EQ(rows[3].redirect_host, "");
  EXPECT_EQ(rows[3].last_used, 77u);
  // `last_used` is written as null because approved_client leaves it unset.
  EXPECT_EQ(serialize_client_list(std::span<const ClientInfo>(rows.data(), 1)),
            R"([{"id":"new","name":"client new","redirect_host":"host.example:8443",)"
            R"("approved":300,"last_used":null}])");
}

TEST_F(OAuthStateTest, RemovingAClientTakesEverythingIssuedToIt) {
  auto state = load();
  {
    auto guard = state->lock();
    OAuthInner& inner = guard.inner();
    inner.saved.clients.push_back(approved_client("a", 1, "http://localhost/a"));
    inner.saved.clients.push_back(approved_client("b", 2, "http://localhost/b"));
    add_refresh_token(inner, "ra", "a", 1);
    add_refresh_token(inner, "rb", "b", 1);
    add_access_token(inner, "aa", "a", clock.now);
    add_access_token(inner, "ab", "b", clock.now);
    // One authorization code for each client, both still valid for 60 seconds.
    inner.codes.push_back({"ca", "a", "u", "c", clock.now + 60});
    inner.codes.push_back({"cb", "b", "u", "c", clock.now + 60});
    // A pending request for client "a" (its second field); removing "a" must clear it too.
    inner.pending = PendingRequest{
        {"id", "A", "localhost", "CODE", false}, "a", "u", std::nullopt, "c", 1, {}, "key", false};
  }
  // Removing a client also saves the file, as the check of the file below shows.
  state->remove_client("a");
  {
    auto guard = state->lock();
    const OAuthInner& inner = guard.inner();
    ASSERT_EQ(inner.saved.clients.size(), 1u);
    EXPECT_EQ(inner.saved.clients[0].id, "b");
    EXPECT_EQ(inner.saved.refresh, (std::vector<Refresh>{{"rb", "b", 1}}));
    ASSERT_EQ(inner.access.size(), 1u);
    EXPECT_EQ(inner.access[0].client_id, "b");
    ASSERT_EQ(inner.codes.size(), 1u);
    // Only the code of "b" is left, at index 0.
    EXPECT_EQ(find_code(inner, "cb"), 0u);
    EXPECT_FALSE(inner.pending);
  }
  auto on_disk = parse_saved(test::read_file(file));
  ASSERT_TRUE(on_disk);
  EXPECT_EQ(on_disk->clients.size(), 1u);

  // An id nobody has still rewrites the file.
  fs::remove(file);
  state->remove_client("nobody");
  EXPECT_TRUE(fs::exists(file));

  // Clears everything, including tokens and codes held only in memory, and writes the empty state.
  state->remove_all_clients();
  auto guard = state->lock();
  EXPECT_TRUE(guard->saved.clients.empty());
  EXPECT_TRUE(guard->saved.refresh.empty());
  EXPECT_TRUE(guard->access.empty());
  EXPECT_TRUE(guard->codes.empty());
  EXPECT_EQ(test::read_file(file), serialize_saved(Saved{}));
}

TEST(OAuthDigests, KnownValues) {
  // RFC 7636, appendix B.
  EXPECT_EQ(code_challenge_s256("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
  // 32 digest bytes in unpadded base64url take 43 characters, even for an empty verifier.
  EXPECT_EQ(code_challenge_s256("").size(), 43u);
  // Well-known SHA-256 test values; the first is also the refresh digest in kSavedText.
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(OAuthDigests, ConstantTimeEquality) {
  EXPECT_TRUE(constant_time_equal("", ""));
  EXPECT_TRUE(constant_time_equal("abc", "abc"));
  EXPECT_FALSE(constant_time_equal("abc", "abd"));
  EXPECT_FALSE(constant_time_equal("xbc", "abc"));
  EXPECT_FALSE(constant_time_equal("abc", "abcd"));
  EXPECT_FALSE(constant_time_equal("", "a"));
  // The embedded null is compared like any other byte, so the strings differ only in their last
  // byte.
  EXPECT_FALSE(constant_time_equal(std::string("a\0b", 3), std::string("a\0c", 3)));
}

TEST(FormDecoding, Values) {
  // Bad or short escapes such as %zz, %4 and a trailing % are kept as written. In "%%41" only the
  // second % starts an escape. Byte sequences that are not UTF-8 become the replacement character:
  // one per byte for an encoded surrogate, and one for a cut-off sequence.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"a+b", "a b"},
      {"%41%62%2f%2F", "Ab//"},
      {"%zz", "%zz"},
      {"100%", "100%"},
      {"%4", "%4"},
      {"%%41", "%A"},
      {"%C3%A9", "é"},
      {"%C3", "\xEF\xBF\xBD"},
      {"%FF%FEa",
       "\xEF\xBF\xBD\xEF\xBF\xBD"
       "a"},
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a surrogate, byte by byte
      {"\xE2\x82", "\xEF\xBF\xBD"},                              // cut off: one replacement
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(form_decode(in), out) << in;
}

TEST(FormDecoding, QueryPairs) {
  // The empty piece between "&&" is skipped; "b" has no "=" and gets an empty value. Only the
  // first "=" splits, so "c" gets "x=y". Repeated keys keep their order; both key and value are
  // decoded ("+" becomes a space, %26 becomes "&"); an empty key is kept.
  const QueryPairs pairs = query_pairs("a=1&&b&c=x=y&a=2&%20n+=v%26&=e");
  const QueryPairs expected = {{"a", "1"}, {"b", ""},     {"c", "x=y"},
                               {"a", "2"}, {" n ", "v&"}, {"", "e"}};
  EXPECT_EQ(pairs, expected);
  // `first_pair` returns the value of the first pair with the key, compares keys by exact case,
  // and returns nullptr when none matches.
  EXPECT_EQ(*first_pair(pairs, "a"), "1");
  EXPECT_EQ(first_pair(pairs, "A"), nullptr);
  EXPECT_TRUE(query_pairs("").empty());
}

}  // namespace
}  // namespace mirvel
