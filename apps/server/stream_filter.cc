#include "server/stream_filter.h"

#include <algorithm>

#include "promptcraft/tool_call_markers.h"

namespace tavllm::app {
namespace {

// Markers that open emulated tool calls: the tool-call block, and the Gemma
// family's tool_code turn.
constexpr std::string_view kMarkers[] = {promptcraft::kToolCallOpen, promptcraft::kToolCodeTurnOpen};

// Length of the longest suffix of `text` that is a proper prefix of a marker.
size_t partial_marker_suffix(std::string_view text) {
  size_t best = 0;
  for (std::string_view marker : kMarkers) {
    const size_t longest = std::min(text.size(), marker.size() - 1);
    for (size_t n = longest; n > best; --n) {
      if (text.substr(text.size() - n) == marker.substr(0, n)) {
        best = n;
        break;
      }
    }
  }
  return best;
}

}  // namespace

std::string StreamFilter::feed(std::string_view piece) {
  if (!active_) return std::string(piece);
  if (suppressing_) return {};
  pending_.append(piece);
  size_t first = std::string::npos;
  for (std::string_view marker : kMarkers) first = std::min(first, pending_.find(marker));
  if (first != std::string::npos) {
    suppressing_ = true;
    std::string out = pending_.substr(0, first);
    pending_.clear();
    return out;
  }
  const size_t keep = partial_marker_suffix(pending_);
  std::string out = pending_.substr(0, pending_.size() - keep);
  pending_.erase(0, pending_.size() - keep);
  return out;
}

std::string StreamFilter::finish() {
  std::string out = suppressing_ ? std::string() : std::move(pending_);
  pending_.clear();
  return out;
}

}  // namespace tavllm::app
