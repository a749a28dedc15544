// The system's regular expressions: PCRE2 behind a small wrapper.
//
// Patterns are written in the common scripting-language dialect and compiled
// once with UTF and UCP on and LF as the only newline. Differences the
// wrapper takes care of:
//   - "\s" / "\S" (also inside character classes) mean the system's white
//     space class (Unicode White_Space plus U+001C..U+001F, see text.h);
//   - "\d" is any Unicode decimal digit, "\w" and "\b" Unicode-aware;
//   - "\Z" is accepted as a synonym of "\z" (only at the very end);
//   - "$" without multi-line matches at the end or before a final "\n";
//   - "^" in multi-line mode also matches at the very end after a final "\n".
//   - "\uXXXX", "\UXXXXXXXX" and the quantifiers "{,n}", "{,}" are accepted;
//   - "[" inside a character class is a literal (no POSIX classes).
// Subjects must be valid UTF-8 (callers repair model output first); an invalid
// subject throws ValueError. A match or depth limit hit throws RegexError,
// never "no match". A compiled Regex is immutable and safe to share between
// threads; each call uses its own match data.
//
// Limits, all counted, never timed, so the outcome (a result or RegexError)
// depends on the pattern and the subject alone, never on the machine's speed
// or load:
//   - work: 32,000,000 steps per operation (search, findall, sub, split, a
//     replacement callback's own matches included). A step is one pass
//     through a point of the compiled pattern (the end of a group's branch,
//     the place after a repeat, the start of a match attempt; before every
//     item for patterns that recurse, look around, refer back, or that the
//     wrapper does not follow, and in the interpreter), plus one for every
//     16 bytes the match position moved since the previous such point; a
//     single item repeated 64 times or more pays for its minimum before it
//     starts. On a quiet core of the development machine a step costs 2 to
//     15 ns, so the whole budget is spent in 0.05 to 0.5 s, and an ordinary
//     search or findall over 1 MiB uses a few million steps at most;
//   - 10,000,000 backtracking steps per start position (PCRE2's match
//     limit), backtracking nested 1,000,000 deep, and 64 MiB of the
//     interpreter's backtracking memory.
// JIT code is used when available, except for patterns that may recurse
// ("(?R)", "(?1)", "(?&name)", "\g<name>", ...), which the interpreter runs:
// it stops a recursion that comes back to the same place at once
// (RegexError) where the JIT could run for many seconds. A match that
// outgrows the JIT stack (1 MiB per thread) is rerun by the interpreter. Every
// limit hit is a RegexError; a pattern under 1 KB on a subject under 1 MiB
// ends within about a second on a quiet core.
//
// Empty matches in finditer/findall/sub/split follow the scripting-language
// rule: an empty match may follow a previous match directly, and after an
// empty match at p the next match must not be empty at p.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavllm::re {

enum Flag : uint32_t {
  kNone = 0,
  kIgnoreCase = 1u << 0,  // (?i)
  kMultiline = 1u << 1,   // (?m)
  kDotAll = 1u << 2,      // (?s)
  kVerbose = 1u << 3,     // (?x)
};

// Group names of a compiled pattern (internal).
struct NameTable;

// One match. Views point into the subject passed to the call, which must
// outlive the Match.
class Match {
 public:
  // Group 0 is the whole match. An unset group gives an empty view.
  std::string_view group(size_t index = 0) const;
  std::string_view group(std::string_view name) const;
  // nullopt when the group did not take part in the match.
  std::optional<std::string_view> group_opt(size_t index) const;
  std::optional<std::string_view> group_opt(std::string_view name) const;
  // Byte offsets into the subject; npos for an unset group.
  size_t start(size_t index = 0) const;
  size_t end(size_t index = 0) const;
  size_t group_count() const { return spans_.size() - 1; }

 private:
  friend class Regex;
  std::string_view subject_;
  std::vector<std::pair<size_t, size_t>> spans_;
  std::shared_ptr<const NameTable> names_;
};

class Regex {
 public:
  // Throws RegexError for a pattern that does not compile (with its offset).
  explicit Regex(std::string_view pattern, uint32_t flags = kNone);
  ~Regex();
  // A moved-from Regex may only be assigned to or destroyed.
  Regex(Regex&&) noexcept;
  Regex& operator=(Regex&&) noexcept;
  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;

  // First match at or after byte offset `pos`.
  std::optional<Match> search(std::string_view subject, size_t pos = 0) const;
  // Match that starts exactly at `pos`.
  std::optional<Match> match(std::string_view subject, size_t pos = 0) const;
  // Match that spans the whole subject.
  std::optional<Match> fullmatch(std::string_view subject) const;
  // Non-overlapping matches left to right; an empty match right after a
  // previous match is allowed, as in scripting languages.
  std::vector<Match> finditer(std::string_view subject) const;
  // Group 1 of each match when the pattern has groups (also with 2+ groups:
  // no tuples), else the whole match. An unset group gives "".
  std::vector<std::string> findall(std::string_view subject) const;
  // Replaces up to `count` matches (0 = all). The template may use \1..\99,
  // \g<1>, \g<name>, the octal escapes \0, \0oo, \ooo and the escapes
  // \a \b \f \n \r \t \v \\ ; an unset group gives "". Other escapes of
  // a non-letter stay as written. Throws RegexError for a reference to a
  // group the pattern lacks or an unknown letter escape, IndexError for an
  // unknown group name.
  std::string sub(std::string_view subject, std::string_view replacement, size_t count = 0) const;
  std::string sub(std::string_view subject, const std::function<std::string(const Match&)>& replace,
                  size_t count = 0) const;
  // Splits at every match (groups are not kept).
  std::vector<std::string> split(std::string_view subject) const;

  size_t group_count() const;
  const std::string& pattern() const { return pattern_; }

 private:
  std::string pattern_;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Escapes every character that has a meaning in a pattern.
std::string escape(std::string_view literal);

// A Regex compiled once and never destroyed, for function-local statics, so
// no destructor runs at process exit:
//   static const re::StaticRegex kWord(R"(\w+)");
//   kWord->search(text);
// Initialisation of a function-local static is thread-safe; the pattern is
// compiled on first use of the enclosing function.
class StaticRegex {
 public:
  explicit StaticRegex(std::string_view pattern, uint32_t flags = kNone) {
    ::new (static_cast<void*>(storage_)) Regex(pattern, flags);
  }
  StaticRegex(const StaticRegex&) = delete;
  StaticRegex& operator=(const StaticRegex&) = delete;

  const Regex& get() const { return *std::launder(reinterpret_cast<const Regex*>(storage_)); }
  const Regex& operator*() const { return get(); }
  const Regex* operator->() const { return &get(); }

 private:
  alignas(Regex) unsigned char storage_[sizeof(Regex)];
};

}  // namespace tavllm::re
