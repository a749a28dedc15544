// Records that cross subsystems: chat messages and their parts, tools and
// tool calls, routing and cloud settings, SDK status enums.
//
// Conventions: "absent" is std::optional (nullopt); where absent and JSON
// null differ the field is std::optional<Json>. Records convert to and from
// JSON with to_json/from_json; from_json throws TypeError for a member of the
// wrong kind (the message names the member) and keeps members it does not
// know out of the record. A member that is JSON null counts as absent (the
// field keeps its default), except a part's "image_url", where null is kept.
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/json.h"

namespace tavllm {

// The image reference of an image part: {"url": ...}.
struct ImageUrl {
  std::optional<std::string> url{};
  bool operator==(const ImageUrl&) const = default;
};

// One part of a multimodal message.
struct MessagePart {
  std::string type{};                 // "text" or "image_url"
  std::optional<std::string> text{};  // for "text"
  // For "image_url": nullopt = field absent; an ImageUrl record, or any other
  // JSON value (a map, a text, null) as the client sent it.
  std::optional<std::variant<ImageUrl, Json>> image_url{};
  bool operator==(const MessagePart&) const = default;
};

// An element of a content list: a MessagePart record, or a plain map that is
// not one (some operations treat the two differently).
using ContentItem = std::variant<MessagePart, Json>;

// Message content: absent, a text, or a list of parts.
using Content = std::variant<std::monostate, std::string, std::vector<ContentItem>>;

struct ChatMessage {
  std::string role{};  // as sent; "" when absent
  Content content{};
  std::optional<std::string> name{};
  std::optional<std::string> tool_call_id{};
  // A JSON array of tool-call records as sent (key order kept); nullopt when absent.
  std::optional<Json> tool_calls{};
  std::optional<std::string> reasoning_content{};
  bool operator==(const ChatMessage&) const = default;
};

// Tool-call record: {"id", "type": "function", "function": {"name", "arguments"}}.
struct ToolCallFunction {
  std::string name{};
  std::string arguments{};  // JSON text
  bool operator==(const ToolCallFunction&) const = default;
};
struct ToolCall {
  std::string id{};
  std::string type = "function";
  ToolCallFunction function{};
  bool operator==(const ToolCall&) const = default;
};

// A function tool of a request, and the tool definition it converts to.
struct FunctionDefinition {
  std::string name{};
  std::optional<std::string> description{};
  std::optional<Json> parameters{};  // JSON Schema object
  bool operator==(const FunctionDefinition&) const = default;
};
struct ChatCompletionTool {
  std::string type = "function";
  FunctionDefinition function{};
  bool operator==(const ChatCompletionTool&) const = default;
};

// Skill routing prepared for one request.
struct RoutingConfig {
  std::string original_prompt{};
  std::string fixed_prompt{};  // system text without the skills section
  std::string routing_prompt{};
  std::string path_template{};  // contains "{skill_name}"
  bool operator==(const RoutingConfig&) const = default;
};

// An OpenAI-compatible cloud endpoint. The API key is a secret: it is never
// logged, and to_json leaves it out.
struct CloudApiConfig {
  std::string model{};
  std::string base_url{};
  std::string api_key{};
  bool thinking = false;
  // Reads a YAML file with the keys model, base_url, api_key, thinking
  // (either at the top level or under a "cloud_api" map). model and base_url
  // are required; api_key defaults to "" and thinking to false. Throws
  // NotFoundError for a missing file (or a path that is not a regular file),
  // IoError when it cannot be read, ValueError for a malformed one. Messages
  // name the file and the key, never a value.
  static CloudApiConfig from_yaml(const std::string& path);
};

// One generated token handed to the binding's token callback.
struct Result {
  std::string text{};  // the token's raw bytes, possibly an incomplete UTF-8 sequence
  int token_id = 0;
};

enum class RunStatus : int { NORMAL = 0, FINISH = 1, ERROR = 2 };
enum class RetStatus : int { SUCCESS = 0, FAILED = 1 };
enum class RunMode : int { GENERATE = 0 };
enum class SamplingMode : int { ARG_MAX = 0, TOP_P = 1, TOP_K = 2 };

// "NORMAL", "FINISH", "ERROR" / "SUCCESS", "FAILED" / "ARG_MAX", ...
const char* to_string(RunStatus status);
const char* to_string(RetStatus status);
const char* to_string(SamplingMode mode);

// JSON conversions. Field order in JSON follows the declaration order; absent
// optionals are left out.
void to_json(Json& j, const ImageUrl& v);
void from_json(const Json& j, ImageUrl& v);
void to_json(Json& j, const MessagePart& v);
void from_json(const Json& j, MessagePart& v);
// "role" is always written; absent content (monostate) is left out like the
// other absent members.
void to_json(Json& j, const ChatMessage& v);
// Content list elements become MessagePart records when they are objects with
// a text "type" of "text" or "image_url"; other elements stay plain maps.
void from_json(const Json& j, ChatMessage& v);
void to_json(Json& j, const ToolCallFunction& v);
void from_json(const Json& j, ToolCallFunction& v);
void to_json(Json& j, const ToolCall& v);
void from_json(const Json& j, ToolCall& v);
void to_json(Json& j, const FunctionDefinition& v);
void from_json(const Json& j, FunctionDefinition& v);
void to_json(Json& j, const ChatCompletionTool& v);
void from_json(const Json& j, ChatCompletionTool& v);
void to_json(Json& j, const RoutingConfig& v);
void from_json(const Json& j, RoutingConfig& v);

}  // namespace tavllm
