/*
 * Parses one JSON-RPC 2.0 message and answers the MCP methods initialize, ping, tools/list and
 * tools/call, writing each answer as compact JSON with sorted keys. handle_mcp_request first
 * classifies the message as a parse error, an invalid request, a client's response, a notification
 * or a request, then dispatches by method name. tools/call picks one of the history tools and
 * wraps its Result through tool_result, so a tool's failure becomes an isError result rather than
 * a JSON-RPC error. The request id is converted by sorted and echoed back unchanged in shape.
 * StoreMcpHandler builds a McpContext from its store and summary callback for every message.
 */
#include "core/mcp/rpc.h"

#include <algorithm>

#include "core/i18n.h"
#include "core/mcp/error_text.h"
#include "core/version.h"

namespace mirvel {

namespace {

// Text that is not UTF-8 (from the store, say) is written with U+FFFD, never refused.
std::string compact(const SortedJson& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string indented(const SortedJson& value) {
  // Two-space indentation for the text a tool returns to the client, with the same replacement
  // rule.
  return value.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

// A parsed value as a JSON tree whose objects sort their keys; of repeated keys the last
// wins, as the readers see them.
SortedJson sorted(const json::Value& value) {
  switch (value.kind) {
    case json::Value::Kind::Null:
      return nullptr;
    case json::Value::Kind::Boolean:
      return value.boolean;
    case json::Value::Kind::Integer:
      // Integer and Unsigned stay apart so a value above the signed 64-bit range keeps its exact
      // value.
      return value.integer;
    case json::Value::Kind::Unsigned:
      return value.unsigned_;
    case json::Value::Kind::Float:
      return value.number;
    case json::Value::Kind::String:
      return value.text;
    case json::Value::Kind::Array: {
      SortedJson out = SortedJson::array();
      for (const json::Value& item : value.items) out.push_back(sorted(item));
      return out;
    }
    case json::Value::Kind::Object: {
      SortedJson out = SortedJson::object();
      // Assigning through operator[] is what lets a later duplicate key replace the earlier one.
      for (const json::Value::Member& m : value.members) out[m.key] = sorted(m.value);
      return out;
    }
  }
  // Reached only for a kind outside the listed enumerators.
  return nullptr;
}

std::string success(const SortedJson& id, SortedJson result) {
  SortedJson response = SortedJson::object();
  // The id is echoed in its own type: 7 comes back as 7, "7" as "7".
  response["id"] = id;
  response["jsonrpc"] = "2.0";
  response["result"] = std::move(result);
  return compact(response);
}

constexpr std::string_view kProjectLong =
    "A project id from list_projects, or \"unassigned\" for dictations filed under no "
    "project. Leave out for every project.";
constexpr std::string_view kProjectShort =
    "A project id from list_projects, or \"unassigned\" for dictations filed under no project.";

SortedJson project_property_schema(std::string_view description) {
  // Both types are allowed because parse_project_arg reads 3, "3" and "unassigned" alike.
  return SortedJson{{"type", SortedJson::array({"integer", "string"})},
                    {"description", description}};
}

SortedJson date_property_schema(std::string_view label) {
  return SortedJson{
      {"type", "string"},
      {"description", std::string(label) + ", as YYYY-MM-DD (the user's local date)."}};
}

SortedJson tool(std::string_view name, std::string_view description, SortedJson properties,
                std::optional<SortedJson> required = std::nullopt) {
  SortedJson schema = SortedJson::object();
  schema["type"] = "object";
  schema["properties"] = std::move(properties);
  // This tells clients not to send other keys; the tools themselves only look up the names they
  // know.
  schema["additionalProperties"] = false;
  if (required) schema["required"] = std::move(*required);
  SortedJson definition = SortedJson::object();
  definition["name"] = name;
  definition["description"] = description;
  definition["inputSchema"] = std::move(schema);
  return definition;
}

// A tool's outcome as the result of tools/call: one text item and whether it failed.
SortedJson tool_result(const Result<SortedJson>& outcome) {
  // Success text is the result indented; failure text is the error chain, always in English.
  std::string text =
      outcome ? indented(*outcome) : error_chain_text(outcome.error(), Language::English);
  SortedJson item = SortedJson::object();
  item["type"] = "text";
  item["text"] = std::move(text);
  SortedJson result = SortedJson::object();
  result["content"] = SortedJson::array({std::move(item)});
  // True exactly when the tool failed, so clients can tell an error text from data.
  result["isError"] = !outcome.has_value();
  return result;
}

Result<SortedJson> run_get_summary(const json::Value& arguments, const McpContext& context) {
  ASSIGN_OR_RETURN(SummaryArguments parsed, parse_summary_args(arguments, context.store));
  if (!context.summary) return fail_message("Day summaries cannot be written here.");
  // The callback's Result is passed back as is; tool_result turns it into text.
  return context.summary(parsed);
}

}  // namespace

// Also called with a null id, for parse errors and invalid messages whose id cannot be read.
std::string jsonrpc_error(const SortedJson& id, int code, std::string_view message) {
  SortedJson error = SortedJson::object();
  error["code"] = code;
  error["message"] = message;
  SortedJson response = SortedJson::object();
  response["error"] = std::move(error);
  response["id"] = id;
  response["jsonrpc"] = "2.0";
  return compact(response);
}

SortedJson mcp_initialize_result(const json::Value& params) {
  // The first listed version is the answer when the client asks for none, for a non-string or for
  // one not in the list.
  std::string_view version = kMcpProtocolVersions.front();
  if (params.is_object()) {
    const json::Value* asked = params.find("protocolVersion");
    if (asked != nullptr && asked->kind == json::Value::Kind::String) {
      const auto known =
          std::find(kMcpProtocolVersions.begin(), kMcpProtocolVersions.end(), asked->text);
      if (known != kMcpProtocolVersions.end()) version = *known;
    }
  }
  SortedJson result = SortedJson::object();
  result["protocolVersion"] = version;
  // An empty "tools" object announces tools with no further options.
  result["capabilities"] = SortedJson{{"tools", SortedJson::object()}};
  result["serverInfo"] = SortedJson{{"name", kMcpServerName}, {"version", program_version()}};
  result["instructions"] = kMcpInstructions;
  return result;
}

SortedJson mcp_tools_list() {
  // The order of the pushes below is the order clients receive.
  SortedJson tools = SortedJson::array();
  tools.push_back(tool("list_projects",
                       "Lists the projects the user files dictations under, with how many "
                       "dictations each has and when it was last used, plus the number of "
                       "unassigned dictations. Call this first to get the project ids the other "
                       "tools take.",
                       SortedJson::object()));
  tools.push_back(tool("list_days",
                       "Lists the days that have dictations, each with the number of dictations, "
                       "words and seconds spoken. Use it to find which days to read or "
                       "summarise. Defaults to the last 30 days.",
                       SortedJson{{"project", project_property_schema(kProjectLong)},
                                  {"from", date_property_schema("First day")},
                                  {"to", date_property_schema("Last day")}}));
  tools.push_back(tool(
      "get_transcripts",
      "Returns the raw dictated text. With `day`: every dictation of that day, oldest first. "
      "Without `day`: the newest dictations first, one page at a time; pass the returned "
      "`next_cursor` to get the page after it. `query` keeps only dictations that contain "
      "every word (case and accents are ignored).",
      SortedJson{
          {"project", project_property_schema(kProjectLong)},
          {"day", date_property_schema("A single day")},
          {"query",
           {{"type", "string"}, {"description", "Words that must all appear in the dictation."}}},
          {"cursor", {{"type", "string"}, {"description", "`next_cursor` of the previous page."}}},
          {"limit",
           {{"type", "integer"},
            {"minimum", 1},
            {"maximum", 200},
            {"description", "Dictations per page when no day is given (default 50)."}}}}));
  tools.push_back(tool("get_summary",
                       "Returns the summary of one project's day, written by following the "
                       "summary prompt the user wrote for that project. A summary that does not "
                       "exist yet, or whose day or prompt changed since it was written, is "
                       "written first (this can take some seconds). Use get_transcripts as well "
                       "when the exact words matter.",
                       SortedJson{{"project", project_property_schema(kProjectShort)},
                                  {"day", date_property_schema("The day to summarise")}},
                       SortedJson::array({"project", "day"})));
  return tools;
}

std::optional<std::string> handle_mcp_request(std::string_view body, const McpContext& context) {
  // One less than kMcpMaxDepth is passed so that, by that constant's rule, nesting 128 deep fails
  // here; it also bounds how deep sorted recurses below.
  auto parsed = json::parse(body, kMcpMaxDepth - 1);
  // Unparsable text has no readable id, so the error carries null.
  if (!parsed) return jsonrpc_error(nullptr, -32700, "Parse error");
  const json::Value& message = *parsed;
  // A batch array or a bare scalar is refused as a whole.
  if (!message.is_object()) return jsonrpc_error(nullptr, -32600, "Invalid Request");

  SortedJson id = nullptr;
  bool has_id = false;
  // An explicit null id counts as absent, so {"id":null,"method":"ping"} is handled as a
  // notification.
  if (const json::Value* v = message.find("id"); v != nullptr && !v->is_null()) {
    id = sorted(*v);
    has_id = true;
  }
  const json::Value* method = message.find("method");
  if (method == nullptr || method->kind != json::Value::Kind::String) {
    // No string method but a result or error member: an answer to a request of the server's own,
    // which needs no reply.
    if (message.find("result") != nullptr || message.find("error") != nullptr) {
      return std::nullopt;  // a client's response to us
    }
    // Any id read above is echoed so the client can match the error to its request.
    return jsonrpc_error(id, -32600, "Invalid Request");
  }
  if (!has_id) return std::nullopt;  // a notification: neither answered nor carried out

  // One shared empty object, built on first use, is used whenever params or arguments are missing,
  // so no handler needs a null check.
  static const json::Value kEmptyObject = [] {
    json::Value v;
    v.kind = json::Value::Kind::Object;
    return v;
  }();
  const json::Value* params_member = message.find("params");
  // A params that is present but not an object is passed on; initialize and the tools/call branch
  // below each test is_object themselves.
  const json::Value& params = params_member != nullptr ? *params_member : kEmptyObject;

  const std::string& name = method->text;
  if (name == "initialize") return success(id, mcp_initialize_result(params));
  if (name == "ping") return success(id, SortedJson::object());
  if (name == "tools/list") return success(id, SortedJson{{"tools", mcp_tools_list()}});
  // Any other method gets -32601, with the method name in the message.
  if (name != "tools/call") return jsonrpc_error(id, -32601, "Method not found: " + name);

  std::string tool_name;
  const json::Value* arguments = &kEmptyObject;
  // A missing or non-string name leaves tool_name empty and falls to the unknown-tool error;
  // non-object arguments stay the empty object.
  if (params.is_object()) {
    if (const json::Value* n = params.find("name");
        n != nullptr && n->kind == json::Value::Kind::String) {
      tool_name = n->text;
    }
    if (const json::Value* a = params.find("arguments"); a != nullptr && a->is_object()) {
      arguments = a;
    }
  }
  if (tool_name == "list_projects")
    return success(id, tool_result(mcp_list_projects(context.store)));
  if (tool_name == "list_days")
    return success(id, tool_result(list_days(context.store, *arguments)));
  if (tool_name == "get_transcripts") {
    return success(id, tool_result(get_transcripts(context.store, *arguments)));
  }
  if (tool_name == "get_summary")
    return success(id, tool_result(run_get_summary(*arguments, context)));
  // -32602 for an unknown or empty tool name only; a known tool's failures come back through
  // tool_result as isError results.
  return jsonrpc_error(id, -32602, "Unknown tool: " + tool_name);
}

std::optional<std::string> StoreMcpHandler::handle(std::string_view body) const {
  // A new McpContext per call; its store reference stays valid because store_ holds the shared
  // pointer for the handler's life.
  return handle_mcp_request(body, McpContext{*store_, summary_});
}

}  // namespace mirvel
