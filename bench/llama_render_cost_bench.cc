// What a step and a charged byte of llama.cpp's Jinja engine (as patched by
// the bootstrap, patches/llama.cpp/) cost: each row renders one kind of work
// on large arguments through common_chat_templates_apply, inside one budget,
// and reports
//   ns_per_step   CPU time per counted step (the band: 50 ns to 1 us)
//   steps         steps counted
//   charged_MiB   the most bytes charged at once
//   heap_ratio    the peak resident memory the render added over
//                 charged_MiB (at most about 2)
// The last rows are spins of the base budget: how long a template that loops
// without end runs before it fails. The dict rows build and sort 100,000
// keys of 16 bytes: ordinary ones, and ones that all share one hash under
// the unkeyed hash the engine had (FNV-1a over 8-byte blocks), so that
// they fell into one bucket of every table (computed when the row runs,
// about a second); under the keyed hash both cost the same. Run with
// --benchmark_filter to pick rows.
#include <benchmark/benchmark.h>
#include <chat.h>
#include <jinja/bounds.h>
#include <log.h>

#include <jinja/value.h>

#include <ctime>
#include <fstream>
#include <string>
#include <typeinfo>
#include <vector>

#include "gguf_engine/render_cost/large_text_request.h"
#include "cpu_clock.h"

namespace {

// A line "Key:   N kB" of /proc/self/status, in KiB.
long status_kib(const std::string &key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(key.size()));
  }
  return 0;
}

std::string args(const char *arg, int count) {
  std::string out;
  for (int i = 0; i < count; ++i) out += (i ? ", " : "") + std::string(arg);
  return out;
}

// 16-byte keys of printable characters but none of {}%"'\, each whose hash
// under the engine's former unkeyed hash (a value_string's type hash, then
// its bytes, FNV-1a over 8-byte blocks) is the same when `aimed`; else
// ordinary keys of the same form.
std::vector<std::string> sixteen_byte_keys(size_t n, bool aimed) {
  constexpr uint64_t kPrime = 0x100000001b3;
  constexpr uint64_t kStart = 0xcbf29ce484222325;
  const std::string alphabet = [] {
    std::string a;
    for (char c = 0x20; c < 0x7f; ++c) {
      if (std::string_view("{}%\"'\\").find(c) == std::string_view::npos) a += c;
    }
    return a;
  }();
  bool in_alphabet[256] = {};
  for (char c : alphabet) in_alphabet[static_cast<unsigned char>(c)] = true;
  auto printable = [&](uint64_t block) {
    for (int i = 0; i < 8; ++i) {
      if (!in_alphabet[(block >> (8 * i)) & 0xff]) return false;
    }
    return true;
  };
  // The alphabet's spelling of a number, eight characters.
  auto spelled = [&](uint64_t a) {
    uint64_t block = 0;
    for (uint64_t rest = a, i = 0; i < 8; ++i, rest /= alphabet.size()) {
      block |= static_cast<uint64_t>(static_cast<unsigned char>(alphabet[rest % alphabet.size()])) << (8 * i);
    }
    return block;
  };
  auto text = [](uint64_t block) {
    std::string s(8, ' ');
    for (int i = 0; i < 8; ++i) s[i] = static_cast<char>(block >> (8 * i));
    return s;
  };
  uint64_t inverse = kPrime;  // of the prime, mod 2**64
  for (int i = 0; i < 6; ++i) inverse *= 2 - kPrime * inverse;
  const uint64_t after_type = (kStart ^ typeid(jinja::value_string_t).hash_code()) * kPrime;
  std::vector<std::string> keys;
  for (uint64_t a = 0; keys.size() < n; ++a) {
    const uint64_t first = spelled(a);
    // Aimed: the second block that takes the hash to one value, kept when
    // printable (about one in 5,000).
    const uint64_t second = aimed ? (42 * inverse) ^ ((after_type ^ first) * kPrime) : spelled(a * 7919 + 1);
    if (printable(second)) keys.push_back(text(first) + text(second));
  }
  return keys;
}

std::string dict_sorted(bool aimed) {
  std::string body = "{% set d = {";
  const std::vector<std::string> keys = sixteen_byte_keys(100000, aimed);
  for (size_t i = 0; i < keys.size(); ++i) body += (i ? ", \"" : "\"") + keys[i] + "\": 0";
  return body + "} %}{% set x = d|dictsort %}";
}

struct Row {
  const char *name;
  std::string body;
  int64_t steps = int64_t{1} << 40;  // the budget
  std::string (*build)() = nullptr;  // makes the body instead, when the row runs
};

const std::vector<Row> &rows() {
  static const std::vector<Row> value = {
      {"loop_iterations", "{% for i in range(300000) %}{% endfor %}"},
      {"set_in_a_loop", "{% for i in range(300000) %}{% set x = i %}{% endfor %}"},
      {"macro_calls",
       "{% macro f(x) %}{{ x }}{% endmacro %}{% for i in "
       "range(100000) %}{{ f(i) }}{% endfor %}"},
      {"concatenation_of_short_texts", "{% for i in range(300000) %}{% set x = 'a' ~ 'b' %}{% endfor %}"},
      {"text_built_piece_by_piece",
       "{% set ns = namespace(s='') %}{% for i in range(20000) %}{% set ns.s = "
       "ns.s ~ 'abcdefghijklmnopqrst' %}"
       "{% endfor %}"},
      {"key_of_1MiB_looked_up",
       "{% set d = {s: 1} %}{% for i in range(300) "
       "%}{% if s in d %}{% endif %}{% endfor %}"},
      {"key_of_100000_parts_looked_up",
       "{% set p = 'x' * 100000 %}{% set d = {p: 1} %}{% for i in range(300) "
       "%}{% if p in d %}{% endif %}{% endfor %}"},
      {"case_test_of_1MiB", "{% for i in range(300) %}{% if s is lower %}{% endif %}{% endfor %}"},
      {"truthiness_of_100000_parts",
       "{% set p = 'x' * 100000 %}{% for i in range(3000) %}{% if p %}{% endif "
       "%}{% endfor %}"},
      {"length_of_100000_parts",
       "{% set p = 'x' * 100000 %}{% for i in range(1000) %}{% set n = "
       "p|length %}{% endfor %}"},
      {"search_of_512KiB_in_1MiB",
       "{% set n = h ~ 'c' %}{% for i in range(100) %}{% if n in s %}{% endif "
       "%}{% endfor %}"},
      {"equality_of_1MiB",
       "{% set t = s ~ '' %}{% for i in range(300) %}{% "
       "set x = s == t %}{% endfor %}"},
      {"startswith_on_1MiB", "{% for i in range(300) %}{% set x = s.startswith('ab') %}{% endfor %}"},
      {"split_of_1MiB", "{% for i in range(10) %}{% set x = s.split('a') %}{% endfor %}"},
      {"rsplit_of_1MiB", "{% for i in range(10) %}{% set x = s.rsplit('b') %}{% endfor %}"},
      {"replace_in_1MiB",
       "{% for i in range(30) %}{% set x = s.replace('a', "
       "'cc') %}{% endfor %}"},
      {"upper_of_1MiB", "{% for i in range(100) %}{% set x = s|upper %}{% endfor %}"},
      {"strip_of_1MiB", "{% for i in range(100) %}{% set x = s.strip() %}{% endfor %}"},
      {"indent_of_1MiB",
       "{% set t = s.replace('ab', 'ab\n') %}{% for i in "
       "range(10) %}{% set x = t|indent(4) %}{% endfor %}"},
      {"slice_of_1MiB", "{% for i in range(100) %}{% set x = s[1:-1] %}{% endfor %}"},
      {"format_of_80_texts_of_20000_parts",
       "{% set p = 'x' * 20000 %}{% for i in range(10) %}{% set f = ('{}' * "
       "80).format(" +
           args("p", 80) + ") %}{% endfor %}"},
      {"tojson_of_1MiB", "{% for i in range(30) %}{% set x = s|tojson %}{% endfor %}"},
      {"tojson_of_100000_numbers",
       "{% set l = range(100000)|list %}{% for i in range(10) %}{% set x = "
       "l|tojson %}{% endfor %}"},
      {"join_of_100000_texts",
       "{% set l = ('ab,' * 100000).split(',') %}{% for i in range(10) "
       "%}{% set x = l|join(',') %}{% endfor %}"},
      {"sort_of_200000",
       "{% set l = range(200000)|list|reverse|list %}{% for "
       "i in range(3) %}{% set x = l|sort %}{% endfor %}"},
      {"list_concatenation",
       "{% set l = range(100000)|list %}{% for i in "
       "range(30) %}{% set x = l + l %}{% endfor %}"},
      {"loop_over_200000_items",
       "{% for x in (range(100000)|list) + "
       "(range(100000)|list) %}{% endfor %}"},
      {"undefined_attribute_lookups",
       "{% for i in range(300000) %}{% set x = nothing.a.b.c %}{% endfor %}"},
      {"text_doubled", "{% set ns = namespace(t=s) %}{% for i in range(8) %}{% set ns.t = ns.t ~ ns.t %}{% endfor %}"},
      {"copies_of_64MiB",
       "{% set ns = namespace(t=s) %}{% for i in range(6) %}{% set ns.t = ns.t ~ ns.t %}{% endfor %}"
       "{% for i in range(20) %}{% set x = ns.t ~ 'a' %}{% endfor %}"},
      {"copies_of_64MiB_one_part",
       "{% set ns = namespace(t=s) %}{% for i in range(6) %}{% set ns.t = ns.t ~ ns.t %}{% endfor %}"
       "{% set t = ns.t|upper %}{% for i in range(20) %}{% set x = t ~ 'a' %}{% endfor %}"},
      {"copies_of_256KiB", "{% set t = s[:262144] %}{% for i in range(4000) %}{% set x = t ~ 'a' %}{% endfor %}"},
      {"copies_of_1MiB", "{% for i in range(1000) %}{% set x = s ~ 'a' %}{% endfor %}"},
      {"copies_of_4MiB", "{% set t = (s ~ s ~ s ~ s)|upper %}{% for i in range(250) %}{% set x = t ~ 'a' %}{% endfor %}"},
      {"output_of_1MiB", "{% for i in range(30) %}{{ s }}{% endfor %}"},
      // Wide texts written per item, and linear work inside single calls.
      {"indent_by_a_million", "{% set t = 'a\n' * 50 %}{% set x = t|indent(1000000) %}"},
      {"tojson_indented_by_a_million", "{% set l = range(50)|list %}{% set x = l|tojson(indent=1000000) %}"},
      {"tojson_with_1MiB_separators", "{% set l = range(50)|list %}{% set x = l|tojson(separators=(s, ':')) %}"},
      {"join_with_a_1MiB_separator", "{% set l = range(50)|list %}{% set x = l|join(s) %}"},
      {"replace_of_nothing_by_1MiB", "{% set x = ('a' * 50).replace('', s) %}"},
      {"pop_front_of_400000",
       "{% set l = range(400000)|list %}{% for i in range(3000) %}{% set x = l.pop(0) %}{% endfor %}"},
      {"macro_of_2000_parameters", "{% macro f(" + args("p", 1) + [] {
         std::string p;
         for (int i = 1; i < 2000; ++i) p += ", p" + std::to_string(i);
         return p;
       }() + ") %}{% endmacro %}{% for i in range(20) %}{% set x = f(" + args("1", 2000) + ") %}{% endfor %}"},
      {"set_on_a_namespace_of_4000", "{% set ns = namespace(" + [] {
         std::string p;
         for (int i = 0; i < 4000; ++i) p += (i ? ", k" : "k") + std::to_string(i) + "=0";
         return p;
       }() + ") %}{% for i in range(3000) %}{% set ns.k3999 = i %}{% endfor %}"},
      {"floats_near_1e307_printed",
       "{% set ns = namespace(f=1.0) %}{% for i in range(307) %}{% set ns.f = ns.f * 10.0 %}{% endfor %}"
       "{% for i in range(20000) %}{% set x = ns.f|string %}{% endfor %}"},
      {"equality_of_a_million_bytes",
       "{% set a = s[:1000000] %}{% set b = a ~ '' %}{% for i in range(300) %}{% set x = a == b %}{% endfor %}"},
      {"search_of_a_periodic_needle",
       "{% set n = s[:524288] ~ 'c' %}{% for i in range(100) %}{% if n in s %}{% endif %}{% endfor %}"},
      {"undefined_name_of_20000_bytes_kept",
       "{% set l = [] %}{% for i in range(3000) %}{% set _ = l.append(" + std::string(20000, 'u') +
           ") %}{% endfor %}"},
      {"dict_of_100000_ordinary_keys_sorted", "", int64_t{1} << 40, [] { return dict_sorted(false); }},
      {"dict_of_100000_keys_of_one_unkeyed_hash_sorted", "", int64_t{1} << 40, [] { return dict_sorted(true); }},
      {"spin_nested_loops_base_budget",
       "{% for i in range(100000) %}{% for j in range(100000) %}{% endfor %}{% "
       "endfor %}",
       10'000'000},
      {"spin_over_messages_base_budget",
       "{% for i in range(100000) %}{% for j in range(100000) %}{% for m in messages %}{% if m.role == "
       "'x' %}{% endif %}{% endfor %}{% endfor %}{% endfor %}",
       10'000'000},
  };
  return value;
}

void BM_RenderCost(benchmark::State &state, const Row *row) {
  common_log_set_verbosity_thold(-1);
  common_chat_templates_ptr templates = tavllm::testing::large_text_templates(row->build ? row->build() : row->body);
  const common_chat_templates_inputs inputs = tavllm::testing::large_text_inputs();
  for (auto _ : state) {
    { std::ofstream("/proc/self/clear_refs") << "5"; }  // resets the peak resident size
    const long rss_before = status_kib("VmRSS:");
    const jinja::render_limits_scope limits({.steps = row->steps, .bytes = uint64_t{8} << 30});
    const double start = tavllm::bench::cpu_seconds(CLOCK_THREAD_CPUTIME_ID);
    std::string error;
    try {
      common_chat_templates_apply(templates.get(), inputs);
    } catch (const jinja::bound_exceeded &e) {
      error = e.what();
    } catch (const std::exception &e) {
      error = e.what();
    }
    const double cpu = tavllm::bench::cpu_seconds(CLOCK_THREAD_CPUTIME_ID) - start;
    const jinja::render_usage usage = limits.usage();
    const double charged = static_cast<double>(usage.peak_bytes);
    state.counters["steps"] = static_cast<double>(usage.steps);
    state.counters["cpu_s"] = cpu;
    state.counters["ns_per_step"] = cpu * 1e9 / static_cast<double>(std::max<int64_t>(usage.steps, 1));
    state.counters["charged_MiB"] = charged / (1 << 20);
    state.counters["heap_ratio"] =
        charged > 0 ? static_cast<double>(status_kib("VmHWM:") - rss_before) * 1024 / charged : 0;
    if (!error.empty() && row->steps == int64_t{1} << 40) state.SkipWithError(error.c_str());
  }
}

const bool kRegistered = [] {
  for (const Row &row : rows()) {
    benchmark::RegisterBenchmark(row.name, BM_RenderCost, &row)->Iterations(1)->Unit(benchmark::kMillisecond);
  }
  return true;
}();

}  // namespace
