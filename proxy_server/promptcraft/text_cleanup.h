// Cleanup of generated text into the answer a client sees.
#pragma once

#include <optional>
#include <string>

namespace tavllm::promptcraft {

// In this order:
//   1. nullopt and "" are returned as they are;
//   2. closed reasoning blocks "<think>...</think>" (tags in any letter case,
//      line feeds included, nearest closing tag) are removed left to right;
//   3. an unclosed "<think>" removes everything from it to the end;
//   4. "<start_of_turn>", "</start_of_turn>", "<end_of_turn>",
//      "</end_of_turn>" and "<bos>" are removed (exact case only);
//   5. runs of three or more "\n" become "\n\n";
//   6. white space is trimmed at both ends;
//   7. an empty result is nullopt.
// Text that is not valid UTF-8 is first repaired (ill-formed bytes become
// U+FFFD). Never throws for any text; time linear in the text; pure and
// thread-safe.
std::optional<std::string> clean_template_artifacts(const std::optional<std::string>& text);

}  // namespace tavllm::promptcraft
