#include "promptcraft/text_cleanup.h"

#include <array>
#include <string_view>

#include "core/regex.h"
#include "core/text.h"

namespace tavllm::promptcraft {
namespace {

// Left-over markers of the Gemma chat format, removed in this order.
constexpr std::array<std::string_view, 5> kTemplateMarkers = {"<start_of_turn>", "</start_of_turn>", "<end_of_turn>",
                                                              "</end_of_turn>", "<bos>"};

}  // namespace

std::optional<std::string> clean_template_artifacts(const std::optional<std::string>& text) {
  if (!text || text->empty()) return text;
  // "<think>\s*.*?</think>" removes exactly what "<think>.*?</think>" removes
  // under dot-all, since no closing tag can start inside the white space; the
  // shorter pattern cannot backtrack over long white-space runs. Likewise
  // "<think>\s*.*$" is "<think>.*" here: a dot-all ".*" runs to the very end.
  static const re::StaticRegex kClosedBlock("<think>.*?</think>", re::kIgnoreCase | re::kDotAll);
  static const re::StaticRegex kOpenBlock("<think>.*", re::kIgnoreCase | re::kDotAll);
  static const re::StaticRegex kBlankRun("\n{3,}");

  std::string out = text::is_valid_utf8(*text) ? *text : text::decode_utf8_replace(*text);
  out = kClosedBlock->sub(out, "");
  out = kOpenBlock->sub(out, "", 1);
  for (std::string_view marker : kTemplateMarkers) {
    if (out.find(marker) != std::string::npos) out = text::replace_all(out, marker, "");
  }
  out = kBlankRun->sub(out, "\n\n");
  std::string_view trimmed = text::trim(out);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

}  // namespace tavllm::promptcraft
