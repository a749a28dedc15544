#include "promptcraft/tool_markup.h"

#include "core/regex.h"
#include "core/text.h"
#include "promptcraft/text_cleanup.h"
#include "promptcraft/tool_scan.h"

namespace tavllm::promptcraft {
namespace {

// `text` without the tool-call blocks, each removed with its tags.
std::string without_tool_call_blocks(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t kept_from = 0;
  for (const TaggedRegion& block : scan_tool_call_blocks(text)) {
    out.append(text.substr(kept_from, block.begin - kept_from));
    kept_from = block.end;
  }
  out.append(text.substr(kept_from));
  return out;
}

}  // namespace

std::optional<std::string> text_without_tool_markup(std::string_view text) {
  if (text.empty()) return std::string();
  // Each of these patterns either runs linearly or only scans white space
  // once per closing turn tag, so none backtracks over long white-space runs.
  static const re::StaticRegex kToolCodeTurns(
      R"~(</start_of_turn>\s*<start_of_turn>tool_code\s*.*?(?=(</start_of_turn>\s*<start_of_turn>tool_code|$)))~",
      re::kDotAll);
  static const re::StaticRegex kToolOutputTurns(R"~(<start_of_turn>tool_output\s*.*?(?=(</start_of_turn>|$)))~",
                                                re::kDotAll);
  static const re::StaticRegex kTurnTags(R"~(</?start_of_turn>|</?end_of_turn>)~");
  static const re::StaticRegex kTurnWords(R"~(\btool_code\b|\btool_output\b)~");
  static const re::StaticRegex kBlankRun(R"~(\n{3,})~");

  // A step runs only when the text holds a literal that each of its matches
  // contains, so ordinary answers are not copied once per step.
  const auto holds = [](std::string_view s, std::string_view literal) {
    return find_literal(s, literal) != std::string_view::npos;
  };
  std::string storage;
  std::string out = without_tool_call_blocks(text::valid_utf8_view(text, storage));
  if (holds(out, "<start_of_turn>tool_code")) out = kToolCodeTurns->sub(out, "");
  if (holds(out, "<start_of_turn>tool_output")) out = kToolOutputTurns->sub(out, "");
  if (holds(out, "_of_turn>")) out = kTurnTags->sub(out, "");
  if (holds(out, "tool_")) out = kTurnWords->sub(out, "");
  if (holds(out, "\n\n\n")) out = kBlankRun->sub(out, "\n\n");
  return clean_template_artifacts(out);
}

std::optional<std::string> extract_thinking_content(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::string storage;
  const std::string_view valid = text::valid_utf8_view(text, storage);
  const std::vector<TaggedRegion> blocks = scan_thinking_blocks(valid);
  if (blocks.empty()) return std::nullopt;
  std::string joined;
  for (const TaggedRegion& block : blocks) {
    if (&block != &blocks.front()) joined += '\n';
    joined.append(block.payload);
  }
  return std::string(text::trim(joined));
}

}  // namespace tavllm::promptcraft
