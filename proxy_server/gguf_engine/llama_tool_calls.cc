/*
 * Reads tool calls out of generated text with a depth-limited copy of the chat template's own
 * parser, then checks each call against the request's tools. requested_names gathers the tool
 * names the request offers. native_tool_calls parses the text, accepts the calls only if every one
 * names an offered tool and has JSON-object arguments, and turns them into records with fresh ids.
 */
#include "gguf_engine/llama_tool_calls.h"

#include <exception>
#include <set>

#include "core/encoding.h"
#include "core/log.h"
#include "gguf_engine/llama_parser_depth.h"
#include "gguf_engine/log_names.h"

namespace tavllm::gguf {

namespace {

// Tools that are not an array, or entries without a string function name, add nothing; an empty
// set makes every call fail the check below.
std::set<std::string> requested_names(const Json& tools) {
  std::set<std::string> names;
  if (!tools.is_array()) return names;
  for (const Json& tool : tools) {
    if (!tool.is_object() || !tool.contains("function") || !tool["function"].is_object()) continue;
    const Json& function = tool["function"];
    if (function.contains("name") && function["name"].is_string()) names.insert(function["name"].get<std::string>());
  }
  return names;
}

}  // namespace

std::optional<NativeToolCalls> native_tool_calls(const std::string& text, const common_chat_params& params,
                                                 const Json& tools) {
  if (params.parser.empty()) return std::nullopt;
  common_chat_msg message;
  try {
    common_chat_parser_params parser_params(params);
    parser_params.reasoning_format = COMMON_REASONING_FORMAT_NONE;
    parser_params.parse_tool_calls = true;
    common_peg_arena parser;
    parser.load(params.parser);
    // Not a scan of the text for its depth: where strings may hold brackets
    // and quotes (JSON, Python and gemma-4 strings, XML argument values) only
    // the parser knows which brackets nest, so the parser itself stops.
    parser_params.parser = depth_limited_parser(parser, kNativeToolCallMaxNesting);
    message = common_chat_parse(text, /*is_partial=*/false, parser_params);
  } catch (const std::exception& e) {
    log::get(kLoggerName).debug("llama.cpp tool-call parser gave up: {}", e.what());
    return std::nullopt;
  }
  if (message.tool_calls.empty()) return std::nullopt;

  const std::set<std::string> names = requested_names(tools);
  NativeToolCalls out;
  for (const common_chat_tool_call& call : message.tool_calls) {
    const std::optional<Json> arguments = try_parse_json(call.arguments);
    // One bad call rejects the whole answer: no partial list is returned.
    if (names.count(call.name) == 0 || !arguments || !arguments->is_object()) return std::nullopt;
    Json record = Json::object();
    // Each call gets a fresh id, whatever the model wrote.
    record["id"] = "call_" + encoding::uuid4_hex();
    record["type"] = "function";
    // The arguments keep the parser's own text rather than the re-serialized JSON.
    record["function"] = {{"name", call.name}, {"arguments", call.arguments}};
    out.tool_calls.push_back(std::move(record));
  }
  out.content = message.content;
  return out;
}

}  // namespace tavllm::gguf
