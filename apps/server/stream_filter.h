// Keeps tool-call markup out of streamed answer text.
#pragma once

#include <string>
#include <string_view>

namespace tavllm::app {

// Pieces of a streamed answer go through feed(); what it returns may be
// sent to the client at once. From the first tool-call marker on nothing is
// passed (the calls reach the client parsed, in the last chunk); text that
// may be the start of a marker is held back until the next piece decides.
// Not thread-safe; one per stream.
class StreamFilter {
 public:
  // `active` false passes everything (a request without tools).
  explicit StreamFilter(bool active) : active_(active) {}

  std::string feed(std::string_view piece);
  // What is still held back, once the stream has ended.
  std::string finish();
  // True once a marker was seen.
  bool suppressing() const { return suppressing_; }

 private:
  bool active_;
  bool suppressing_ = false;
  std::string pending_;
};

}  // namespace tavllm::app
