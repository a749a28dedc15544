// The answer-letter cascade of multiple-choice scoring on any reply. Input:
// one byte n, then prefix NUL unit NUL suffix; the reply is the prefix, the
// unit repeated n * n * 16 times (up to 1 MiB in all) and the suffix, so
// long blank or letter runs reach every scan of the cascade. Nothing may be
// thrown; the answer is one letter A-J or none, the same on a second call,
// and a reply with invalid UTF-8 reads as its repaired text.
#include <optional>
#include <string>

#include "benchmark/scorer.h"
#include "core/text.h"
#include "support/fuzz_support.h"

using namespace tavllm;
using benchmark::BenchmarkScorer;

namespace {

constexpr size_t kMaxReply = 1u << 20;

std::optional<std::string> extract(std::string_view reply) {
  try {
    return BenchmarkScorer::_extract_quiz_answer(reply);
  } catch (const std::exception& e) {
    fuzz::fail(std::string("the answer cascade threw: ") + e.what(), reply);
  } catch (...) {
    fuzz::fail("the answer cascade threw", reply);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::silence_logs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const auto parts = fuzz::split_input(fuzz::as_text(data + 1, size - 1), 3);
  std::string reply(parts[0]);
  if (!parts[1].empty()) {
    const size_t times = std::min<size_t>(size_t{data[0]} * data[0] * 16, kMaxReply / parts[1].size());
    reply.reserve(reply.size() + times * parts[1].size() + parts[2].size());
    for (size_t i = 0; i < times; ++i) reply += parts[1];
  }
  reply += parts[2];

  const std::optional<std::string> answer = extract(reply);
  if (answer) FUZZ_CHECK(answer->size() == 1 && (*answer)[0] >= 'A' && (*answer)[0] <= 'J', *answer);
  FUZZ_CHECK(extract(reply) == answer, reply);
  if (!text::is_valid_utf8(reply)) FUZZ_CHECK(extract(text::decode_utf8_replace(reply)) == answer, reply);
  return 0;
}
