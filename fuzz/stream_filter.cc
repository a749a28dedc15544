// The server's filter of streamed answer text on any pieces. Input: a flags
// byte (bit 0: a request without tools, so nothing is filtered), then the
// pieces of the answer separated by 0x1E.
//
// However the answer is cut, the client receives exactly the text before
// the first tool-call marker (all of it when there is none or the filter is
// off), and the filter reports a marker exactly when there is one.
#include <algorithm>
#include <string>
#include <string_view>

#include "core/text.h"
#include "promptcraft/tool_call_markers.h"
#include "server/stream_filter.h"
#include "support/fuzz_support.h"

using namespace tavllm;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::silence_logs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const bool active = (data[0] & 1) == 0;
  const std::string_view input = fuzz::as_text(data + 1, size - 1);

  app::StreamFilter filter(active);
  std::string answer;
  std::string received;
  for (std::string_view piece : text::split(input, "\x1e")) {
    answer.append(piece);
    received += filter.feed(piece);
  }
  received += filter.finish();

  size_t first = std::string::npos;
  if (active) {
    for (std::string_view marker : {promptcraft::kToolCallOpen, promptcraft::kToolCodeTurnOpen}) {
      first = std::min(first, answer.find(marker));
    }
  }
  const std::string expected = answer.substr(0, first);
  FUZZ_CHECK(received == expected, "answer: " + answer + " | received: " + received);
  FUZZ_CHECK(filter.suppressing() == (first != std::string::npos), answer);
  return 0;
}
