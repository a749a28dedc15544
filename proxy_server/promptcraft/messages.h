// Plain text out of chat messages: message text, the system text of a
// conversation, transcript prompts, token estimates and debug summaries.
//
// All functions are pure and thread-safe; none changes its arguments.
// Lengths count code points. Trimming and lower-casing follow core/text.h.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/types.h"

namespace tavllm::promptcraft {

// The text of one message's content: "" for absent content; a text trimmed;
// for a list, the trimmed texts of its text parts (MessagePart records with
// type "text", and plain maps {"type": "text", "text": <text>}) that are not
// blank, joined by "\n".
std::string message_text(const Content& content);

// The non-empty texts of all messages whose lower-cased role is exactly
// "system" (not trimmed), joined by "\n".
std::string system_prompt_from_messages(const std::vector<ChatMessage>& messages);

// A plain transcript: "User: ", "Assistant: " and "Tool: " lines joined by
// "\n", system messages and messages without text left out; a lone user
// message gives its text without a label.
// Throws HttpError(400, "messages must not be empty") for an empty list and
// HttpError(400, "messages do not contain usable text content") when nothing
// remains.
std::string messages_to_prompt(const std::vector<ChatMessage>& messages);

// (characters of message text + characters of tool calls as JSON text +
// characters of the role) / 4, at least 1.
int64_t estimate_token_count(const std::vector<ChatMessage>& messages);

// For the first `limit` llama.cpp messages (a negative limit leaves that many
// out at the end): {"role": ..., "content_preview": first 400 characters of a
// text content, or first 400 parts of a list}. "role" is null when the
// message has none.
Json message_debug_summary(const Json& messages, int64_t limit = 2);

}  // namespace tavllm::promptcraft
