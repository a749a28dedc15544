// The request that the cost rows of llama.cpp's Jinja engine render on (the
// test in this folder and bench/llama_render_cost_bench.cc): seven messages,
// more than llama.cpp's load probes render, the first holding 1 MiB of "ab"
// and the second 512 KiB of "a" (a request's texts: one part each), and a
// template that binds them to `s` and `h` before `body` runs.
#pragma once

#include <chat.h>

#include <string>

namespace tavllm::testing {

inline common_chat_templates_ptr large_text_templates(const std::string& body) {
  const std::string text =
      "{% if messages|length > 6 %}{% set s = messages[0].content %}{% set h = messages[1].content %}" + body +
      "{% endif %}";
  return common_chat_templates_init(nullptr, text, "<s>", "</s>");
}

inline common_chat_templates_inputs large_text_inputs() {
  common_chat_templates_inputs inputs;
  for (int i = 0; i < 7; ++i) {
    common_chat_msg m;
    m.role = i % 2 == 0 ? "user" : "assistant";
    m.content = i == 0 ? std::string(1 << 20, 'a') : i == 1 ? std::string(1 << 19, 'a') : "Hi";
    if (i == 0) {
      for (size_t k = 1; k < m.content.size(); k += 2) m.content[k] = 'b';
    }
    inputs.messages.push_back(m);
  }
  return inputs;
}

}  // namespace tavllm::testing
