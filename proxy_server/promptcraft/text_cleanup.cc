#include "promptcraft/text_cleanup.h"

#include <array>
#include <string_view>
#include <vector>

#include "core/regex.h"
#include "core/text.h"
#include "promptcraft/tool_scan.h"

namespace tavllm::promptcraft {
namespace {

// Left-over markers of the Gemma chat format, removed in this order.
constexpr std::array<std::string_view, 5> kTemplateMarkers = {"<start_of_turn>", "</start_of_turn>", "<end_of_turn>",
                                                              "</end_of_turn>", "<bos>"};

}  // namespace

std::optional<std::string> clean_template_artifacts(const std::optional<std::string>& text) {
  if (!text || text->empty()) return text;
  static const re::StaticRegex kOpenTag("<think>", re::kIgnoreCase);
  static const re::StaticRegex kBlankRun("\n{3,}");

  std::string storage;
  const std::string_view valid = text::valid_utf8_view(*text, storage);
  // Closed blocks, "<think>\s*.*?</think>" under dot-all: the scan finds the
  // same spans in linear time, where the pattern rescans the rest of the text
  // from every opening tag that has no closing one. Then an unclosed block,
  // "<think>\s*.*$": a dot-all ".*" runs to the very end, so everything from
  // the first opening tag left goes.
  const std::vector<TaggedRegion> blocks = scan_thinking_blocks(valid);
  std::string out;
  if (blocks.empty()) {
    // Only what stands before an unclosed tag is copied.
    const auto open = kOpenTag->search(valid);
    out.assign(valid.substr(0, open ? open->start() : valid.size()));
  } else {
    out.reserve(valid.size());
    size_t kept_from = 0;
    for (const TaggedRegion& block : blocks) {
      out.append(valid.substr(kept_from, block.begin - kept_from));
      kept_from = block.end;
    }
    out.append(valid.substr(kept_from));
    // The removal can join an opening tag out of two pieces, so the
    // unclosed one is looked for afterwards.
    if (auto open = kOpenTag->search(out)) out.resize(open->start());
  }
  for (std::string_view marker : kTemplateMarkers) {
    if (out.find(marker) != std::string::npos) out = text::replace_all(out, marker, "");
  }
  out = kBlankRun->sub(out, "\n\n");
  std::string_view trimmed = text::trim(out);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

}  // namespace tavllm::promptcraft
