// What llama.cpp's Jinja engine (as patched by the bootstrap) charges for
// each kind of work, on arguments large enough to show it: every operation
// takes steps in proportion to what it does (a hash, a case test, a search,
// a walk over a text's parts, a copy), and the heap a render really holds
// at its peak stays within about twice the bytes it charged. The CPU each
// step stands for is measured by bench/llama_render_cost_bench.cc; here
// only counts are checked, so the results are the same on any machine.
//
// The heap is counted per thread (core/heap_tally.h), by the counting
// allocation functions this program is linked with.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <string>
#include <vector>

#include <chat.h>
#include <jinja/bounds.h>

#include "core/heap_tally.h"
#include "gguf_engine/render_cost/large_text_request.h"

namespace tavllm::gguf {
namespace {

struct Row {
  const char* name;  // also the test's name, its other characters as "_"
  std::string body;   // rendered past the first messages (the load's probes have fewer)
  int64_t min_steps;  // the least the work may be charged
};

struct Outcome {
  jinja::render_usage usage;
  int64_t heap_peak = 0;  // over what was held before the render
  std::string error;
};

Outcome render(const std::string& body, uint64_t bytes = uint64_t{4} << 30) {
  auto templates = testing::large_text_templates(body);
  const common_chat_templates_inputs inputs = testing::large_text_inputs();
  Outcome out;
  const jinja::render_limits_scope limits({.steps = int64_t{1} << 40, .bytes = bytes});
  const heap::Tally heap(INT64_MAX, nullptr);
  try {
    common_chat_templates_apply(templates.get(), inputs);
  } catch (const jinja::bound_exceeded& e) {
    out.error = e.what();
  } catch (const std::exception& e) {
    out.error = e.what();
  }
  out.usage = limits.usage();
  out.heap_peak = heap.peak();
  return out;
}

std::string args(const char* arg, int count) {
  std::string out;
  for (int i = 0; i < count; ++i) out += (i ? ", " : "") + std::string(arg);
  return out;
}

constexpr int64_t kMiB = int64_t{1} << 20;

// One row each: every operation is charged for its work and its memory.
const std::vector<Row>& cost_rows() {
  static const std::vector<Row> rows = {
      // A key is hashed whole, and compared whole when found.
      {"a 1 MiB key looked up 50 times", "{% set d = {s: 1} %}{% for i in range(50) %}{% if s in d %}{% endif %}{% endfor %}",
       50 * 3 * kMiB / 2048},
      {"a case test of 1 MiB, 50 times", "{% for i in range(50) %}{% if s is lower %}{% endif %}{% endfor %}",
       50 * kMiB / 64},
      {"truthiness of 100,000 parts, 200 times",
       "{% set p = 'x' * 100000 %}{% for i in range(200) %}{% if p %}{% endif %}{% endfor %}", 200 * 100000 / 64},
      {"the length of 100,000 parts, 200 times",
       "{% set p = 'x' * 100000 %}{% for i in range(200) %}{% set n = p|length %}{% endfor %}", 200 * 100000 / 8},
      // A needle of 512 KiB and a byte missing from the text: a naive search
      // compares about |text| * |needle| bytes; this one is linear.
      {"a search of 512 KiB in 1 MiB, 10 times",
       "{% set n = h ~ 'c' %}{% for i in range(10) %}{% if n in s %}{% endif %}{% endfor %}",
       10 * (3 * kMiB / 2) / 2048},
      {"80 texts of 20,000 parts formatted into one",
       "{% set p = 'x' * 20000 %}{% set f = ('{}' * 80).format(" + args("p", 80) + ") %}", 80 * 20000 / 8},
      {"a loop over 100,000 items", "{% for x in (range(50000)|list) + (range(50000)|list) %}{% endfor %}",
       100000},
      {"a text split at every byte", "{% set parts = s.split('a') %}", kMiB / 2},
      {"a text split from the right at every byte", "{% set parts = s.rsplit('b') %}", kMiB / 2},
      {"every byte of a text replaced, 5 times",
       "{% for i in range(5) %}{% set r = s.replace('a', 'cc') %}{% endfor %}", 5 * 3 * kMiB / 2048},
      {"a text upper-cased, 10 times", "{% for i in range(10) %}{% set u = s|upper %}{% endfor %}", 10 * kMiB / 64},
      {"a text as JSON, 5 times", "{% for i in range(5) %}{% set j = s|tojson %}{% endfor %}", 5 * 4 * kMiB / 64},
      {"a text printed 20 times", "{% for i in range(20) %}{{ s }}{% endfor %}", 20 * kMiB / 64},
      // A concatenation copies its text several times; copies this large
      // land in memory fresh from the system, each page faulted in, and are
      // charged beyond the copy (at least three a time).
      {"a text of 64 MiB copied 5 times",
       "{% set ns = namespace(t=s) %}{% for i in range(6) %}{% set ns.t = ns.t ~ ns.t %}{% endfor %}"
       "{% for i in range(5) %}{% set x = ns.t ~ 'a' %}{% endfor %}",
       5 * 3 * 64 * kMiB / 512},
      {"a list sorted", "{% set l = (range(100000)|list|reverse|list)|sort %}", 100000},
      // What is written is charged as it is written: a width, a separator
      // or a replacement of a megabyte is no single step per item.
      {"50 lines indented by a million", "{% set t = 'a\n' * 50 %}{% set x = t|indent(1000000) %}",
       50 * kMiB / 512},
      {"50 numbers as JSON indented by a million",
       "{% set l = range(50)|list %}{% set x = l|tojson(indent=1000000) %}", 50 * kMiB / 512},
      {"50 numbers as JSON with separators of 1 MiB",
       "{% set l = range(50)|list %}{% set x = l|tojson(separators=(s, ':')) %}", 49 * kMiB / 512},
      {"50 numbers joined by 1 MiB", "{% set l = range(50)|list %}{% set x = l|join(s) %}", 49 * kMiB / 512},
      {"nothing replaced by 1 MiB in 50 bytes", "{% set x = ('a' * 50).replace('', s) %}", 51 * kMiB / 512},
      // Linear work inside one call.
      {"the front of 400,000 items popped 300 times",
       "{% set l = range(400000)|list %}{% for i in range(300) %}{% set x = l.pop(0) %}{% endfor %}",
       300 * 3000},
      {"a macro of 2,000 parameters called 5 times",
       "{% macro f(p0" + [] {
         std::string p;
         for (int i = 1; i < 2000; ++i) p += ", p" + std::to_string(i);
         return p;
       }() + ") %}{% endmacro %}{% for i in range(5) %}{% set x = f(" + args("1", 2000) + ") %}{% endfor %}",
       5 * 2000 * 2000 / 8},
      {"a float near 1e307 printed 5,000 times",
       "{% set ns = namespace(f=1.0) %}{% for i in range(307) %}{% set ns.f = ns.f * 10.0 %}{% endfor %}"
       "{% for i in range(5000) %}{% set x = ns.f|string %}{% endfor %}",
       5000 * 70},
      // What a value keeps is charged, however it came about: an undefined
      // value keeps the name it was looked up by.
      {"an undefined name of 20,000 bytes kept 1,000 times",
       "{% set l = [] %}{% for i in range(1000) %}{% set _ = l.append(" + std::string(20000, 'u') +
           ") %}{% endfor %}",
       1000 * 20000 / 2048},
      // A dict's index is rebuilt a step per key: a dict of 20,000 keys
      // copied and sorted.
      {"a dict of 20,000 keys sorted 20 times",
       "{% set d = {" + [] {
         std::string entries;
         for (int i = 0; i < 20000; ++i) entries += (i ? ", " : "") + std::to_string(19999 - i) + ": 0";
         return entries;
       }() + "} %}{% for i in range(20) %}{% set x = d|dictsort %}{% endfor %}",
       20 * 2 * 20000},
      // Copies of texts from the size the allocator maps fresh memory for.
      {"a text of 256 KiB copied 100 times",
       "{% set t = s[:262144] %}{% for i in range(100) %}{% set x = t ~ 'a' %}{% endfor %}",
       100 * 2 * 262144 / 512},
  };
  return rows;
}

class LlamaRenderCost : public ::testing::TestWithParam<Row> {};

TEST_P(LlamaRenderCost, IsChargedForItsWorkAndItsMemory) {
  const Row& row = GetParam();
  const Outcome out = render(row.body);
  EXPECT_EQ(out.error, "");
  EXPECT_GE(out.usage.steps, row.min_steps);
  // The messages' own texts and the JSON they are converted from are held
  // outside the budget (about 6 MiB here): the slack.
  EXPECT_LE(out.heap_peak, 2 * static_cast<int64_t>(out.usage.peak_bytes) + 16 * kMiB)
      << "charged " << out.usage.peak_bytes << ", held " << out.heap_peak;
}

INSTANTIATE_TEST_SUITE_P(EveryOperation, LlamaRenderCost, ::testing::ValuesIn(cost_rows()),
                         [](const ::testing::TestParamInfo<Row>& info) {
                           std::string name;
                           for (const char c : std::string(info.param.name)) {
                             name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                           }
                           return name;
                         });

// A failure's text is cut where it is made: a test named by a text of
// 64 MiB fails with a short message, and the heap holds no copy of it.
TEST(LlamaRenderBudget, AFailureNamedByAHugeTextIsCutWhereItIsMade) {
  const std::string huge =
      "{% set ns = namespace(t=s) %}{% for i in range(6) %}{% set ns.t = ns.t ~ ns.t %}{% endfor %}"
      "{% set t = ns.t|upper %}";
  const struct {
    const char* name;
    std::string body;
    const char* error;
  } cases[] = {
      {"a test", huge + "{% for q in [t, t ~ '', t ~ 'x'] %}{% set x = [1]|selectattr(q, 2) %}{% endfor %}",
       "unknown test 'ABAB"},
      {"a missing key", huge + "{% set x = [{'a': 1}]|join(attribute=t) %}", "Key 'ABAB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome out = render(c.body, uint64_t{512} << 20);
    EXPECT_NE(out.error.find(c.error), std::string::npos) << out.error.substr(0, 200);
    EXPECT_NE(out.error.find("more bytes cut]"), std::string::npos);
    EXPECT_LT(out.error.size(), 16u * 1024);
    // The text and its upper-cased copy are charged; nothing past twice that.
    EXPECT_LE(out.heap_peak, 2 * static_cast<int64_t>(out.usage.peak_bytes) + 16 * kMiB);
  }
}

// Memory a render holds is charged before it is built: a budget smaller than
// what a row would hold stops it with the bytes named, the heap never far past
// the budget.
TEST(LlamaRenderBudget, BuildersStopAtTheByteBudgetBeforeBuilding) {
  const std::vector<std::string> bodies = {
      "{% set p = 'x' * 100000 %}{% set f = ('{}' * 200).format(" + args("p", 200) + ") %}",
      "{% set l = range(200000)|list %}{% for x in l + l + l + l %}{% endfor %}",
      "{% set t = s.replace('a', 'aaaaaaaaaaaaaaaa') %}",
      "{% set t = s ~ s ~ s ~ s ~ s ~ s ~ s ~ s ~ s ~ s ~ s ~ s ~ s ~ s ~ s ~ s ~ s ~ s %}",
  };
  for (const std::string& body : bodies) {
    SCOPED_TRACE(body.substr(0, 80));
    auto templates = testing::large_text_templates(body);
    const common_chat_templates_inputs inputs = testing::large_text_inputs();
    const jinja::render_limits_scope limits({.steps = int64_t{1} << 40, .bytes = uint64_t{16} << 20});
    const heap::Tally heap(INT64_MAX, nullptr);
    std::string error;
    try {
      common_chat_templates_apply(templates.get(), inputs);
    } catch (const jinja::bound_exceeded& e) {
      error = e.what();
    }
    EXPECT_NE(error.find("bytes of output and intermediate values"), std::string::npos) << error;
    EXPECT_LE(heap.peak(), 48 * kMiB);
  }
}

}  // namespace
}  // namespace tavllm::gguf
