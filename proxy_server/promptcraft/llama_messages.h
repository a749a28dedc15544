// Chat messages as llama.cpp messages: the plain maps that llama.cpp's chat
// completion and Jinja2 chat templates consume.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/types.h"

namespace tavllm::promptcraft {

// Converts `messages` into a new list of maps with the keys "role",
// "content", then "name", "tool_call_id" and "tool_calls" when set:
//   - the role: "" reads as "user"; trimmed and lower-cased; anything but
//     "system", "user", "assistant" and "tool" is "user";
//   - text or absent content: message_text() of it; a message with empty text
//     and no tool calls is dropped (an assistant message with only tool calls
//     gets the content "");
//   - list content: a list of part maps ({"type"}, plus the untrimmed
//     "text" of a text part or the "image_url" map of an image part); plain
//     maps are placed unchanged; a message without parts is dropped, also
//     when it carries tool calls; no "tool_call_id" is written;
//   - system messages are not kept in place: their texts (for list content
//     the "text" of every part map of type "text", "" when it has none,
//     joined by "\n", even when empty) follow `default_system` (when not
//     empty, untrimmed) in one leading {"role": "system", "content": text}
//     message joined by "\n".
// Names, ids, tool-call lists and plain part maps are copied unchanged.
// Throws HttpError(400, "messages do not contain usable text content") when
// no message gives a converted message or a system text, whatever
// `default_system` is; TypeError for a system message whose part list holds a
// text part map with a "text" value that is not a text.
// Pure and thread-safe; linear in the size of the messages.
Json messages_to_llama_cpp(const std::vector<ChatMessage>& messages, const std::optional<std::string>& default_system);

// The role a message takes in llama.cpp messages (the first rule above).
std::string llama_cpp_role(const std::string& role);

}  // namespace tavllm::promptcraft
