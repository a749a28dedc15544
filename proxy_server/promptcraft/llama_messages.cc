/*
 * Turns chat messages into the plain maps llama.cpp takes. Each message gets its role from
 * llama_cpp_role. List content is rebuilt part by part through part_map and image_reference_map,
 * and other content goes through message_text. System messages are never written where they stand:
 * their texts gather in system_texts during the loop. After the loop they are joined, behind
 * default_system, into one system message placed ahead of all other messages. The helpers keep no
 * state.
 */
#include "promptcraft/llama_messages.h"

#include <string_view>

#include "core/errors.h"
#include "core/text.h"
#include "core/json_truth.h"
#include "promptcraft/messages.h"

namespace tavllm::promptcraft {
namespace {

// An absent value and an empty one both count as unset, so a name or id of "" is never written.
bool has_text(const std::optional<std::string>& value) { return value && !value->empty(); }

// Tool calls count only when present and json_truthy holds for them; the same test decides both
// keeping a contentless message and writing "tool_calls".
bool has_tool_calls(const ChatMessage& message) { return message.tool_calls && json_truthy(*message.tool_calls); }

// The map form of an image reference: every field of the record, an absent
// one as null; any other value as it is.
Json image_reference_map(const std::variant<ImageUrl, Json>& reference) {
  if (const auto* record = std::get_if<ImageUrl>(&reference)) {
    Json map = Json::object();
    // An absent url is written as an explicit null, so the map always has the "url" key.
    map["url"] = record->url ? Json(*record->url) : Json(nullptr);
    return map;
  }
  return std::get<Json>(reference);
}

bool has_image_reference(const MessagePart& part) {
  if (!part.image_url) return false;
  // A record counts as a reference even when its url is absent; a raw Json value counts only when
  // json_truthy.
  if (std::holds_alternative<ImageUrl>(*part.image_url)) return true;
  return json_truthy(std::get<Json>(*part.image_url));
}

Json part_map(const MessagePart& part) {
  Json map = Json::object();
  map["type"] = part.type;
  // A part that fails its test keeps only its type: a text part with empty text gives {"type":
  // "text"}, and {"type": "video", "text": "x"} gives {"type": "video"}.
  if (part.type == "text" && has_text(part.text)) {
    map["text"] = *part.text;
  } else if (part.type == "image_url" && has_image_reference(part)) {
    map["image_url"] = image_reference_map(*part.image_url);
  }
  return map;
}

// The system text of a converted part list: the "text" of each map whose
// "type" is exactly "text", "" where it has none, joined by "\n".
std::string system_text_of_parts(const Json& parts) {
  std::string out;
  bool first = true;
  for (const Json& part : parts) {
    const auto type = part.find("type");
    if (type == part.end() || !type->is_string() || type->get_ref<const std::string&>() != "text") continue;
    // The separator comes before the "text" lookup, so a text part without "text" still adds "\n":
    // [{"type":"text"}, {"type":"text","text":"a"}] gives "\na".
    if (!first) out += '\n';
    first = false;
    const auto value = part.find("text");
    if (value == part.end()) continue;
    if (!value->is_string()) {
      throw TypeError(std::string("system message part has a 'text' that is not a text (got ") + kind_name(*value) + ")");
    }
    out += value->get_ref<const std::string&>();
  }
  return out;
}

}  // namespace

std::string llama_cpp_role(const std::string& role) {
  // An empty role becomes "user" before trimming. A role of only spaces trims to "" and falls
  // through to "user" below; " Assistant " gives "assistant".
  std::string out = text::to_lower(text::trim(role.empty() ? std::string_view("user") : std::string_view(role)));
  if (out == "system" || out == "user" || out == "assistant" || out == "tool") return out;
  return "user";
}

Json messages_to_llama_cpp(const std::vector<ChatMessage>& messages, const std::optional<std::string>& default_system) {
  Json converted = Json::array();
  std::vector<std::string> system_texts;

  for (const ChatMessage& message : messages) {
    std::string role = llama_cpp_role(message.role);
    const bool is_system = role == "system";
    Json record = Json::object();

    if (const auto* items = std::get_if<std::vector<ContentItem>>(&message.content)) {
      Json parts = Json::array();
      for (const ContentItem& item : *items) {
        if (const auto* part = std::get_if<MessagePart>(&item)) {
          parts.push_back(part_map(*part));
        } else if (const Json& map = std::get<Json>(item); map.is_object()) {
          parts.push_back(map);
        }
      }
      // This check runs before the system test, so a system message whose list yields no parts
      // adds no system text, not even "".
      if (parts.empty()) continue;
      if (is_system) {
        // A system message with parts always adds an entry, even "" (say, only image parts), and
        // that entry still takes a "\n" in the final join.
        system_texts.push_back(system_text_of_parts(parts));
        continue;
      }
      record["role"] = std::move(role);
      record["content"] = std::move(parts);
      if (has_text(message.name)) record["name"] = *message.name;
      if (has_tool_calls(message)) record["tool_calls"] = *message.tool_calls;
    } else {
      std::string content = message_text(message.content);
      if (is_system) {
        // Unlike list content, empty system text from a string is skipped here.
        if (!content.empty()) system_texts.push_back(std::move(content));
        continue;
      }
      // A message that has tool calls is kept with "content": "".
      if (content.empty() && !has_tool_calls(message)) continue;
      record["role"] = std::move(role);
      record["content"] = std::move(content);
      if (has_text(message.name)) record["name"] = *message.name;
      if (has_text(message.tool_call_id)) record["tool_call_id"] = *message.tool_call_id;
      if (has_tool_calls(message)) record["tool_calls"] = *message.tool_calls;
    }
    converted.push_back(std::move(record));
  }

  // This check ignores default_system, so a default alone cannot rescue a conversation with
  // nothing usable.
  if (converted.empty() && system_texts.empty()) {
    throw HttpError(400, "messages do not contain usable text content");
  }

  const bool has_default = has_text(default_system);
  // With no system text at all, no system message is added.
  if (!has_default && system_texts.empty()) return converted;

  std::string system;
  bool first = true;
  // The default goes first and clears first, so the first gathered text gets a "\n". Default "A"
  // with texts ["B", ""] gives "A\nB\n".
  if (has_default) {
    system = *default_system;
    first = false;
  }
  for (const std::string& part : system_texts) {
    if (!first) system += '\n';
    system += part;
    first = false;
  }
  Json head = Json::object();
  head["role"] = "system";
  head["content"] = std::move(system);
  // A new array puts the system message first and keeps the others in their original order.
  Json result = Json::array();
  result.push_back(std::move(head));
  for (Json& record : converted) result.push_back(std::move(record));
  return result;
}

}  // namespace tavllm::promptcraft
