/*
 * Converts typed request values to chat-completions wire JSON and back. build_chat_body serialises
 * messages and tools, drops null members so that unset fields are left out instead of sent as
 * null, and adds only the arguments that are set. read_chat_reply checks the reply's shape step by
 * step. It throws TypeError for a wrong shape and IndexError for absent choices, and it takes
 * text, tool calls and the finish reason from the first choice, plus usage and timings from the
 * top level.
 */
#include "runners/cloud_request.h"

#include "core/errors.h"

namespace tavllm::runners {
namespace {

// erase returns the following iterator, so the loop advances only when nothing was erased; only
// top-level members are examined.
void drop_null_members(Json& object) {
  for (auto it = object.begin(); it != object.end();) {
    it = it->is_null() ? object.erase(it) : std::next(it);
  }
}

Json message_json(const ChatMessage& message) {
  Json out = message;
  drop_null_members(out);
  // This relies on the serialised content array keeping the order of items, so content[i] belongs
  // to items[i].
  if (const auto* items = std::get_if<std::vector<ContentItem>>(&message.content)) {
    Json& content = out["content"];
    for (size_t i = 0; i < items->size(); ++i) {
      // Typed parts lose their null members; plain maps stay as sent.
      if (std::holds_alternative<MessagePart>((*items)[i])) drop_null_members(content[i]);
    }
  }
  return out;
}

Json tool_json(const CloudTool& tool) {
  // Typed tools lose their null members at the top level and inside "function"; deeper values such
  // as parameters stay as they are.
  if (const auto* typed = std::get_if<ChatCompletionTool>(&tool)) {
    Json out = *typed;
    drop_null_members(out);
    if (auto fn = out.find("function"); fn != out.end() && fn->is_object()) drop_null_members(*fn);
    return out;
  }
  // Wire-form tools are sent exactly as given, nulls included.
  return std::get<Json>(tool);
}

[[noreturn]] void shape_error(const std::string& what) {
  throw TypeError("Unexpected chat completion response: " + what);
}

const Json* member(const Json& object, const char* key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

Json member_or(const Json& object, const char* key, Json fallback) {
  const Json* value = member(object, key);
  return value == nullptr ? std::move(fallback) : *value;
}

bool missing_or_empty(const Json* value) {
  // A missing member, a null and "" all count as absent; 0 and false do not.
  return value == nullptr || value->is_null() || (value->is_string() && value->get_ref<const std::string&>().empty());
}

Json tool_call_record(const Json& call) {
  if (!call.is_object()) shape_error(std::string("a tool call is a ") + kind_name(call));
  const Json* type = member(call, "type");
  const Json* function = member(call, "function");
  if (function == nullptr || !function->is_object()) shape_error("a tool call has no function object");
  Json record = Json::object();
  record["id"] = member_or(call, "id", nullptr);
  // A tool call whose type is missing, null or "" is recorded as "function"; an id that is missing
  // becomes null.
  record["type"] = missing_or_empty(type) ? Json("function") : *type;
  record["function"] = {{"name", member_or(*function, "name", nullptr)},
                        {"arguments", member_or(*function, "arguments", nullptr)}};
  return record;
}

}  // namespace

Json build_chat_body(const std::string& model, const std::vector<ChatMessage>& messages,
                     const CloudRequestArgs& args, bool thinking) {
  Json body = Json::object();
  body["model"] = model;
  Json& list = body["messages"] = Json::array();
  for (const ChatMessage& message : messages) list.push_back(message_json(message));
  // An empty tools list is left out entirely, not sent as [].
  if (args.tools && !args.tools->empty()) {
    Json& tools = body["tools"] = Json::array();
    for (const CloudTool& tool : *args.tools) tools.push_back(tool_json(tool));
  }
  if (args.tool_choice) body["tool_choice"] = *args.tool_choice;
  if (args.temperature) body["temperature"] = *args.temperature;
  if (args.top_p) body["top_p"] = *args.top_p;
  if (args.max_tokens) body["max_tokens"] = *args.max_tokens;
  if (args.stop) body["stop"] = *args.stop;
  // When thinking is false nothing is added, so the server's own default applies.
  if (thinking) body["chat_template_kwargs"] = {{"enable_thinking", true}};
  return body;
}

CloudReply read_chat_reply(const Json& response) {
  if (!response.is_object()) shape_error(std::string("a JSON ") + kind_name(response) + " instead of an object");
  const Json* choices = member(response, "choices");
  // A choices member of the wrong type, such as an object, gives TypeError; a missing, null or
  // empty list gives IndexError.
  if (choices != nullptr && !choices->is_array() && !choices->is_null()) shape_error("choices is not a list");
  if (choices == nullptr || choices->is_null() || choices->empty()) {
    throw IndexError("The chat completion response has no choices");
  }
  // Only the first choice is read; any others are ignored.
  const Json& choice = choices->front();
  if (!choice.is_object()) shape_error("the first choice is not an object");
  const Json* message = member(choice, "message");
  if (message == nullptr || !message->is_object()) shape_error("the first choice has no message object");

  CloudReply reply;
  reply.text = member_or(*message, "content", nullptr);
  const Json* calls = member(*message, "tool_calls");
  if (calls != nullptr && calls->is_array()) {
    for (const Json& call : *calls) reply.tool_calls.push_back(tool_call_record(call));
  } else if (calls != nullptr && !calls->is_null()) {
    shape_error("tool_calls is not a list");
  }
  const Json* finish = member(choice, "finish_reason");
  // If finish_reason is missing or "", the reply keeps CloudReply's default.
  if (!missing_or_empty(finish)) reply.finish_reason = *finish;

  if (const Json* usage = member(response, "usage"); usage != nullptr && usage->is_object()) {
    // A usage object without these members yields 0; if usage is absent or not an object, the
    // defaults are kept.
    reply.completion_tokens = member_or(*usage, "completion_tokens", 0);
    reply.total_tokens = member_or(*usage, "total_tokens", 0);
  }
  // An empty timings object counts as absent; a missing prompt_ms or predicted_ms becomes null.
  if (const Json* timings = member(response, "timings"); timings != nullptr && timings->is_object() &&
                                                          !timings->empty()) {
    reply.prefill_ms = member_or(*timings, "prompt_ms", nullptr);
    reply.decode_ms = member_or(*timings, "predicted_ms", nullptr);
  }
  return reply;
}

}  // namespace tavllm::runners
