// Chat templates that nest or chain one rule of the template grammar n
// deep, for the tests of what a GGUF's chat template may hold.
#pragma once

#include <ostream>
#include <string>

namespace tavllm::testing {

inline std::string repeat_text(const std::string& s, int n) {
  std::string out;
  out.reserve(s.size() * static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// The conversation part every template of the table ends with, so that
// llama.cpp's rendering (its capability probes, its parser generator) finds
// the messages.
inline constexpr const char* kTemplateMessages =
    "{% for m in messages %}{{ m.role }}: {{ m.content }}\n{% endfor %}"
    "{% if add_generation_prompt %}assistant:{% endif %}";

struct TemplateRule {
  const char* name;
  const char* head;
  const char* open;  // repeated n times
  const char* middle;
  const char* close;  // repeated n times
  const char* tail;
  // How llama.cpp takes the text as deep as the check admits: it evaluates
  // it (kRuns), parses and frees it but skips it when rendering (kSkipped:
  // the values or names it needs do not exist there), or cannot parse it
  // at all (kUnparsed: not loaded).
  enum Llama { kRuns, kSkipped, kUnparsed } llama;

  std::string text(int n) const {
    std::string deep = std::string(head) + repeat_text(open, n) + middle + repeat_text(close, n) + tail;
    if (llama == kSkipped) deep = "{% if messages|length > 99 %}" + deep + "{% endif %}";
    return deep + kTemplateMessages;
  }
};

inline constexpr TemplateRule kTemplateRules[] = {
    {"parentheses", "{{ ", "(", "1", ")", " }}", TemplateRule::kRuns},
    {"list", "{{ ", "[", "1", "]", " }}", TemplateRule::kRuns},
    {"dict", "{{ ", "{'a': ", "1", "}", " }}", TemplateRule::kRuns},
    {"call_arguments", "{% macro f(x) %}{{ x }}{% endmacro %}{{ ", "f(", "1", ")", " }}", TemplateRule::kRuns},
    {"subscript", "{% set x = [0] %}{{ ", "x[", "0", "]", " }}", TemplateRule::kRuns},
    {"subscripts", "{{ 'a'", "[0]", "", "", " }}", TemplateRule::kRuns},
    {"attributes", "{{ x", ".a", "", "", " }}", TemplateRule::kSkipped},
    {"calls", "{{ f", "()", "", "", " }}", TemplateRule::kSkipped},
    {"filters", "{{ 'a'", "|upper", "", "", " }}", TemplateRule::kRuns},
    {"test_arguments", "{{ ", "x is sameas(", "1", ")", " }}", TemplateRule::kSkipped},
    {"plus", "{{ 1", " + 1", "", "", " }}", TemplateRule::kRuns},
    {"minus", "{{ 1", " - 1", "", "", " }}", TemplateRule::kRuns},
    {"times", "{{ 1", " * 1", "", "", " }}", TemplateRule::kRuns},
    {"divide", "{{ 1", " / 1", "", "", " }}", TemplateRule::kRuns},
    {"floor_divide", "{{ 1", " // 1", "", "", " }}", TemplateRule::kUnparsed},
    {"modulo", "{{ 1", " % 1", "", "", " }}", TemplateRule::kRuns},
    {"power", "{{ 1", " ** 1", "", "", " }}", TemplateRule::kUnparsed},
    {"tilde", "{{ 'a'", " ~ 'a'", "", "", " }}", TemplateRule::kRuns},
    {"tilde_and_plus", "{{ 'a'", " ~ 'a' + 'a'", "", "", " }}", TemplateRule::kRuns},
    {"and", "{{ 1", " and 1", "", "", " }}", TemplateRule::kRuns},
    {"or", "{{ 0", " or 0", "", "", " }}", TemplateRule::kRuns},
    {"equal", "{{ 1", " == 1", "", "", " }}", TemplateRule::kRuns},
    {"not_equal", "{{ 1", " != 1", "", "", " }}", TemplateRule::kRuns},
    {"less", "{{ 1", " < 1", "", "", " }}", TemplateRule::kSkipped},
    {"greater_or_equal", "{{ 1", " >= 1", "", "", " }}", TemplateRule::kSkipped},
    {"in", "{{ 'a'", " in 'a'", "", "", " }}", TemplateRule::kSkipped},
    {"not_in", "{{ 'a'", " not in 'a'", "", "", " }}", TemplateRule::kSkipped},
    {"not", "{{ ", "not ", "1", "", " }}", TemplateRule::kRuns},
    {"minus_sign", "{{ ", "- ", "1", "", " }}", TemplateRule::kUnparsed},
    {"ternary", "{{ ", "1 if true else ", "1", "", " }}", TemplateRule::kRuns},
    {"elif", "{% if false %}", "{% elif false %}", "", "", "{% endif %}", TemplateRule::kRuns},
    {"elif_else", "{% if false %}", "{% elif false %}", "{% else %}x", "", "{% endif %}", TemplateRule::kRuns},
    {"if", "", "{% if true %}", "x", "{% endif %}", "", TemplateRule::kRuns},
    {"for", "", "{% for i in [1] %}", "x", "{% endfor %}", "", TemplateRule::kRuns},
    {"macro", "", "{% macro m() %}", "x", "{% endmacro %}", "", TemplateRule::kRuns},
    {"set_block", "", "{% set t %}", "x", "{% endset %}", "", TemplateRule::kRuns},
    {"filter_block", "", "{% filter upper %}", "x", "{% endfilter %}", "", TemplateRule::kRuns},
    {"call_block", "{% macro m() %}{{ caller() }}{% endmacro %}", "{% call m() %}", "x", "{% endcall %}", "",
     TemplateRule::kRuns},
    {"with", "", "{% with %}", "x", "{% endwith %}", "", TemplateRule::kUnparsed},
    {"loop_control", "", "{% for i in [1] %}{% if false %}{% break %}{% endif %}", "x", "{% endfor %}", "",
     TemplateRule::kRuns},
    {"generation", "", "{% generation %}{% if true %}", "x", "{% endif %}{% endgeneration %}", "", TemplateRule::kRuns},
};

// Test names and failure messages show a rule by its name.
inline void PrintTo(const TemplateRule& rule, std::ostream* out) { *out << rule.name; }

}  // namespace tavllm::testing
