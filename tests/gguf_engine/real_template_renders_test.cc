// llama.cpp's renders of the real chat templates (its models/templates), as
// the llama.cpp runtime asks for them (common_chat_templates_apply), on an
// ordinary, a long and an agent conversation: prompt text and the format,
// grammar, triggers, stops and parser the runtime reads. A digest of each
// is checked in (tests/data/gguf/real_template_renders.txt), so that any
// change to how llama.cpp's engine renders shows here byte for byte.
//
// To write the file anew (after a deliberate change of llama.cpp):
//   TAVLLM_WRITE_RENDERS=1 gguf_engine_tests --gtest_filter='RealTemplateRenders.*'
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "core/json.h"
#include "support/agent_conversation.h"

#include <chat.h>

namespace tavllm::gguf {
namespace {

const std::filesystem::path kTemplates = std::filesystem::path(TAVLLM_LLAMA_CPP_DIR) / "models" / "templates";
const std::filesystem::path kDigests = std::filesystem::path(TAVLLM_TEST_DATA_DIR) / "gguf" / "real_template_renders.txt";

// FNV-1a, 64 bits: stable across builds and machines.
uint64_t fnv1a(const std::string& text) {
  uint64_t h = 14695981039346656037ull;
  for (const unsigned char c : text) h = (h ^ c) * 1099511628211ull;
  return h;
}

// strftime_now's texts of today (the real templates print the date in these
// forms) become "<date>": the digests then hold on any day.
std::string without_today(std::string text) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  for (const char* format : {"%Y-%m-%d", "%d %b %Y", "%B %d, %Y", "%b %d %Y"}) {
    char buf[64];
    const size_t n = std::strftime(buf, sizeof buf, format, &local);
    const std::string date(buf, n);
    for (size_t at = text.find(date); at != std::string::npos; at = text.find(date, at)) {
      text.replace(at, date.size(), "<date>");
    }
  }
  return text;
}

const Json& tools() {
  static const Json value = parse_json(R"([
    {"type": "function", "function": {"name": "read_file", "description": "Read a file of the project.",
      "parameters": {"type": "object", "properties": {"path": {"type": "string", "description": "Path"}},
        "required": ["path"]}}},
    {"type": "function", "function": {"name": "get_weather", "description": "Weather of a city.",
      "parameters": {"type": "object", "properties": {"city": {"type": "string"},
        "unit": {"type": "string", "enum": ["celsius", "fahrenheit"]}}, "required": ["city"]}}}])");
  return value;
}

struct Conversation {
  const char* name;
  Json messages;
  bool with_tools;
};

std::vector<Conversation> conversations() {
  Json ordinary = parse_json(R"([
    {"role": "system", "content": "You are a helpful assistant."},
    {"role": "user", "content": "Hello, who are you?"},
    {"role": "assistant", "content": "I am an assistant."},
    {"role": "user", "content": "What can you do?"}])");
  Json long_chat = Json::array({{{"role", "system"}, {"content", "Answer briefly."}}});
  for (int i = 0; i < 30; ++i) {
    long_chat.push_back({{"role", "user"}, {"content", "Question " + std::to_string(i) + ": what is " +
                                                           std::to_string(i) + " + " + std::to_string(i) + "?"}});
    long_chat.push_back({{"role", "assistant"}, {"content", std::to_string(2 * i)}});
  }
  long_chat.push_back({{"role", "user"}, {"content", "Thanks, and 100 + 1?"}});
  return {{"ordinary", ordinary, false}, {"long", long_chat, false}, {"agent", testing::agent_conversation(6), true}};
}

// What the runtime takes from a render, as one text.
std::string render_text(const common_chat_templates* templates, const Conversation& c) {
  common_chat_templates_inputs inputs;
  inputs.messages = common_chat_msgs_parse_oaicompat(common_json::parse(dump_json(c.messages)));
  if (c.with_tools) inputs.tools = common_chat_tools_parse_oaicompat(common_json::parse(dump_json(tools())));
  inputs.add_generation_prompt = true;
  inputs.reasoning_format = COMMON_REASONING_FORMAT_NONE;
  inputs.now = std::chrono::system_clock::from_time_t(1'700'000'000);
  inputs.parallel_tool_calls = common_chat_templates_get_caps(templates)["supports_parallel_tool_calls"];
  const common_chat_params p = common_chat_templates_apply(templates, inputs);
  std::ostringstream out;
  out << "format=" << common_chat_format_name(p.format) << "\nprompt=" << p.prompt << "\ngrammar=" << p.grammar
      << "\nlazy=" << p.grammar_lazy << "\ngeneration_prompt=" << p.generation_prompt << "\nparser=" << p.parser;
  for (const auto& t : p.grammar_triggers) out << "\ntrigger=" << static_cast<int>(t.type) << ":" << t.value;
  for (const auto& s : p.preserved_tokens) out << "\npreserved=" << s;
  for (const auto& s : p.additional_stops) out << "\nstop=" << s;
  return without_today(out.str());
}

// "<template> <conversation> <digest>" for every render; a template or a
// render that fails gives the digest of its error text.
std::map<std::string, std::string> digests() {
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(kTemplates)) {
    if (entry.path().extension() == ".jinja") files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  std::map<std::string, std::string> out;
  for (const auto& file : files) {
    std::ifstream in(file, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    common_chat_templates_ptr templates;
    std::string init_error;
    try {
      templates = common_chat_templates_init(nullptr, text, "<s>", "</s>");
    } catch (const std::exception& e) {
      init_error = std::string("init error: ") + e.what();
    }
    for (const Conversation& c : conversations()) {
      std::string rendered = init_error;
      if (templates) {
        try {
          rendered = render_text(templates.get(), c);
        } catch (const std::exception& e) {
          rendered = std::string("error: ") + e.what();
        }
      }
      char hex[17];
      std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(fnv1a(rendered)));
      out[file.filename().string() + " " + c.name] = hex;
    }
  }
  return out;
}

TEST(RealTemplateRenders, SameAsRecorded) {
  const std::map<std::string, std::string> now = digests();
  ASSERT_GE(now.size(), 3u * 60);
  if (std::getenv("TAVLLM_WRITE_RENDERS")) {
    std::filesystem::create_directories(kDigests.parent_path());
    std::ofstream out(kDigests);
    for (const auto& [key, digest] : now) out << key << " " << digest << "\n";
    GTEST_SKIP() << "wrote " << kDigests;
  }
  std::map<std::string, std::string> recorded;
  std::ifstream in(kDigests);
  ASSERT_TRUE(in) << kDigests;
  std::string name, conversation, digest;
  while (in >> name >> conversation >> digest) recorded[name + " " + conversation] = digest;
  for (const auto& [key, digest] : now) {
    const auto it = recorded.find(key);
    EXPECT_TRUE(it != recorded.end() && it->second == digest) << key;
  }
  EXPECT_EQ(recorded.size(), now.size());
}

}  // namespace
}  // namespace tavllm::gguf
