// Regular expressions: the cost of the work budget's callouts on ordinary
// searches, side by side with bare PCRE2 JIT code, and how long patterns
// that backtrack or scan at length take to end (each run reports its
// outcome, which is the same on any machine: the budget counts steps).
#include <benchmark/benchmark.h>

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <functional>
#include <string>
#include <vector>

#include "core/errors.h"
#include "core/regex.h"

namespace {

using tavllm::re::Regex;

std::string repeated(std::string_view piece, size_t size) {
  std::string s;
  s.reserve(size + piece.size());
  while (s.size() < size) s += piece;
  return s;
}

constexpr size_t kMiB = 1 << 20;

// About 1 MiB of prose with numbers and punctuation.
const std::string& prose() {
  static const std::string text = repeated(
      "The quick brown fox jumps over 13 lazy dogs; then, at 7:45, it naps.\n"
      "Tool results (about 2 KB each) arrive as JSON: {\"path\": \"a/b.txt\"}.\n",
      kMiB);
  return text;
}

// The same search with bare PCRE2 JIT code (match data reused, no budget).
class BarePcre2 {
 public:
  explicit BarePcre2(std::string_view pattern) {
    int error = 0;
    PCRE2_SIZE offset = 0;
    code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), PCRE2_UTF | PCRE2_UCP,
                          &error, &offset, nullptr);
    pcre2_jit_compile(code_, PCRE2_JIT_COMPLETE);
    md_ = pcre2_match_data_create_from_pattern(code_, nullptr);
  }
  ~BarePcre2() {
    pcre2_match_data_free(md_);
    pcre2_code_free(code_);
  }
  BarePcre2(const BarePcre2&) = delete;
  BarePcre2& operator=(const BarePcre2&) = delete;

  size_t count(std::string_view subject) {
    size_t n = 0, pos = 0;
    const auto* s = reinterpret_cast<PCRE2_SPTR>(subject.data());
    while (pos <= subject.size() &&
           pcre2_match(code_, s, subject.size(), pos, PCRE2_NO_UTF_CHECK, md_, nullptr) >= 0) {
      const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md_);
      ++n;
      pos = ov[1] > ov[0] ? ov[1] : ov[1] + 1;
    }
    return n;
  }

 private:
  pcre2_code* code_ = nullptr;
  pcre2_match_data* md_ = nullptr;
};

const char* const kOrdinary[] = {"\\w+", "\\d+(?:\\.\\d+)?", "[A-Z][a-z]+", "\"path\": \"([^\"]*)\"",
                                 "zq", "[ \\t]+$"};

void BM_FindallWrapper(benchmark::State& state) {
  const Regex re(kOrdinary[state.range(0)], tavllm::re::kMultiline);
  size_t n = 0;
  for (auto _ : state) {
    n = re.findall(prose()).size();
    benchmark::DoNotOptimize(n);
  }
  state.SetLabel(std::string(kOrdinary[state.range(0)]) + " matches=" + std::to_string(n));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * prose().size()));
}
BENCHMARK(BM_FindallWrapper)->DenseRange(0, 5)->Unit(benchmark::kMillisecond);

void BM_FindallBarePcre2(benchmark::State& state) {
  std::string pattern = kOrdinary[state.range(0)];
  if (pattern.ends_with("$")) pattern = "(?m)" + pattern;
  BarePcre2 re(pattern);
  size_t n = 0;
  for (auto _ : state) {
    n = re.count(prose());
    benchmark::DoNotOptimize(n);
  }
  state.SetLabel(std::string(kOrdinary[state.range(0)]) + " matches=" + std::to_string(n));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * prose().size()));
}
BENCHMARK(BM_FindallBarePcre2)->DenseRange(0, 5)->Unit(benchmark::kMillisecond);

// Patterns that backtrack or scan at length from many start positions, on
// subjects of up to 1 MiB. Every one should end within about a second on a
// quiet core, with a result or a RegexError.
struct Bomb {
  const char* pattern;
  std::function<std::string()> subject;
};

const std::vector<Bomb>& bombs() {
  static const std::vector<Bomb> table = {
      {"(?:a|x){1,500}[bc]", [] { return std::string(kMiB, 'a'); }},
      {"(?:a|aa)+\\d", [] { return repeated(std::string(32, 'a') + "x", kMiB); }},
      {"x+(?:a|aa)+\\d", [] { return repeated("x" + std::string(32, 'a') + "y", kMiB); }},
      {"(a+)+\\d", [] { return repeated(std::string(22, 'a') + "x", kMiB); }},
      {"(?:a|x)+[bc]", [] { return std::string(kMiB, 'a'); }},
      {"a(?=a*[bc])", [] { return std::string(kMiB, 'a'); }},
      {"\\w+[bc]", [] { return std::string(kMiB, 'a'); }},
      {"(\\w+)[bc]", [] { return std::string(kMiB, 'a'); }},
      {"\\s+$", [] { return std::string(kMiB, ' ') + "x"; }},
      {"(.*a){12}", [] { return repeated("aaaaaaaaaaaaaaaaaaab", 4096); }},
      {"(?:\\d+)*x", [] { return repeated("1234567890123456789 ", kMiB); }},
      {"||||||||||||||||||\\g<0>", [] { return std::string(); }},
      {"(||||||||||||||||||(?1))(?!)", [] { return std::string("x"); }},
      {"<a\\s[^>]*+[>y]", [] { return repeated("<a ", kMiB); }},
      {"a{60000}y", [] { return repeated(std::string(59999, 'a') + "z", kMiB - 60000); }},
      {"(?:(?=a)a|b)+[bc]", [] { return std::string(100000, 'a'); }},
  };
  return table;
}

void BM_RegexBomb(benchmark::State& state) {
  const Bomb& bomb = bombs()[static_cast<size_t>(state.range(0))];
  const std::string subject = bomb.subject();
  const Regex re(bomb.pattern);
  std::string outcome;
  for (auto _ : state) {
    try {
      outcome = re.search(subject) ? "match" : "no match";
    } catch (const tavllm::RegexError&) {
      outcome = "RegexError";
    }
  }
  state.SetLabel(std::string(bomb.pattern) + " on " + std::to_string(subject.size()) + " B: " + outcome);
}
BENCHMARK(BM_RegexBomb)->DenseRange(0, 15)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
