// Documents shared by the JSON benchmarks. scripts/json_bench_python.py
// builds the same documents to time Python's json and jsonschema on this
// machine; keep the two recipes in step.
#pragma once

#include <string>

#include "core/json.h"

namespace tavllm::bench {

// An OpenAI-style chat request of about `bytes` bytes of JSON text: many
// messages with prose, non-ASCII text, escapes and tool calls, and tools.
inline Json chat_request(std::size_t bytes) {
  Json messages = Json::array();
  std::size_t size = 0;
  const char* roles[] = {"system", "user", "assistant"};
  for (int i = 0; size < bytes; ++i) {
    Json m = Json::object();
    m["role"] = roles[i % 3];
    std::string content = "Message " + std::to_string(i) + ": ";
    for (int k = 0; k < i % 7 + 1; ++k) content += "The quick brown fox jumps over the lazy dog. ";
    content += "caf\u00e9 \u2615 \"quoted\"\n";
    m["content"] = content;
    if (i % 15 == 2) {
      Json call = Json::object();
      call["id"] = "call_" + std::to_string(i);
      call["type"] = "function";
      call["function"] = Json{{"name", "read_file"},
                              {"arguments", "{\"path\": \"src/file_" + std::to_string(i) +
                                                ".txt\", \"limit\": " + std::to_string(i * 3) + "}"}};
      m["tool_calls"] = Json::array({call});
    }
    size += content.size() + 60;
    messages.push_back(std::move(m));
  }
  Json params = parse_json(R"({"type": "object", "properties": {"path": {"type": "string"},
      "limit": {"type": "integer", "minimum": 0}}, "required": ["path"]})");
  Json tool = Json{{"type", "function"},
                   {"function", {{"name", "read_file"}, {"description", "Reads a file."}, {"parameters", params}}}};
  return Json{{"model", "qwen2.5-7b-instruct"}, {"temperature", 0.7}, {"top_p", 0.95},
              {"max_tokens", 1024}, {"stream", false}, {"messages", messages}, {"tools", Json::array({tool})}};
}

// An array of `count` numbers: odd places integers, even places floats.
inline Json number_array(std::size_t count) {
  Json a = Json::array();
  for (std::size_t k = 0; k < count; ++k) {
    if (k % 2) a.push_back(static_cast<std::int64_t>(k * 7919 % 1000003));
    else a.push_back(static_cast<double>(k) * 0.37 + 1.0 / 3.0);
  }
  return a;
}

// An object of `count` members "key_<k>": k.
inline std::string object_text(std::size_t count) {
  std::string s = "{";
  for (std::size_t k = 0; k < count; ++k) {
    if (k) s += ", ";
    s += "\"key_" + std::to_string(k) + "\": " + std::to_string(k);
  }
  return s + "}";
}

}  // namespace tavllm::bench
