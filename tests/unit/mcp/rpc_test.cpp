// The JSON-RPC endpoint: malformed messages, notifications and responses, method and tool
// dispatch, version negotiation, the exact tool list, tool failures as error results, and
// the text forms of the answers.
#include "core/mcp/rpc.h"

#include <gtest/gtest.h>

#include "core/i18n.h"
#include "seeded_store.h"

namespace mirvel {
namespace {

// SeededStore supplies the store and helpers such as add and athens_ms. summary is the tool hook
// passed into each McpContext, so a test can replace it between calls.
class RpcTest : public test::SeededStore {
 protected:
  // nullopt means the message needs no answer at all.
  std::optional<std::string> call(std::string_view body) {
    return handle_mcp_request(body, McpContext{*store, summary});
  }
  // Turns no answer into "(none)", so an unexpected silence fails the string comparison with a
  // readable value.
  std::string answer(std::string_view body) { return call(body).value_or("(none)"); }

  SummaryTool summary;
};

// Builds the exact error text with its keys in sorted order, as the answers show. id is inserted
// raw, so callers pass JSON such as null, 1 or a quoted string.
std::string error_text(std::string_view id, int code, std::string_view message) {
  return R"({"error":{"code":)" + std::to_string(code) + R"(,"message":")" + std::string(message) +
         R"("},"id":)" + std::string(id) + R"(,"jsonrpc":"2.0"})";
}

// Depth 3 gives params [[]], with the enclosing object counted as the first level.
std::string nested(int depth) {
  // An object at the first level, then arrays down to `depth` levels in all.
  return R"({"id":1,"method":"ping","params":)" + std::string(depth - 1, '[') +
         std::string(depth - 1, ']') + "}";
}

// Depth 128 is a parse error while 127 still parses. Text after the object, a leading byte-order
// mark and empty input are also parse errors, while surrounding whitespace is accepted. Arrays,
// including batches, and other non-object values are invalid requests and get a null id.
TEST_F(RpcTest, MalformedMessages) {
  const std::pair<std::string, std::string> cases[] = {
      {"{", error_text("null", -32700, "Parse error")},
      {"", error_text("null", -32700, "Parse error")},
      {R"({"id":1,"method":"ping"} {})", error_text("null", -32700, "Parse error")},
      {R"({"id":1,"method":"ping"}x)", error_text("null", -32700, "Parse error")},
      {"\xEF\xBB\xBF{\"id\":1,\"method\":\"ping\"}", error_text("null", -32700, "Parse error")},
      {nested(128), error_text("null", -32700, "Parse error")},
      {nested(127), R"({"id":1,"jsonrpc":"2.0","result":{}})"},
      {" \t\r\n{\"id\":1,\"method\":\"ping\"}\n ", R"({"id":1,"jsonrpc":"2.0","result":{}})"},
      {"[]", error_text("null", -32600, "Invalid Request")},
      {R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])",
       error_text("null", -32600, "Invalid Request")},
      {R"("ping")", error_text("null", -32600, "Invalid Request")},
      {"null", error_text("null", -32600, "Invalid Request")},
      {R"({"id":1})", error_text("1", -32600, "Invalid Request")},
      {R"({"id":1,"method":5})", error_text("1", -32600, "Invalid Request")},
      {R"({"method":null})", error_text("null", -32600, "Invalid Request")},
      {R"({"id":"a","method":"resources/list"})",
       error_text(R"("a")", -32601, "Method not found: resources/list")},
      {R"({"id":2,"method":"Ping"})", error_text("2", -32601, "Method not found: Ping")},
      {R"({"id":3,"method":"notifications/initialized"})",
       error_text("3", -32601, "Method not found: notifications/initialized")},
      {R"({"id":4,"method":"tools/call","params":{"name":"nope"}})",
       error_text("4", -32602, "Unknown tool: nope")},
      {R"({"id":5,"method":"tools/call","params":null})",
       error_text("5", -32602, "Unknown tool: ")},
      {R"({"id":6,"method":"tools/call","params":{"name":7}})",
       error_text("6", -32602, "Unknown tool: ")},
      {R"({"id":7,"method":"tools/call","params":{"name":"List_projects"}})",
       error_text("7", -32602, "Unknown tool: List_projects")},
  };
  // Only the first 80 bytes are printed, to keep failures of the deep-nesting cases readable.
  for (const auto& [body, expected] : cases) {
    EXPECT_EQ(answer(body), expected) << body.substr(0, 80);
  }
}

// A message gets no answer when its id is missing or null, or when it carries result or error.
// This holds even when the method is unknown, the params are wrong or the method is not a string.
TEST_F(RpcTest, MessagesWithoutAnAnswer) {
  for (const char* body : {
           R"({"jsonrpc":"2.0","method":"notifications/initialized"})",
           R"({"method":"tools/call","params":{"name":"nope"}})",
           R"({"id":null,"method":"ping"})",
           R"({"id":1,"result":{}})",
           R"({"id":1,"error":null})",
           R"({"result":5,"method":7})",
       }) {
    EXPECT_EQ(call(body), std::nullopt) << body;
  }
}

// The jsonrpc field is not checked, and the answer always states "2.0".
TEST_F(RpcTest, IdsAreEchoedWhateverTheirForm) {
  EXPECT_EQ(answer(R"({"id":"x","method":"ping"})"), R"({"id":"x","jsonrpc":"2.0","result":{}})");
  EXPECT_EQ(answer(R"({"jsonrpc":"1.0","id":-3,"method":"ping"})"),
            R"({"id":-3,"jsonrpc":"2.0","result":{}})");
  // Object ids come back with their keys in sorted order.
  EXPECT_EQ(answer(R"({"method":"ping","id":{"b":1,"a":[1.5,false]}})"),
            R"({"id":{"a":[1.5,false],"b":1},"jsonrpc":"2.0","result":{}})");
  // Of repeated keys the last counts.
  EXPECT_EQ(answer(R"({"id":1,"id":2,"method":"ping"})"),
            R"({"id":2,"jsonrpc":"2.0","result":{}})");
}

TEST_F(RpcTest, Initialize) {
  const std::string tail = R"(","serverInfo":{"name":"voice","version":"0.1.7"}}})";
  const std::string head = R"({"id":1,"jsonrpc":"2.0","result":{"capabilities":{"tools":{}},)"
                           R"("instructions":")" +
                           std::string(kMcpInstructions) + R"(","protocolVersion":")";
  // Supported versions are echoed back. Anything else gets 2025-11-25: an unknown date, a padded
  // string, a number, params that are not an object, or no params at all.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"protocolVersion":"2025-03-26"})", "2025-03-26"},
      {R"({"protocolVersion":"2024-11-05","capabilities":{"x":1}})", "2024-11-05"},
      {R"({"protocolVersion":"2025-06-18"})", "2025-06-18"},
      {R"({"protocolVersion":"2099-01-01"})", "2025-11-25"},
      {R"({"protocolVersion":" 2025-03-26"})", "2025-11-25"},
      {R"({"protocolVersion":20250326})", "2025-11-25"},
      {R"([1])", "2025-11-25"},
      {nullptr, "2025-11-25"},
  };
  for (const auto& [params, version] : cases) {
    const std::string body = std::string(R"({"id":1,"method":"initialize")") +
                             (params ? std::string(",\"params\":") + params : "") + "}";
    EXPECT_EQ(answer(body), head + version + tail) << body;
  }
  // Pins the instruction text's length and its single-line form, so any edit to it shows up here.
  EXPECT_EQ(kMcpInstructions.size(), 461u);
  EXPECT_EQ(kMcpInstructions.find('\n'), std::string_view::npos);
}

// The whole answer is compared, so any change to a tool's name, wording or schema, or to the order
// of the tools, fails here. The cursor in the params does not change the list.
TEST_F(RpcTest, ToolsListIsExact) {
  // Shared by every date argument's description; the opening of each description is written out
  // next to where it is used.
  const std::string date_tail = R"(, as YYYY-MM-DD (the user's local date).","type":"string"})";
  const std::string project_long =
      R"({"description":"A project id from list_projects, or \"unassigned\" for dictations )"
      R"(filed under no project. Leave out for every project.","type":["integer","string"]})";
  const std::string expected =
      R"({"id":9,"jsonrpc":"2.0","result":{"tools":[)"
      R"({"description":"Lists the projects the user files dictations under, with how many )"
      R"(dictations each has and when it was last used, plus the number of unassigned )"
      R"(dictations. Call this first to get the project ids the other tools take.",)"
      R"("inputSchema":{"additionalProperties":false,"properties":{},"type":"object"},)"
      R"("name":"list_projects"},)"
      R"({"description":"Lists the days that have dictations, each with the number of )"
      R"(dictations, words and seconds spoken. Use it to find which days to read or summarise. )"
      R"(Defaults to the last 30 days.","inputSchema":{"additionalProperties":false,)"
      R"("properties":{"from":{"description":"First day)" +
      date_tail + R"(,"project":)" + project_long + R"(,"to":{"description":"Last day)" +
      date_tail +
      R"(},"type":"object"},"name":"list_days"},)"
      R"({"description":"Returns the raw dictated text. With `day`: every dictation of that )"
      R"(day, oldest first. Without `day`: the newest dictations first, one page at a time; )"
      R"(pass the returned `next_cursor` to get the page after it. `query` keeps only )"
      R"(dictations that contain every word (case and accents are ignored).",)"
      R"("inputSchema":{"additionalProperties":false,"properties":{)"
      R"("cursor":{"description":"`next_cursor` of the previous page.","type":"string"},)"
      R"("day":{"description":"A single day)" +
      date_tail +
      R"(,"limit":{"description":"Dictations per page when no day is given (default 50).",)"
      R"("maximum":200,"minimum":1,"type":"integer"},"project":)" +
      project_long +
      R"(,"query":{"description":"Words that must all appear in the dictation.",)"
      R"("type":"string"}},"type":"object"},"name":"get_transcripts"},)"
      R"({"description":"Returns the summary of one project's day, written by following the )"
      R"(summary prompt the user wrote for that project. A summary that does not exist yet, or )"
      R"(whose day or prompt changed since it was written, is written first (this can take )"
      R"(some seconds). Use get_transcripts as well when the exact words matter.",)"
      R"("inputSchema":{"additionalProperties":false,"properties":{)"
      R"("day":{"description":"The day to summarise)" +
      date_tail +
      R"(,"project":{"description":"A project id from list_projects, or \"unassigned\" for )"
      R"(dictations filed under no project.","type":["integer","string"]}},)"
      R"("required":["project","day"],"type":"object"},"name":"get_summary"}]}})";
  EXPECT_EQ(answer(R"({"id":9,"method":"tools/list","params":{"cursor":"x"}})"), expected);
}

// Over the empty seeded store, list_projects gives zero counts and no projects. The argument 7 is
// not an object, so it is treated as no arguments.
TEST_F(RpcTest, ToolResults) {
  // Success: the value as indented text.
  EXPECT_EQ(
      answer(R"({"id":1,"method":"tools/call","params":{"name":"list_projects","arguments":7}})"),
      R"({"id":1,"jsonrpc":"2.0","result":{"content":[{"text":"{\n  \"all_dictations\": 0,\n)"
      R"(  \"projects\": [],\n  \"unassigned_dictations\": 0\n}","type":"text"}],)"
      R"("isError":false}})");
  // Failure: the message as an error result, not a JSON-RPC error.
  EXPECT_EQ(answer(R"({"id":2,"method":"tools/call","params":{"name":"get_transcripts",)"
                   R"("arguments":{"project":"nope"}}})"),
            R"({"id":2,"jsonrpc":"2.0","result":{"content":[{"text":"`project` must be a project )"
            R"(id from list_projects, or \"unassigned\".","type":"text"}],"isError":true}})");
  // Arguments that are not an object count as none.
  EXPECT_NE(answer(R"({"id":3,"method":"tools/call","params":{"name":"get_transcripts",)"
                   R"("arguments":[{"project":"nope"}]}})")
                .find(R"("isError":false)"),
            std::string::npos);
}

TEST_F(RpcTest, SummaryToolFailuresCarryTheirCauseChainInEnglish) {
  // Every call below is this prefix followed by an arguments object and the closing braces of
  // params and the message.
  const std::string call_summary =
      R"({"id":1,"method":"tools/call","params":{"name":"get_summary","arguments":)";
  // The argument rules come first, whatever the writer would do.
  EXPECT_NE(answer(call_summary + R"({"day":"2025-01-01"}}})")
                .find("`project` is required: a project id from list_projects, or "
                      "\\\"unassigned\\\".\",\"type\":\"text\"}],\"isError\":true"),
            std::string::npos);
  // The default hook held in summary reports that summaries cannot be written, and the text
  // surfaces as an error result.
  EXPECT_NE(answer(call_summary + R"({"project":"unassigned","day":"2025-01-01"}}})")
                .find("Day summaries cannot be written here."),
            std::string::npos);

  // The replaced hook fails with a message chained to a cause for one day, and with a localized
  // error for any other day.
  summary = [](const SummaryArguments& parsed) -> Result<nlohmann::json> {
    if (parsed.day == "2025-01-02") {
      return fail(Error::message("the summary was not stored")
                      .with_source(Error::message("disk I/O error")));
    }
    return fail(localized_arg_str(Error::localized("err.summary.nothing"), "day", parsed.day));
  };
  // Switching to Greek shows that tool failures still come out in English. The earlier language is
  // restored afterwards.
  const Language before = current_language();
  set_current_language(Language::Greek);
  // The cause chain is joined as "message: cause".
  EXPECT_NE(answer(call_summary + R"({"project":"unassigned","day":"2025-01-02"}}})")
                .find(R"("text":"the summary was not stored: disk I/O error","type":"text"}],)"
                      R"("isError":true)"),
            std::string::npos);
  EXPECT_NE(answer(call_summary + R"({"project":"unassigned","day":"2025-01-01"}}})")
                .find(R"("text":"Nothing was dictated on 2025-01-01 in this project.")"),
            std::string::npos);
  set_current_language(before);

  // A successful summary is printed as indented JSON inside the text content, with the Greek text
  // kept as UTF-8.
  summary = [](const SummaryArguments& parsed) -> Result<nlohmann::json> {
    return nlohmann::json{{"day", parsed.day}, {"project", nullptr}, {"summary", "Σύνοψη"}};
  };
  EXPECT_EQ(
      answer(call_summary + R"({"project":"unassigned","day":"2025-01-01"}}})"),
      R"({"id":1,"jsonrpc":"2.0","result":{"content":[{"text":"{\n  \"day\": \"2025-01-01\",\n)"
      R"(  \"project\": null,\n  \"summary\": \"Σύνοψη\"\n}","type":"text"}],"isError":false}})");
}

TEST_F(RpcTest, GreekTextStaysUtf8) {
  // The dictation holds quotes, a newline, a tab and a control byte, so each escaping rule shows
  // up in the output.
  add("Καλημέρα \"κόσμε\"\nνέα γραμμή\ttab\x01", athens_ms("2025-01-01", 9));
  const std::string text = answer(
      R"({"id":1,"method":"tools/call","params":{"name":"get_transcripts","arguments":{}}})");
  // Escaped once inside the tool text and once more inside the response.
  EXPECT_NE(text.find(R"(\"text\": \"Καλημέρα \\\"κόσμε\\\"\\nνέα γραμμή\\ttab\\u0001\")"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("\\u03"), std::string::npos);
  EXPECT_EQ(text.find('\n'), std::string::npos);
}

// Opens a fresh database file in a temporary directory and wraps it in a handler whose second
// argument is null.
TEST(StoreMcpHandler, AnswersThroughTheStore) {
  test::TempDir dir;
  auto opened = open_store((dir / "voice.db").string());
  ASSERT_TRUE(opened);
  auto store = std::make_shared<const Store>(std::move(*opened));
  // The handler gives the same answer for a ping with an id, and no answer for one without, as
  // handle_mcp_request does.
  const StoreMcpHandler handler(store, nullptr);
  EXPECT_EQ(handler.handle(R"({"id":1,"method":"ping"})"),
            R"({"id":1,"jsonrpc":"2.0","result":{}})");
  EXPECT_EQ(handler.handle(R"({"method":"ping"})"), std::nullopt);
}

}  // namespace
}  // namespace mirvel
