// Hooks for the agent client's file tools: "read_file" results (the file's
// text with bracketed metadata lines) and "list_dir" results ("FILE:" and
// "DIR:" lines) become one-line JSON text.
//
// Both are pure functions: thread-safe, no state, no log lines.
// REQUIRES: `text` is valid UTF-8 (the text of a chat message).
#pragma once

#include <string>
#include <string_view>

namespace tavllm::result_hooks {

// A file-read result as a JSON object of strings: first "content" (the body
// lines joined with LF, trimmed), then one member per metadata key in order
// of first appearance. A metadata line is, as a whole, optional white space,
// "[", any text, "]", optional white space; its inner text (first "[" to last
// "]") holds "|"-separated "key: value" items, each divided at its first ":"
// and trimmed. A later value of a key replaces the earlier one in place; a
// "content" item replaces the body. Metadata lines never reach the body.
std::string parse_read_file_to_json(std::string_view text);

// A directory listing (the "list_dir" tool's result, despite the name) as a
// JSON array of {"name", "type"} records, "type" being "file" or "dir", in
// input order. A line counts when, trimmed, it begins with "FILE:" or "DIR:"
// (exact case); the name is the rest, trimmed, without trailing dots,
// trimmed again, and must not be empty.
std::string parse_read_file(std::string_view text);

}  // namespace tavllm::result_hooks
