// The regex wrapper on a fuzzed pattern, subject and replacement. Input: one
// flags byte, then pattern, NUL, subject, NUL, replacement. Bad patterns are
// RegexError, subjects that are not UTF-8 ValueError, limits RegexError.
// Matches lie inside the subject on character boundaries; finditer, findall,
// search and sub agree with each other; replacing every match with itself
// ("\g<0>") gives the subject back; an escaped literal matches itself.
#include <optional>
#include <string>

#include "core/errors.h"
#include "core/regex.h"
#include "core/text.h"
#include "support/fuzz_support.h"

using namespace tavllm;

namespace {

bool on_boundary(std::string_view s, size_t pos) {
  return pos == s.size() || (static_cast<unsigned char>(s[pos]) & 0xC0) != 0x80;
}

void check_matches(const re::Regex& regex, std::string_view subject, std::string_view replacement) {
  const std::vector<re::Match> matches = regex.finditer(subject);
  size_t last_end = 0;
  for (const re::Match& m : matches) {
    FUZZ_CHECK(m.start() >= last_end && m.start() <= m.end() && m.end() <= subject.size(), subject);
    FUZZ_CHECK(on_boundary(subject, m.start()) && on_boundary(subject, m.end()), subject);
    FUZZ_CHECK(m.group() == subject.substr(m.start(), m.end() - m.start()), subject);
    for (size_t g = 1; g <= m.group_count(); ++g) {
      if (m.start(g) == std::string_view::npos) continue;
      FUZZ_CHECK(m.start(g) <= m.end(g) && m.end(g) <= subject.size(), subject);
    }
    last_end = m.end();
  }
  FUZZ_CHECK(regex.findall(subject).size() == matches.size(), subject);
  const std::optional<re::Match> first = regex.search(subject);
  FUZZ_CHECK(first.has_value() == !matches.empty(), subject);
  if (first) FUZZ_CHECK(first->start() == matches[0].start() && first->end() == matches[0].end(), subject);
  if (const auto at_start = regex.match(subject)) FUZZ_CHECK(at_start->start() == 0, subject);
  if (const auto whole = regex.fullmatch(subject)) {
    FUZZ_CHECK(whole->start() == 0 && whole->end() == subject.size(), subject);
  }

  FUZZ_CHECK(regex.sub(subject, "\\g<0>") == subject, subject);
  FUZZ_CHECK(regex.split(subject).size() == matches.size() + 1, subject);
  // The replacement may be malformed (RegexError, IndexError); any result is
  // valid UTF-8 when the replacement is.
  std::string replaced;
  if (fuzz::run_guarded([&] { replaced = regex.sub(subject, replacement); })) {
    FUZZ_CHECK(!text::is_valid_utf8(replacement) || text::is_valid_utf8(replaced), replaced);
    FUZZ_CHECK(!matches.empty() || replaced == subject, replaced);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::silence_logs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint32_t flags = data[0] & (re::kIgnoreCase | re::kMultiline | re::kDotAll | re::kVerbose);
  const auto parts = fuzz::split_input(fuzz::as_text(data + 1, size - 1), 3);
  const std::string_view pattern = parts[0], subject = parts[1], replacement = parts[2];

  std::optional<re::Regex> regex;
  try {
    regex.emplace(pattern, flags);
  } catch (const RegexError&) {
  } catch (const Error& e) {
    fuzz::fail(std::string("compiling threw ") + e.kind(), pattern);
  } catch (...) {
    fuzz::fail_on_foreign_exception();
  }
  if (regex) {
    try {
      check_matches(*regex, subject, replacement);
    } catch (const RegexError&) {
    } catch (const ValueError&) {
      FUZZ_CHECK(!text::is_valid_utf8(subject), subject);
    } catch (const Error& e) {
      fuzz::fail(std::string("matching threw ") + e.kind(), e.what());
    } catch (...) {
      fuzz::fail_on_foreign_exception();
    }
  }

  // An escaped literal matches exactly itself.
  if (text::is_valid_utf8(subject)) {
    std::optional<re::Regex> literal;
    try {
      literal.emplace(re::escape(subject), flags & ~re::kVerbose);
    } catch (...) {
      fuzz::fail("an escaped literal does not compile", subject);
    }
    try {
      FUZZ_CHECK(literal->fullmatch(subject).has_value(), subject);
    } catch (const RegexError&) {
      // A match limit; never expected for a literal, but not a fault.
    } catch (...) {
      fuzz::fail_on_foreign_exception();
    }
  }
  return 0;
}
