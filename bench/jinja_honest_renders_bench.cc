// How far below its bounds the project's own template engine stays on
// honest requests: every real chat template of llama.cpp's
// models/templates over the honest conversations of
// support/honest_conversations.h (the largest real tool set, coding agents'
// conversations of up to 1,003 messages) and the agent conversation of
// 5,003 messages of support/agent_conversation.h, rendered as the NPU
// runtime renders them (promptcraft::render_compiled_chat_template, whose
// limits grow with the conversation). Counters:
//   steps       steps the render took
//   steps_share steps over the render's step limit (jinja::conversation_limits)
//   bytes_share peak bytes charged over its byte limit
//   heap        the most the rendering thread held (core/heap_tally.h, as
//               the server counts it) over the memory backstop of that byte
//               limit (jinja::heap_backstop: four times the bytes and
//               64 MiB); must stay far under 1
//   heap_MiB, peak_MiB (bytes charged at most), cpu_s
// This program counts its allocations (it is linked with the counting
// allocation functions, as the server is); jinja_honest_renders_uncounted_bench
// is the same program without them: the tally's cost is the difference of
// their cpu_s. Templates that refuse a conversation (roles, tool messages)
// count up to their refusal.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "core/errors.h"
#include "core/heap_tally.h"
#include "core/json.h"
#include "cpu_clock.h"
#include "promptcraft/chat_template.h"
#include "promptcraft/jinja/budget.h"
#include "promptcraft/jinja/render_limits.h"
#include "promptcraft/jinja/template.h"
#include "support/agent_conversation.h"
#include "support/honest_conversations.h"

namespace {

using tavllm::Json;
using Conversation = tavllm::testing::HonestConversation;

const std::vector<Conversation>& conversations() {
  static const std::vector<Conversation> value = [] {
    std::vector<Conversation> all = tavllm::testing::honest_conversations();
    all.push_back({"agent5003", tavllm::testing::agent_conversation(2500), tavllm::testing::agent_tools()});
    return all;
  }();
  return value;
}

std::string template_text(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void BM_HonestRender(benchmark::State& state, std::filesystem::path file, const Conversation* c) {
  std::shared_ptr<const tavllm::jinja::Template> compiled;
  try {
    compiled = tavllm::jinja::Template::compile(template_text(file));
  } catch (const tavllm::Error& e) {
    state.SkipWithError(e.what());
    return;
  }
  tavllm::promptcraft::RenderChatTemplateOptions options;
  options.tools = c->tools;
  // The render's limits as render_chat_template gives them (on the
  // conversation's JSON text: a little more than its texts alone).
  const tavllm::jinja::RenderLimits limits = tavllm::jinja::conversation_limits(
      c->messages.size(), tavllm::dump_json(c->messages).size() + tavllm::dump_json(c->tools).size());
  for (auto _ : state) {
    const tavllm::heap::Tally heap(INT64_MAX, nullptr);
    const double start = tavllm::bench::cpu_seconds(CLOCK_THREAD_CPUTIME_ID);
    try {
      benchmark::DoNotOptimize(tavllm::promptcraft::render_compiled_chat_template(*compiled, c->messages, options));
    } catch (const tavllm::Error&) {
    }
    const double cpu = tavllm::bench::cpu_seconds(CLOCK_THREAD_CPUTIME_ID) - start;
    const tavllm::jinja::RenderBudget::Usage usage = tavllm::jinja::RenderBudget::last_usage();
    state.counters["steps"] = static_cast<double>(usage.steps);
    state.counters["steps_share"] = static_cast<double>(usage.steps) / static_cast<double>(limits.steps);
    state.counters["bytes_share"] = static_cast<double>(usage.bytes) / static_cast<double>(limits.bytes);
    state.counters["peak_MiB"] = static_cast<double>(usage.bytes) / (1 << 20);
    state.counters["cpu_s"] = cpu;
    if (tavllm::heap::Tally::counting()) {
      state.counters["heap_MiB"] = static_cast<double>(heap.peak()) / (1 << 20);
      state.counters["heap"] =
          static_cast<double>(heap.peak()) / static_cast<double>(tavllm::jinja::heap_backstop(limits.bytes));
    }
  }
}

const bool kRegistered = [] {
  std::vector<std::filesystem::path> files;
  for (const auto& entry :
       std::filesystem::directory_iterator(std::filesystem::path(TAVLLM_LLAMA_CPP_DIR) / "models" / "templates")) {
    if (entry.path().extension() == ".jinja") files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  for (const auto& file : files) {
    for (const Conversation& c : conversations()) {
      benchmark::RegisterBenchmark((file.stem().string() + "/" + c.name).c_str(), BM_HonestRender, file, &c)
          ->Iterations(1)
          ->Unit(benchmark::kMillisecond);
    }
  }
  return true;
}();

}  // namespace
