// The Unicode text helpers on any bytes: repairs give valid UTF-8 and keep
// valid text; code-point views, cuts, trims, splits and case maps keep their
// promises; the linear substring search finds what a naive one finds.
#include <string>

#include "core/text.h"
#include "core/text_search.h"
#include "support/fuzz_support.h"

using namespace tavllm;

namespace {

bool is_substring_view(std::string_view whole, std::string_view part) {
  return part.empty() || (part.data() >= whole.data() &&
                          part.data() + part.size() <= whole.data() + whole.size());
}

void check_valid_text(std::string_view s) {
  const std::u32string cps = text::to_u32(s);
  FUZZ_CHECK(text::from_u32(cps) == s, s);
  FUZZ_CHECK(text::length(s) == cps.size(), s);
  for (size_t i = 0; i <= cps.size() + 1; i += 1 + cps.size() / 8) {
    const size_t at = text::byte_offset(s, i);
    FUZZ_CHECK(at <= s.size(), s);
    FUZZ_CHECK(text::is_valid_utf8(s.substr(0, at)), s);
    FUZZ_CHECK(text::prefix(s, i) == s.substr(0, at), s);
    FUZZ_CHECK(text::length(text::substr(s, i, 3)) == std::min<size_t>(3, cps.size() - std::min(i, cps.size())), s);
  }

  const std::string_view trimmed = text::trim(s);
  FUZZ_CHECK(is_substring_view(s, trimmed) && text::trim(trimmed) == trimmed, s);
  FUZZ_CHECK(text::trim(text::trim_start(s)) == trimmed && text::trim(text::trim_end(s)) == trimmed, s);
  FUZZ_CHECK(trimmed.empty() || (!text::is_space(text::to_u32(trimmed).front()) &&
                                 !text::is_space(text::to_u32(trimmed).back())), s);

  for (const std::string& mapped : {text::to_lower(s), text::to_upper(s), text::to_title(s),
                                    text::capitalize(s)}) {
    FUZZ_CHECK(text::is_valid_utf8(mapped), s);
  }
  FUZZ_CHECK(text::to_lower(text::to_lower(s)) == text::to_lower(s), s);

  for (std::string_view line : text::split_lines(s)) FUZZ_CHECK(is_substring_view(s, line), s);
  for (std::string_view word : text::split_whitespace(s)) {
    FUZZ_CHECK(!word.empty() && text::trim(word) == word, s);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::silence_logs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes = fuzz::as_text(data, size);
  const bool valid = text::is_valid_utf8(bytes);
  const std::string replaced = text::decode_utf8_replace(bytes);
  const std::string ignored = text::decode_utf8_ignore(bytes);
  FUZZ_CHECK(text::is_valid_utf8(replaced) && text::is_valid_utf8(ignored), bytes);
  FUZZ_CHECK(!valid || (replaced == bytes && ignored == bytes), bytes);
  FUZZ_CHECK(text::decode_utf8_replace(replaced) == replaced, bytes);
  check_valid_text(replaced);

  // Splitting at a separator and joining with it gives the text back.
  const auto parts = fuzz::split_input(bytes, 2);
  if (!parts[0].empty() && parts[0].size() <= 4) {
    std::vector<std::string> pieces;
    for (std::string_view piece : text::split(parts[1], parts[0])) pieces.emplace_back(piece);
    FUZZ_CHECK(text::join(pieces, parts[0]) == parts[1], bytes);
    FUZZ_CHECK(text::replace_all(parts[1], parts[0], parts[0]) == parts[1], bytes);
  }
  // The first and last occurrence of a needle, in bytes and in code points,
  // as the naive searches of the standard library give them.
  const std::string_view needle = parts[0], haystack = parts[1];
  FUZZ_CHECK(text::find(haystack, needle) == haystack.find(needle), bytes);
  FUZZ_CHECK(text::rfind(haystack, needle) == haystack.rfind(needle), bytes);
  const std::u32string needle32 = text::to_u32(text::decode_utf8_replace(needle));
  const std::u32string haystack32 = text::to_u32(text::decode_utf8_replace(haystack));
  FUZZ_CHECK(text::Searcher32(needle32, text::SearchFrom::kStart).find(haystack32) == haystack32.find(needle32), bytes);
  FUZZ_CHECK(text::Searcher32(needle32, text::SearchFrom::kEnd).find(haystack32) == haystack32.rfind(needle32), bytes);
  // Case maps and length work on any bytes, never throwing.
  FUZZ_CHECK(fuzz::run_guarded([&] { (void)text::to_lower(bytes), (void)text::length(bytes); }), bytes);
  return 0;
}
