#include "server/chat_request.h"

#include <cmath>
#include <functional>
#include <string>

#include "core/errors.h"
#include "core/json.h"
#include "promptcraft/stops.h"
#include "server/api_error.h"

namespace tavllm::app {
namespace {

[[noreturn]] void refuse(const std::string& param, const std::string& message) {
  throw ApiError(400, message, "invalid_request_error", param);
}

[[noreturn]] void wrong_type(const std::string& param, const char* expected, const Json& value) {
  refuse(param, "Invalid type for '" + param + "': expected " + expected + ", but got " + kind_name(value) + ".");
}

std::optional<double> read_number(const Json& body, const char* name, double low, double high) {
  auto it = body.find(name);
  if (it == body.end() || it->is_null()) return std::nullopt;
  if (!is_json_number(*it)) wrong_type(name, "a number", *it);
  const double value = json_number_as_double(*it);
  if (!std::isfinite(value) || value < low || value > high) {
    refuse(name, "Invalid value for '" + std::string(name) + "': must be between " + format_float(low) + " and " +
                     format_float(high) + ".");
  }
  return value;
}

std::optional<int64_t> read_token_limit(const Json& body, const char* name) {
  auto it = body.find(name);
  if (it == body.end() || it->is_null()) return std::nullopt;
  if (!is_json_integer(*it)) wrong_type(name, "an integer", *it);
  const bool negative_big = is_big_integer(*it) && big_integer_digits(*it).front() == '-';
  if (negative_big) refuse(name, "Invalid value for '" + std::string(name) + "': must be at least 1.");
  if (is_big_integer(*it) || (it->is_number_unsigned() && it->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX))) {
    refuse(name, "Invalid value for '" + std::string(name) + "': too large.");
  }
  const int64_t value = it->get<int64_t>();
  if (value < 1) refuse(name, "Invalid value for '" + std::string(name) + "': must be at least 1.");
  return value;
}

std::vector<ChatMessage> read_messages(const Json& body) {
  auto it = body.find("messages");
  if (it == body.end() || it->is_null()) refuse("messages", "Missing required parameter: 'messages'.");
  if (!it->is_array()) wrong_type("messages", "an array", *it);
  if (it->empty()) refuse("messages", "Invalid 'messages': empty array. Expected at least one message.");
  std::vector<ChatMessage> messages;
  messages.reserve(it->size());
  for (size_t i = 0; i < it->size(); ++i) {
    const Json& item = (*it)[i];
    const std::string param = "messages[" + std::to_string(i) + "]";
    if (!item.is_object()) wrong_type(param, "an object", item);
    auto role = item.find("role");
    if (role == item.end() || role->is_null()) refuse(param + ".role", "Missing required parameter: '" + param + ".role'.");
    if (!role->is_string() || role->get_ref<const std::string&>().empty()) {
      refuse(param + ".role", "Invalid value for '" + param + ".role': expected a non-empty string.");
    }
    auto content = item.find("content");
    if (content != item.end() && !content->is_null() && !content->is_string() && !content->is_array()) {
      wrong_type(param + ".content", "a string or an array of content parts", *content);
    }
    auto tool_calls = item.find("tool_calls");
    if (tool_calls != item.end() && !tool_calls->is_null() && !tool_calls->is_array()) {
      wrong_type(param + ".tool_calls", "an array", *tool_calls);
    }
    try {
      messages.push_back(item.get<ChatMessage>());
    } catch (const Error& e) {
      refuse(param, "Invalid '" + param + "': " + e.what());
    }
  }
  return messages;
}

std::optional<std::vector<ChatCompletionTool>> read_tools(const Json& body) {
  auto it = body.find("tools");
  if (it == body.end() || it->is_null()) return std::nullopt;
  if (!it->is_array()) wrong_type("tools", "an array", *it);
  std::vector<ChatCompletionTool> tools;
  for (size_t i = 0; i < it->size(); ++i) {
    const Json& item = (*it)[i];
    const std::string param = "tools[" + std::to_string(i) + "]";
    if (!item.is_object()) wrong_type(param, "an object", item);
    auto type = item.find("type");
    if (type != item.end() && !(type->is_string() && *type == "function")) {
      refuse(param + ".type", "Invalid value for '" + param + ".type': only 'function' tools are supported.");
    }
    auto function = item.find("function");
    if (function == item.end() || !function->is_object()) {
      refuse(param + ".function", "Missing required parameter: '" + param + ".function'.");
    }
    auto name = function->find("name");
    if (name == function->end() || !name->is_string() || name->get_ref<const std::string&>().empty()) {
      refuse(param + ".function.name", "Invalid '" + param + ".function.name': expected a non-empty string.");
    }
    auto parameters = function->find("parameters");
    if (parameters != function->end() && !parameters->is_null() && !parameters->is_object()) {
      wrong_type(param + ".function.parameters", "an object", *parameters);
    }
    try {
      tools.push_back(item.get<ChatCompletionTool>());
    } catch (const Error& e) {
      refuse(param, "Invalid '" + param + "': " + e.what());
    }
  }
  return tools;
}

// The choice reaches the model's prompt as written, so only the forms of the
// API pass: "none", "auto", "required", or one of the request's tools named
// as {"type": "function", "function": {"name": ...}}.
std::optional<Json> read_tool_choice(const Json& body, const std::optional<std::vector<ChatCompletionTool>>& tools) {
  auto it = body.find("tool_choice");
  if (it == body.end() || it->is_null()) return std::nullopt;
  if (it->is_string()) {
    const std::string& choice = it->get_ref<const std::string&>();
    if (choice != "none" && choice != "auto" && choice != "required") {
      refuse("tool_choice", "Invalid value for 'tool_choice': expected 'none', 'auto', 'required' or an object naming "
                            "a function, but got '" + choice + "'.");
    }
    return *it;
  }
  if (!it->is_object()) wrong_type("tool_choice", "a string or an object", *it);
  const Json* name = nullptr;
  if (auto type = it->find("type"); type != it->end() && *type == "function") {
    if (auto function = it->find("function"); function != it->end() && function->is_object()) {
      if (auto n = function->find("name"); n != function->end() && n->is_string()) name = &*n;
    }
  }
  if (name == nullptr) {
    refuse("tool_choice", "Invalid value for 'tool_choice': expected {\"type\": \"function\", \"function\": "
                          "{\"name\": ...}}.");
  }
  bool known = false;
  for (const ChatCompletionTool& tool : tools.value_or(std::vector<ChatCompletionTool>{})) {
    known = known || tool.function.name == name->get_ref<const std::string&>();
  }
  if (!known) {
    refuse("tool_choice", "Invalid value for 'tool_choice': no function named '" + name->get<std::string>() +
                              "' in 'tools'.");
  }
  return *it;
}

std::optional<engine::StopSpec> read_stop(const Json& body) {
  auto it = body.find("stop");
  if (it == body.end() || it->is_null()) return std::nullopt;
  if (it->is_string()) return engine::StopSpec(it->get<std::string>());
  if (!it->is_array()) wrong_type("stop", "a string or an array of strings", *it);
  std::vector<std::string> stops;
  for (const Json& s : *it) {
    if (!s.is_string()) wrong_type("stop", "a string or an array of strings", *it);
    stops.push_back(s.get<std::string>());
  }
  engine::StopSpec spec(std::move(stops));
  try {
    promptcraft::check_stop_count(spec);
  } catch (const ValueError& e) {
    refuse("stop", e.what());
  }
  return spec;
}

// Parameters of the API that this server does not act on: accepted only with
// the value that asks for nothing (null always does).
bool neutral_value(const std::string& name, const Json& value) {
  if (value.is_null()) return true;
  if (name == "n") return value.is_number_integer() && value.get<int64_t>() == 1;
  if (name == "logprobs") return value.is_boolean() && !value.get<bool>();
  if (name == "presence_penalty" || name == "frequency_penalty") return value.is_number() && value.get<double>() == 0.0;
  if (name == "logit_bias" || name == "metadata") return value.is_object() && value.empty();
  if (name == "response_format") return value.is_object() && value.size() == 1 && value.value("type", Json()) == "text";
  if (name == "parallel_tool_calls") return value.is_boolean() && value.get<bool>();
  if (name == "store") return value.is_boolean() && !value.get<bool>();
  if (name == "user") return value.is_string();  // an end-user id for the client's own records
  return false;
}

bool is_known(const std::string& name) {
  static const char* const kKnown[] = {
      "model", "messages", "tools", "tool_choice", "temperature", "top_p", "max_tokens", "max_completion_tokens",
      "stop", "stream", "stream_options"};
  for (const char* k : kKnown) {
    if (name == k) return true;
  }
  return false;
}

bool is_neutral_only(const std::string& name) {
  static const char* const kNeutral[] = {"n", "logprobs", "top_logprobs", "presence_penalty", "frequency_penalty",
                                         "logit_bias", "response_format", "parallel_tool_calls", "store",
                                         "metadata", "user", "seed", "service_tier"};
  for (const char* k : kNeutral) {
    if (name == k) return true;
  }
  return false;
}

}  // namespace

ChatRequest parse_chat_request(std::string_view body_text, std::optional<std::string> user_agent) {
  Json body;
  try {
    body = parse_json(body_text);
  } catch (const Error& e) {
    refuse("", std::string("The request body is not valid JSON: ") + e.what());
  }
  if (!body.is_object()) refuse("", "The request body must be a JSON object.");

  for (const auto& [name, value] : body.items()) {
    if (is_known(name)) continue;
    if (is_neutral_only(name)) {
      if (!neutral_value(name, value)) {
        refuse(name, "Unsupported value for '" + name + "': this server does not support it.");
      }
      continue;
    }
    refuse(name, "Unrecognized request argument supplied: " + name);
  }

  ChatRequest request;
  if (auto it = body.find("model"); it != body.end() && !it->is_null()) {
    if (!it->is_string()) wrong_type("model", "a string", *it);
    request.model = it->get<std::string>();
  }
  request.messages = read_messages(body);
  request.options.tools = read_tools(body);
  request.options.tool_choice = read_tool_choice(body, request.options.tools);
  request.options.temperature = read_number(body, "temperature", 0.0, 2.0);
  request.options.top_p = read_number(body, "top_p", 0.0, 1.0);
  const auto max_tokens = read_token_limit(body, "max_tokens");
  const auto max_completion_tokens = read_token_limit(body, "max_completion_tokens");
  if (max_tokens && max_completion_tokens && *max_tokens != *max_completion_tokens) {
    refuse("max_tokens", "'max_tokens' and 'max_completion_tokens' disagree; send one of them.");
  }
  request.options.max_tokens = max_completion_tokens ? max_completion_tokens : max_tokens;
  request.options.stop = read_stop(body);
  request.options.user_agent = std::move(user_agent);

  if (auto it = body.find("stream"); it != body.end() && !it->is_null()) {
    if (!it->is_boolean()) wrong_type("stream", "a boolean", *it);
    request.stream = it->get<bool>();
  }
  if (auto it = body.find("stream_options"); it != body.end() && !it->is_null()) {
    if (!request.stream) refuse("stream_options", "'stream_options' is only allowed when 'stream' is true.");
    if (!it->is_object()) wrong_type("stream_options", "an object", *it);
    for (const auto& [name, value] : it->items()) {
      if (name != "include_usage") refuse("stream_options." + name, "Unrecognized stream option: " + name);
      if (!value.is_boolean()) wrong_type("stream_options.include_usage", "a boolean", value);
      request.include_usage = value.get<bool>();
    }
  }
  return request;
}

}  // namespace tavllm::app
