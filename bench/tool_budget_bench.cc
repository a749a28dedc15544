// What the largest tool sets the tool budget accepts (gguf_engine/
// tool_budget.h) cost llama.cpp's chat code: CPU time of one
// common_chat_templates_apply per set and template, as the runtime calls it
// (Jinja, a generation prompt, tool choice "auto", parallel calls where the
// template has them). Each set is first checked to pass the budget; the
// sets sit at one limit each (or, for the Twilio-shaped one, are shaped
// like the largest real set at hand). Run with --benchmark_filter to pick
// a template or a set; the numbers to read are the CPU column. The rows
// RequiredNames/* time the budget's own check of a tool listing 180,000
// "required" names, chosen to share one std::hash value or ordinary.
#include <benchmark/benchmark.h>
#include <chat.h>
#include <log.h>

#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "core/errors.h"
#include "core/json.h"
#include "gguf_engine/tool_budget.h"
#include "support/std_hash_keys.h"

namespace {

using tavllm::Json;

Json tool(const std::string& name, Json parameters, const std::string& description = "A tool.") {
  Json function = {{"name", name}, {"description", description}};
  function["parameters"] = std::move(parameters);
  return {{"type", "function"}, {"function", std::move(function)}};
}

// `count` string properties named by `name(i)`, the first `required` required.
Json object_schema(int count, int required, const std::function<std::string(int)>& name,
                   const std::string& description = "") {
  Json properties = Json::object();
  Json names = Json::array();
  for (int i = 0; i < count; ++i) {
    Json property = {{"type", "string"}};
    if (!description.empty()) property["description"] = description;
    properties[name(i)] = std::move(property);
    if (i < required) names.push_back(name(i));
  }
  return {{"type", "object"}, {"properties", std::move(properties)}, {"required", std::move(names)}};
}

std::string ascii_name(int i) { return "p" + std::to_string(i); }

// Names without ASCII letters or digits: llama.cpp's rule names for them
// coincide, which makes its optional-property rules the slowest.
std::string cjk_name(int i) {
  std::string s;
  const int c = 0x4E00 + i;
  s += static_cast<char>(0xE0 | (c >> 12));
  s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
  s += static_cast<char>(0x80 | (c & 0x3F));
  return s;
}

Json tools_of(int count, const std::function<Json(int)>& make) {
  Json tools = Json::array();
  for (int i = 0; i < count; ++i) tools.push_back(make(i));
  return tools;
}

namespace testing = tavllm::testing;

// One tool of 8 properties that lists 10,800 names as required: chosen ones
// made of `bytes`, or ordinary ones.
Json required_names(std::optional<testing::KeyBytes> bytes) {
  constexpr size_t kNames = 10'800;
  const std::vector<std::string> names =
      bytes ? testing::texts_sharing_std_hash(kNames, *bytes) : testing::ordinary_texts(kNames);
  Json schema = object_schema(8, 0, ascii_name);
  for (const std::string& name : names) schema["required"].push_back(name);
  return Json::array({tool("t", std::move(schema))});
}

struct ToolSet {
  const char* name;
  std::function<Json()> make;
};

const std::vector<ToolSet>& tool_sets() {
  static const std::vector<ToolSet> sets = {
      {"optional_pairs_2x256",
       [] {
         return tools_of(2, [](int i) { return tool("t" + std::to_string(i), object_schema(256, 0, ascii_name)); });
       }},
      {"optional_shared_names_161", [] { return Json::array({tool("t", object_schema(161, 0, cjk_name))}); }},
      {"required_512", [] { return Json::array({tool("t", object_schema(512, 512, ascii_name))}); }},
      {"tools_256",
       [] {
         return tools_of(256, [](int i) { return tool("t" + std::to_string(i), object_schema(3, 1, ascii_name)); });
       }},
      {"units_enum_10921",
       [] {
         Json values = Json::array();
         for (int i = 0; i < 10921; ++i) values.push_back("v" + std::to_string(i));
         return Json::array({tool("t", {{"enum", std::move(values)}})});
       }},
      {"units_anyof_2519",
       [] {
         Json branches = Json::array();
         for (int i = 0; i < 2519; ++i) branches.push_back({{"type", "string"}, {"const", "c" + std::to_string(i)}});
         return Json::array({tool(
             "t",
             {{"type", "object"}, {"properties", {{"x", {{"anyOf", std::move(branches)}}}}}, {"required", {"x"}}})});
       }},
      {"units_60_levels_over_120",
       [] {
         Json value = object_schema(120, 120, ascii_name);
         for (int i = 0; i < 60; ++i)
           value = {{"type", "object"}, {"properties", {{"a", std::move(value)}}}, {"required", {"a"}}};
         return Json::array({tool("t", std::move(value))});
       }},
      {"patterns_256",
       [] {
         Json schema = object_schema(256, 256, ascii_name);
         for (auto& [name, property] : schema["properties"].items()) property["pattern"] = "^[a-z]+$";
         return Json::array({tool("t", std::move(schema))});
       }},
      {"ref_chain_64",
       [] {
         // 64 definitions, each holding the next 3 object levels down.
         Json defs = Json::object();
         for (int i = 0; i < 63; ++i) {
           Json value = {{"$ref", "#/$defs/d" + std::to_string(i + 1)}};
           for (int l = 0; l < 3; ++l)
             value = {{"type", "object"}, {"properties", {{"a", std::move(value)}}}, {"required", {"a"}}};
           defs["d" + std::to_string(i)] = std::move(value);
         }
         defs["d63"] = {{"type", "string"}};
         return Json::array({tool("t", {{"type", "object"},
                                        {"properties", {{"x", {{"$ref", "#/$defs/d0"}}}}},
                                        {"required", {"x"}},
                                        {"$defs", std::move(defs)}})});
       }},
      // "required" names as many as the units admit, chosen to share one
      // std::hash value or ordinary: llama.cpp's converter keeps them in a
      // set of its own (keyed by the bootstrap's patch 0002).
      {"required_names_10800_chosen", [] { return required_names(testing::KeyBytes::kAscii); }},
      {"required_names_10800_ordinary", [] { return required_names(std::nullopt); }},
      {"twilio_shaped",
       [] {
         Json tools = Json::array();
         tools.push_back(tool("CreateSiprec", object_schema(205, 2, ascii_name, "The value of a parameter."), "desc"));
         tools.push_back(tool("CreateStream", object_schema(205, 3, ascii_name, "The value of a parameter."), "desc"));
         tools.push_back(tool("CreateParticipant", object_schema(50, 4, ascii_name, "A participant setting."), "desc"));
         for (int i = 0; i < 194; ++i) {
           tools.push_back(tool("Tool" + std::to_string(i), object_schema(8, 2, ascii_name, "The SID of the resource."),
                                std::string(300, 'd')));
         }
         return tools;
       }},
  };
  return sets;
}

const char* const kTemplates[] = {
    "Qwen-Qwen2.5-7B-Instruct",
    "google-gemma-4-31B-it",
    "CohereForAI-c4ai-command-r-plus-tool_use",
    "MiniMax-M3",
    "Qwen3-Coder",
    "meetkai-functionary-medium-v3.2",
    "openai-gpt-oss-120b",
    "Kimi-K3",
    "LFM2-8B-A1B",
};

std::string read_template(const std::string& name) {
  std::ifstream in(std::string(TAVLLM_LLAMA_CPP_DIR) + "/models/templates/" + name + ".jinja");
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void BM_ApplyWithTools(benchmark::State& state, std::string template_name, const ToolSet* set) {
  common_log_set_verbosity_thold(-1);
  const Json tools = set->make();
  try {
    tavllm::gguf::check_tool_budget(tools);
  } catch (const tavllm::HttpError& e) {
    state.SkipWithError(e.detail().c_str());
    return;
  }
  common_chat_templates_ptr templates =
      common_chat_templates_init(nullptr, read_template(template_name), "<s>", "</s>");
  common_chat_templates_inputs inputs;
  inputs.use_jinja = true;
  inputs.add_generation_prompt = true;
  inputs.reasoning_format = COMMON_REASONING_FORMAT_NONE;
  common_chat_msg message;
  message.role = "user";
  message.content = "Hello";
  inputs.messages.push_back(message);
  inputs.tools = common_chat_tools_parse_oaicompat(common_json::parse(tavllm::dump_json(tools)));
  inputs.tool_choice = COMMON_CHAT_TOOL_CHOICE_AUTO;
  inputs.parallel_tool_calls = common_chat_templates_get_caps(templates.get())["supports_parallel_tool_calls"];
  for (auto _ : state) {
    try {
      benchmark::DoNotOptimize(common_chat_templates_apply(templates.get(), inputs));
    } catch (const std::exception& e) {
      state.SkipWithError(e.what());
      return;
    }
  }
}

const bool kRegistered = [] {
  for (const char* name : kTemplates) {
    for (const ToolSet& set : tool_sets()) {
      benchmark::RegisterBenchmark((std::string(name) + "/" + set.name).c_str(), BM_ApplyWithTools, name, &set)
          ->Unit(benchmark::kMillisecond)
          ->Iterations(1)
          ->Repetitions(2)
          ->ReportAggregatesOnly(false);
    }
  }
  return true;
}();

// The budget's check of a tool listing 180,000 "required" names (refused for
// its schema units once its walk is done): its sets are keyed, so names
// chosen to share one std::hash value cost what ordinary names cost.
void BM_CheckRequiredNames(benchmark::State& state, bool chosen) {
  constexpr size_t kNames = 180'000;
  const std::vector<std::string> names =
      chosen ? testing::texts_sharing_std_hash(kNames, testing::KeyBytes::kAny) : testing::ordinary_texts(kNames);
  Json schema = object_schema(8, 0, ascii_name);
  for (const std::string& name : names) schema["required"].push_back(name);
  const Json tools = Json::array({tool("t", std::move(schema))});
  for (auto _ : state) {
    try {
      tavllm::gguf::check_tool_budget(tools);
      state.SkipWithError("accepted");
      return;
    } catch (const tavllm::HttpError&) {
    }
  }
}
BENCHMARK_CAPTURE(BM_CheckRequiredNames, chosen, true)->Name("RequiredNames/chosen")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_CheckRequiredNames, ordinary, false)
    ->Name("RequiredNames/ordinary")
    ->Unit(benchmark::kMillisecond);

}  // namespace
