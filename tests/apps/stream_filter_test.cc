/*
 * Checks that StreamFilter, fed text in pieces, holds back tool-call markup only when active, and
 * releases held text once it can no longer start a marker.
 */
#include "server/stream_filter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tavllm::app {
namespace {

// Joins every feed result with what finish returns, so each case compares the whole output.
std::string run(bool active, const std::vector<std::string>& pieces, std::string* tail = nullptr) {
  StreamFilter filter(active);
  std::string out;
  for (const std::string& piece : pieces) out += filter.feed(piece);
  const std::string rest = filter.finish();
  if (tail) *tail = rest;
  return out + rest;
}

TEST(StreamFilter, HoldsBackToolMarkupOnlyWhenActive) {
  struct Case {
    std::vector<std::string> pieces;
    std::string active;
    std::string inactive;
  };
  // When active, a marker and everything after it are dropped, while an unfinished prefix such as
  // "<tool" comes back from finish.
  const std::vector<Case> cases = {
      {{"plain ", "text"}, "plain text", "plain text"},
      {{"a <tool", "_call>{}", "</tool_call>"}, "a ", "a <tool_call>{}</tool_call>"},
      {{"<", "to", "ol_call>", "x"}, "", "<tool_call>x"},
      {{"a < b and <t", "ag>"}, "a < b and <tag>", "a < b and <tag>"},
      {{"x <start_of_turn>tool", "_code\nf()"}, "x ", "x <start_of_turn>tool_code\nf()"},
      {{"ends with <tool"}, "ends with <tool", "ends with <tool"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(run(true, c.pieces), c.active);
    EXPECT_EQ(run(false, c.pieces), c.inactive);
  }
}

// "<toolbox" cannot begin "<tool_call>", so the held "<tool" is released.
TEST(StreamFilter, ReleasesAHeldPrefixAsSoonAsItCannotBeAMarker) {
  StreamFilter filter(true);
  EXPECT_EQ(filter.feed("see <tool"), "see ");
  EXPECT_EQ(filter.feed("box"), "<toolbox");
  EXPECT_FALSE(filter.suppressing());
}

}  // namespace
}  // namespace tavllm::app
