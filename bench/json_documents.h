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

// Texts of a multilingual conversation: Latin, accented, CJK, Cyrillic,
// Greek and emoji, as non-English users write them.
inline const char* const kMultilingualPhrases[] = {
    "The quick brown fox jumps over the lazy dog.",
    "Le cœur déçu mais l'âme plutôt naïve, Louÿs rêva de crapaüter en canoë au delà des îles.",
    "日本語のテキストと中文文本混合在一起，用于测试解析速度。東京都の天気はどうですか？",
    "Съешь же ещё этих мягких французских булок, да выпей чаю. Привет, мир!",
    "Ξεσκεπάζω την ψυχοφθόρα βδελυγμία. Καλημέρα κόσμε!",
    "Emoji: 😀🚀🌍✨👍🏽 🇯🇵 and \"quoted\" text\twith a tab.",
    "Größe: 12 × 7 — naïve façade, señor. Ça coûte 15 €.",
};
inline constexpr int kMultilingualPhraseCount = 7;
inline const char* const kMultilingualLangs[] = {"en", "fr", "ja", "ru", "el", "zh"};

// An OpenAI-style chat request of about `bytes` bytes of JSON text in many
// languages: 40 tool definitions, then user, assistant, tool-call and tool
// messages whose texts mix scripts; tool-call arguments and tool results are
// JSON texts.
inline Json multilingual_chat_request(std::size_t bytes) {
  const auto phrase = [](int k) { return std::string(kMultilingualPhrases[k % kMultilingualPhraseCount]); };
  Json tools = Json::array();
  for (int k = 0; k < 40; ++k) {
    Json properties = Json::object();
    properties["query"] = Json{{"type", "string"}, {"description", phrase(k + 1)}};
    properties["limit"] = Json{{"type", "integer"}, {"minimum", 0}, {"maximum", 100}};
    properties["lang"] = Json{{"type", "string"}, {"enum", Json::array({"en", "fr", "ja", "zh", "ru", "el"})}};
    Json params = Json{{"type", "object"}, {"properties", properties}, {"required", Json::array({"query"})}};
    tools.push_back(Json{{"type", "function"},
                         {"function", {{"name", "tool_" + std::to_string(k)},
                                       {"description", phrase(k) + " " + phrase(k + 3)},
                                       {"parameters", params}}}});
  }
  Json messages = Json::array();
  messages.push_back(Json{{"role", "system"}, {"content", phrase(0) + " " + phrase(1) + " " + phrase(2)}});
  std::size_t size = 0;
  for (int i = 0; size < bytes; ++i) {
    std::string content = std::to_string(i) + ": ";
    for (int k = 0; k < i % 5 + 1; ++k) content += phrase(i % 7 + k) + " ";
    content += "\n";
    Json m = Json::object();
    std::size_t extra = 0;
    switch (i % 4) {
      case 0: m["role"] = "user"; m["content"] = content; break;
      case 1: {
        const Json arguments = Json{{"query", phrase(i)}, {"lang", kMultilingualLangs[i % 6]}, {"limit", i % 100}};
        const std::string text = dump_json(arguments);
        extra = text.size();
        m["role"] = "assistant";
        m["content"] = content;
        m["tool_calls"] = Json::array({Json{{"id", "call_" + std::to_string(i)}, {"type", "function"},
                                            {"function", {{"name", "tool_" + std::to_string(i % 40)}, {"arguments", text}}}}});
        break;
      }
      case 2: {
        const Json result = Json{{"results", Json::array({phrase(i), phrase(i + 2)})}, {"count", i % 17}};
        const std::string text = dump_json(result);
        extra = text.size();
        m["role"] = "tool";
        m["tool_call_id"] = "call_" + std::to_string(i - 1);
        m["content"] = text;
        break;
      }
      default: m["role"] = "assistant"; m["content"] = content; break;
    }
    size += content.size() + extra + 16;
    messages.push_back(std::move(m));
  }
  return Json{{"model", "qwen2.5-7b-instruct"}, {"temperature", 0.7}, {"top_p", 0.95},
              {"max_tokens", 1024}, {"stream", false}, {"messages", messages}, {"tools", tools}};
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
