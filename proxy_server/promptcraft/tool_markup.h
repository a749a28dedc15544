// The answer text and the reasoning of a finished generation.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tavllm::promptcraft {

// The text a client sees: "" stays "" (not nullopt); otherwise, in order,
//   1. tool-call blocks are removed with their tags (an unclosed block up to
//      the next "<tool_call>" or the end; a stray "</tool_call>" stays);
//   2. everything from the first tool_code turn that follows a
//      "</start_of_turn>" (white space between) to the end of the text goes,
//      except a final line feed that the code did not swallow;
//   3. tool_output turns go up to their "</start_of_turn>" or the end;
//   4. the tags <start_of_turn>, </start_of_turn>, <end_of_turn> and
//      </end_of_turn> are removed;
//   5. the whole words tool_code and tool_output are removed (the white
//      space around them stays);
//   6. runs of three or more "\n" become "\n\n";
// and the result goes through clean_template_artifacts (<think> blocks,
// trimming), so nullopt means only white space remained. Text that is not
// valid UTF-8 is repaired first (ill-formed bytes become U+FFFD). Never
// throws for any text. Pure and thread-safe.
std::optional<std::string> text_without_tool_markup(std::string_view text);

// The reasoning of the closed "<think>...</think>" blocks (tags in any letter
// case), their contents without surrounding white space, joined by "\n" and
// trimmed; nullopt when `text` is "" or holds no closed block, "" when every
// block is empty. Text that is not valid UTF-8 is repaired first. Never
// throws for any text. Pure and thread-safe.
std::optional<std::string> extract_thinking_content(std::string_view text);

}  // namespace tavllm::promptcraft
