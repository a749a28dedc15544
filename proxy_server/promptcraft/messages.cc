/*
 * Extracts plain text from chat messages. message_text is the common base: it trims string content
 * and joins the trimmed text parts that part_text finds. system_prompt_from_messages,
 * messages_to_prompt and estimate_token_count all build on it. message_debug_summary works on
 * llama.cpp JSON, not on ChatMessage records. No function keeps state between calls.
 */
#include "promptcraft/messages.h"

#include <algorithm>

#include "core/errors.h"
#include "core/text.h"

namespace tavllm::promptcraft {
namespace {

// The same cap limits both characters of a string preview and elements of a list preview.
constexpr size_t kPreviewLength = 400;

// The text of a content item that counts as a text part, or nullptr.
const std::string* part_text(const ContentItem& item) {
  if (const auto* part = std::get_if<MessagePart>(&item)) {
    // A record of type "text" with absent text is no text part; one with empty text is, and is
    // dropped later as blank.
    if (part->type == "text" && part->text) return &*part->text;
    return nullptr;
  }
  const Json& map = std::get<Json>(item);
  if (!map.is_object()) return nullptr;
  const auto type = map.find("type");
  const auto text = map.find("text");
  // A plain map needs both keys and both must be strings. The returned pointer points into the
  // item and is valid only while the content lives.
  if (type == map.end() || text == map.end() || !type->is_string() || !text->is_string()) return nullptr;
  if (type->get_ref<const std::string&>() != "text") return nullptr;
  return &text->get_ref<const std::string&>();
}

// The role as the transcript reads it: absent or empty is "user", then
// trimmed and lower-cased.
std::string transcript_role(const std::string& role) {
  return text::to_lower(text::trim(role.empty() ? std::string_view("user") : std::string_view(role)));
}

}  // namespace

std::string message_text(const Content& content) {
  // String content is trimmed; content that is neither a string nor a list gives "".
  if (const auto* s = std::get_if<std::string>(&content)) return std::string(text::trim(*s));
  const auto* parts = std::get_if<std::vector<ContentItem>>(&content);
  if (parts == nullptr) return "";
  std::string out;
  bool first = true;
  for (const ContentItem& item : *parts) {
    const std::string* raw = part_text(item);
    if (raw == nullptr) continue;
    const std::string_view trimmed = text::trim(*raw);
    // Blank parts are skipped before the separator is added, so no empty lines appear: ["a", " ",
    // "b"] gives "a\nb".
    if (trimmed.empty()) continue;
    if (!first) out += '\n';
    out += trimmed;
    first = false;
  }
  return out;
}

std::string system_prompt_from_messages(const std::vector<ChatMessage>& messages) {
  std::string out;
  bool first = true;
  for (const ChatMessage& message : messages) {
    // The role here is lower-cased but not trimmed, so " system" is not counted here, although
    // messages_to_prompt trims it and skips it as system.
    if (text::to_lower(message.role) != "system") continue;
    const std::string content = message_text(message.content);
    if (content.empty()) continue;
    if (!first) out += '\n';
    out += content;
    first = false;
  }
  return out;
}

std::string messages_to_prompt(const std::vector<ChatMessage>& messages) {
  if (messages.empty()) throw HttpError(400, "messages must not be empty");
  std::vector<std::pair<std::string, std::string>> conversation;
  for (const ChatMessage& message : messages) {
    std::string role = transcript_role(message.role);
    if (role == "system") continue;
    std::string content = message_text(message.content);
    if (content.empty()) continue;
    conversation.emplace_back(std::move(role), std::move(content));
  }
  if (conversation.empty()) throw HttpError(400, "messages do not contain usable text content");
  // Only a lone user message goes unlabelled; a lone assistant message still gets "Assistant: ".
  if (conversation.size() == 1 && conversation[0].first == "user") return conversation[0].second;

  std::string out;
  for (size_t i = 0; i < conversation.size(); ++i) {
    const auto& [role, content] = conversation[i];
    if (i > 0) out += '\n';
    // Any other role, such as "critic", is labelled "User: ".
    out += role == "assistant" ? "Assistant: " : role == "tool" ? "Tool: " : "User: ";
    out += content;
  }
  return out;
}

int64_t estimate_token_count(const std::vector<ChatMessage>& messages) {
  size_t characters = 0;
  for (const ChatMessage& message : messages) {
    characters += text::length(message_text(message.content));
    if (message.tool_calls && !message.tool_calls->empty())
      characters += text::length(dump_json(*message.tool_calls));
    characters += text::length(message.role);
  }
  // Role "user" (4) plus text "hello world" (11) gives 15 / 4 = 3. An empty list gives max(1, 0) =
  // 1.
  return std::max<int64_t>(1, static_cast<int64_t>(characters / 4));
}

Json message_debug_summary(const Json& messages, int64_t limit) {
  if (!messages.is_array()) throw argument_type_error("messages", "list", kind_name(messages));
  const int64_t size = static_cast<int64_t>(messages.size());
  // With 5 messages, limit 2 gives 2, limit -2 gives 3 and limit -9 gives 0.
  const int64_t count = limit >= 0 ? std::min(limit, size) : std::max<int64_t>(0, size + limit);
  Json summary = Json::array();
  for (int64_t i = 0; i < count; ++i) {
    const Json& message = messages[static_cast<size_t>(i)];
    Json entry = Json::object();
    // The role is copied whatever its JSON type.
    entry["role"] = message.is_object() && message.contains("role") ? message["role"] : Json(nullptr);
    Json preview = "";
    if (message.is_object()) {
      const auto content = message.find("content");
      if (content != message.end()) {
        if (content->is_string()) {
          preview = std::string(text::prefix(content->get_ref<const std::string&>(), kPreviewLength));
        } else if (content->is_array() && !content->empty()) {
          Json parts = Json::array();
          for (size_t p = 0; p < std::min(content->size(), kPreviewLength); ++p) parts.push_back((*content)[p]);
          preview = std::move(parts);
        } else if (!content->is_null() && !content->is_array()) {
          preview = *content;
        }
      }
    }
    entry["content_preview"] = std::move(preview);
    summary.push_back(std::move(entry));
  }
  return summary;
}

}  // namespace tavllm::promptcraft
