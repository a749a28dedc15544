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
#include "support/honest_conversations.h"

namespace {

using tavllm::Json;

using Conversation = tavllm::testing::HonestConversation;
using tavllm::testing::honest_conversations;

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
    for (const Conversation &c : honest_conversations()) {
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
