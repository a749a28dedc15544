// How much of a request's step budget llama.cpp's engine (as patched by the
// bootstrap) takes for honest requests on the real chat templates of
// llama.cpp's models/templates: the largest real tool set (197 tools shaped
// like Twilio's MCP server's) and coding agents' conversations whose tool
// results are source files (3-9 KB up to 101 messages, 2-6 KB up to 403, 16
// results of 256 KB; and 1,003 messages of 0.5-1.5 KB, long to render on the
// look-back templates: pick it with --benchmark_filter=a1003). Counters:
//   steps   steps taken by common_chat_templates_apply
//   share   steps over the request's budget (gguf_engine/llama_engine.cc:
//           10,000,000 + 530 per message squared, at most 13,200,000,000);
//           must stay well under 1
//   backstop  CPU over the CPU backstop of that budget (jinja/bounds.h:
//           backstop_ns_per_step per step of the budget); must stay far
//           under 1
//   heap    the most the rendering thread held (core/heap_tally.h, as the
//           server counts it) over the memory backstop of the request's
//           byte budget (jinja/bounds.h heap_backstop: four times the bytes
//           of promptcraft's conversation_limits, and 64 MiB); must stay
//           far under 1
//   ns_per_step, cpu_s, peak_MiB (bytes charged at most), heap_MiB
// Each request row runs again untallied (<row>/untallied): the tally's cost
// is the difference of their cpu_s.
// The rows named <template>/load are the capability probes of a model's load
// (common_chat_templates_init and the trial render gguf_engine makes), with
// share and backstop taken of the load's budget (kLlamaLoadSteps in
// gguf_engine/llama_engine.cc): what that budget is sized from.
#include <benchmark/benchmark.h>
#include <chat.h>
#include <jinja/bounds.h>
#include <log.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "core/heap_tally.h"
#include "core/json.h"
#include "cpu_clock.h"
#include "promptcraft/jinja/render_limits.h"

namespace {

using tavllm::Json;

Json tool(const std::string &name, Json params, const std::string &desc) {
  return {{"type", "function"}, {"function", {{"name", name}, {"description", desc}, {"parameters", params}}}};
}
Json object_schema(int count, int required, const std::string &desc) {
  Json props = Json::object(), req = Json::array();
  for (int i = 0; i < count; ++i) {
    props["p" + std::to_string(i)] = {{"type", "string"}, {"description", desc}};
    if (i < required) req.push_back("p" + std::to_string(i));
  }
  return {{"type", "object"}, {"properties", props}, {"required", req}};
}
Json twilio() {
  Json t = Json::array();
  t.push_back(tool("CreateSiprec", object_schema(205, 2, "The value of a parameter of the stream."), "desc"));
  t.push_back(tool("CreateStream", object_schema(205, 3, "The value of a parameter of the stream."), "desc"));
  t.push_back(tool("CreateParticipant", object_schema(50, 4, "A participant setting."), "desc"));
  for (int i = 0; i < 194; ++i)
    t.push_back(tool("Tool" + std::to_string(i), object_schema(8, 2, "The SID of the resource to fetch."),
                     std::string(300, 'd')));
  return t;
}
Json agent_tools() {
  Json t = Json::array();
  t.push_back(tool("read_file",
                   {{"type", "object"},
                    {"properties", {{"path", {{"type", "string"}, {"description", "Path"}}}}},
                    {"required", {"path"}}},
                   "Read a file of the project."));
  t.push_back(tool("write_file",
                   {{"type", "object"},
                    {"properties", {{"path", {{"type", "string"}}}, {"content", {{"type", "string"}}}}},
                    {"required", {"path", "content"}}},
                   "Write a file."));
  return t;
}
// A source file of about `bytes` bytes.
std::string source(int n, size_t bytes) {
  std::string s = "// module " + std::to_string(n) + "\n#include \"core/json.h\"\n\nnamespace app {\n";
  int i = 0;
  while (s.size() < bytes) {
    s += "int f" + std::to_string(i) +
         "(const char* s) {\n  if (s[0] == '\\\\') return \"x\\ty\";\n  "
         "return " +
         std::to_string(i * n) + ";\n}\n";
    ++i;
  }
  return s + "}  // namespace app\n";
}
Json agent(int turns, size_t lo, size_t hi) {
  Json m = Json::array();
  m.push_back({{"role", "system"},
               {"content",
                "You are a coding agent. Read files with the tools "
                "before you answer."}});
  m.push_back({{"role", "user"}, {"content", "Find where the render budget is set."}});
  for (int i = 0; i < turns; ++i) {
    const std::string n = std::to_string(i);
    m.push_back({{"role", "assistant"},
                 {"content", ""},
                 {"tool_calls",
                  {{{"id", "call_" + n},
                    {"type", "function"},
                    {"function",
                     {{"name", "read_file"}, {"arguments", Json({{"path", "src/module_" + n + ".cc"}}).dump()}}}}}}});
    m.push_back({{"role", "tool"},
                 {"tool_call_id", "call_" + n},
                 {"content", source(i, lo + (hi - lo) * ((i * 7919) % 101) / 100)}});
  }
  m.push_back({{"role", "user"}, {"content", "Summarise what you found."}});
  return m;
}

struct Conversation {
  const char *name;
  Json messages;
  Json tools;
};

const std::vector<Conversation> &conversations() {
  static const std::vector<Conversation> value = [] {
    const Json two = Json::array({{{"role", "system"}, {"content", "You are helpful."}},
                                  {{"role", "user"}, {"content", "Send an SMS to Bob."}}});
    return std::vector<Conversation>{
        {"twilio197", two, twilio()},
        {"a101x3-9KB", agent(49, 3000, 9000), agent_tools()},
        {"a403x2-6KB", agent(200, 2000, 6000), agent_tools()},
        {"a35x256KB", agent(16, 256000, 256000), agent_tools()},
        {"twilio197_a101x3-9KB", agent(49, 3000, 9000), twilio()},
        {"a1003x0.5-1.5KB", agent(500, 500, 1500), agent_tools()},
    };
  }();
  return value;
}

// The request budget of gguf_engine/llama_engine.cc for n messages, and
// the budget of a load.
double request_steps(double n) { return std::min(1e7 + 530 * n * n, 13.2e9); }
constexpr int64_t kLoadSteps = 2'000'000;

std::string template_text(const std::filesystem::path &file) {
  std::ifstream in(file);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void BM_LoadProbes(benchmark::State &state, std::filesystem::path file) {
  common_log_set_verbosity_thold(-1);
  const std::string text = template_text(file);
  for (auto _ : state) {
    const jinja::render_limits_scope load({.steps = int64_t{1} << 40, .bytes = uint64_t{16} << 30});
    const tavllm::heap::Tally heap(INT64_MAX, nullptr);
    const double start = tavllm::bench::cpu_seconds(CLOCK_THREAD_CPUTIME_ID);
    try {
      common_chat_templates_ptr templates = common_chat_templates_init(nullptr, text, "<s>", "</s>");
      common_chat_templates_inputs trial;
      common_chat_msg message;
      message.role = "user";
      message.content = "test";
      trial.messages.push_back(message);
      common_chat_templates_apply(templates.get(), trial);
    } catch (const std::exception &e) {
      state.SkipWithError(e.what());
      return;
    }
    const double cpu = tavllm::bench::cpu_seconds(CLOCK_THREAD_CPUTIME_ID) - start;
    const jinja::render_usage usage = load.usage();
    state.counters["steps"] = static_cast<double>(usage.steps);
    state.counters["share"] = static_cast<double>(usage.steps) / kLoadSteps;
    state.counters["backstop"] = cpu * 1e9 / (static_cast<double>(kLoadSteps) * jinja::bounds::backstop_ns_per_step);
    state.counters["cpu_s"] = cpu;
    state.counters["ns_per_step"] = cpu * 1e9 / static_cast<double>(std::max<int64_t>(usage.steps, 1));
    state.counters["peak_MiB"] = static_cast<double>(usage.peak_bytes) / (1 << 20);
    state.counters["heap_MiB"] = static_cast<double>(heap.peak()) / (1 << 20);
    state.counters["heap"] = static_cast<double>(heap.peak()) /
                             static_cast<double>(jinja::bounds::heap_backstop(jinja::render_limits{}.bytes));
  }
}

void BM_HonestRender(benchmark::State &state, std::filesystem::path file, const Conversation *c, bool tallied) {
  common_log_set_verbosity_thold(-1);
  const std::string text = template_text(file);
  common_chat_templates_ptr templates;
  try {
    const jinja::render_limits_scope load(jinja::render_limits{});
    templates = common_chat_templates_init(nullptr, text, "<s>", "</s>");
  } catch (const std::exception &e) {
    state.SkipWithError(e.what());
    return;
  } catch (const jinja::bound_exceeded &e) {
    state.SkipWithError(e.what());
    return;
  }
  common_chat_templates_inputs inputs;
  inputs.messages = common_chat_msgs_parse_oaicompat(common_json::parse(tavllm::dump_json(c->messages)));
  inputs.tools = common_chat_tools_parse_oaicompat(common_json::parse(tavllm::dump_json(c->tools)));
  inputs.add_generation_prompt = true;
  inputs.parallel_tool_calls = common_chat_templates_get_caps(templates.get())["supports_parallel_tool_calls"];
  const double n = static_cast<double>(c->messages.size());
  // The request's byte budget as gguf_engine gives it (on the request's JSON
  // text: about that of the conversation).
  const uint64_t budget_bytes =
      tavllm::jinja::conversation_limits(c->messages.size(),
                                         tavllm::dump_json(c->messages).size() + tavllm::dump_json(c->tools).size())
          .bytes;
  for (auto _ : state) {
    const jinja::render_limits_scope limits({.steps = int64_t{1} << 40, .bytes = uint64_t{16} << 30});
    std::optional<tavllm::heap::Tally> heap;
    if (tallied) heap.emplace(INT64_MAX, nullptr);
    const double start = tavllm::bench::cpu_seconds(CLOCK_THREAD_CPUTIME_ID);
    try {
      common_chat_templates_apply(templates.get(), inputs);
    } catch (const std::exception &) {
      // Some templates refuse a conversation (roles, tool messages): their
      // steps up to the refusal count all the same.
    }
    const double cpu = tavllm::bench::cpu_seconds(CLOCK_THREAD_CPUTIME_ID) - start;
    const jinja::render_usage usage = limits.usage();
    state.counters["steps"] = static_cast<double>(usage.steps);
    state.counters["share"] = static_cast<double>(usage.steps) / request_steps(n);
    state.counters["backstop"] = cpu * 1e9 / (request_steps(n) * jinja::bounds::backstop_ns_per_step);
    state.counters["cpu_s"] = cpu;
    state.counters["ns_per_step"] = cpu * 1e9 / static_cast<double>(std::max<int64_t>(usage.steps, 1));
    state.counters["peak_MiB"] = static_cast<double>(usage.peak_bytes) / (1 << 20);
    if (heap) {
      state.counters["heap_MiB"] = static_cast<double>(heap->peak()) / (1 << 20);
      state.counters["heap"] =
          static_cast<double>(heap->peak()) / static_cast<double>(jinja::bounds::heap_backstop(budget_bytes));
    }
  }
}

const bool kRegistered = [] {
  std::vector<std::filesystem::path> files;
  for (const auto &entry :
       std::filesystem::directory_iterator(std::filesystem::path(TAVLLM_LLAMA_CPP_DIR) / "models" / "templates")) {
    if (entry.path().extension() == ".jinja") files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  for (const auto &file : files) {
    benchmark::RegisterBenchmark((file.stem().string() + "/load").c_str(), BM_LoadProbes, file)
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond);
    for (const Conversation &c : conversations()) {
      for (const bool tallied : {true, false}) {
        benchmark::RegisterBenchmark((file.stem().string() + "/" + c.name + (tallied ? "" : "/untallied")).c_str(),
                                     BM_HonestRender, file, &c, tallied)
            ->Iterations(1)
            ->Unit(benchmark::kMillisecond);
      }
    }
  }
  return true;
}();

}  // namespace
