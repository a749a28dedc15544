// Decode speed of the llama.cpp runtime against a bare llama.cpp loop on the
// same model, prompt, thread count and greedy sampling; and what handing
// llama.cpp a request of many members costs, by keys chosen to share one
// std::hash value beside ordinary keys (the rows */chosen and */ordinary).
//
// The model (random_small.gguf, generated at build time) is a random-weight
// two-block llama whose decode step takes about a millisecond on one core,
// so per-token overhead of the runtime shows. Both benchmarks generate
// kTokens tokens per iteration and report tokens per second; before timing,
// the two are checked to produce the same text.
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <common.h>
#include <llama-cpp.h>
#include <llama.h>
#include <sampling.h>

#include "core/json.h"
#include "core/json_members.h"
#include "core/stream.h"
#include "gguf_engine/llama_chat_input.h"
#include "gguf_engine/runtime.h"
#include "promptcraft/text_cleanup.h"
#include "support/std_hash_keys.h"

namespace {

constexpr int kTokens = 128;
constexpr int kThreads = 1;
constexpr int kContext = 512;

std::string model_path() { return std::string(TAVLLM_TEST_MODELS_DIR) + "/random_small.gguf"; }

// The prompt the runtime renders for one user message "Hi" with llama.cpp's
// default (ChatML) template, as the model has none of its own.
const char* kPrompt = "<|im_start|>user\nHi<|im_end|>\n<|im_start|>assistant\n";

struct RawLoop {
  llama_model_ptr model;
  llama_context_ptr context;

  RawLoop() {
    llama_backend_init();
    llama_log_set([](ggml_log_level, const char*, void*) {}, nullptr);
    model.reset(llama_model_load_from_file(model_path().c_str(), llama_model_default_params()));
    llama_context_params params = llama_context_default_params();
    params.n_ctx = kContext;
    params.n_threads = kThreads;
    params.n_threads_batch = kThreads;
    context.reset(llama_init_from_model(model.get(), params));
  }

  // Decode, sample, piece: nothing else.
  std::string generate() {
    llama_context* ctx = context.get();
    const llama_vocab* vocab = llama_model_get_vocab(model.get());
    llama_memory_clear(llama_get_memory(ctx), true);
    std::vector<llama_token> tokens = common_tokenize(ctx, kPrompt, true, true);
    llama_decode(ctx, llama_batch_get_one(tokens.data(), static_cast<int32_t>(tokens.size())));
    common_params_sampling sampling;
    sampling.temp = 0.0f;
    common_sampler_ptr sampler(common_sampler_init(model.get(), sampling));
    std::string text;
    for (int i = 0; i < kTokens; ++i) {
      llama_token token = common_sampler_sample(sampler.get(), ctx, -1);
      common_sampler_accept(sampler.get(), token, true);
      if (llama_vocab_is_eog(vocab, token)) break;
      text += common_token_to_piece(ctx, token, false);
      llama_decode(ctx, llama_batch_get_one(&token, 1));
    }
    return text;
  }
};

struct Runtime {
  std::unique_ptr<tavllm::gguf::LlamaCppModelRuntime> runtime;

  Runtime() {
    auto config = std::make_shared<tavllm::promptcraft::ModelConfig>();
    config->model_path = model_path();
    config->context_size = kContext;
    config->threads = kThreads;
    config->temperature = 0.0;
    runtime = std::make_unique<tavllm::gguf::LlamaCppModelRuntime>(config);
  }

  tavllm::engine::RuntimeResult generate() {
    std::vector<tavllm::ChatMessage> messages{tavllm::ChatMessage{.role = "user", .content = std::string("Hi")}};
    tavllm::StreamQueue queue;
    return runtime->run(messages, std::nullopt, {.stream_queue = &queue, .max_tokens = kTokens});
  }
};

RawLoop& raw() {
  static auto* loop = new RawLoop;
  return *loop;
}
Runtime& runtime() {
  static auto* r = new Runtime;
  return *r;
}

bool same_output(benchmark::State& state) {
  // The runtime returns the text cleaned (trimmed, template markers removed).
  const std::string expected = tavllm::promptcraft::clean_template_artifacts(raw().generate()).value_or("");
  const auto result = runtime().generate();
  if (result.text != expected || result.finish_reason != "length") {
    std::fprintf(stderr, "raw loop: %s\nruntime:  %s (%s)\n", expected.c_str(), result.text.value_or("").c_str(),
                 result.finish_reason.c_str());
    state.SkipWithError("the runtime and the raw loop disagree");
    return false;
  }
  return true;
}

void BM_RawLlamaLoop(benchmark::State& state) {
  if (!same_output(state)) return;
  for (auto _ : state) benchmark::DoNotOptimize(raw().generate());
  state.SetItemsProcessed(state.iterations() * kTokens);
}
BENCHMARK(BM_RawLlamaLoop)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_RuntimeStreamedRun(benchmark::State& state) {
  if (!same_output(state)) return;
  for (auto _ : state) benchmark::DoNotOptimize(runtime().generate());
  state.SetItemsProcessed(state.iterations() * kTokens);
}
BENCHMARK(BM_RuntimeStreamedRun)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// Members of one object in the rows below.
constexpr size_t kMembers = 200'000;

std::vector<std::string> member_keys(bool chosen) {
  return chosen ? tavllm::testing::texts_sharing_std_hash(kMembers, tavllm::testing::KeyBytes::kAscii)
                : tavllm::testing::ordinary_texts(kMembers);
}

// {key: 1, ...} over `keys`, built without a look-up per member.
tavllm::Json object_of(const std::vector<std::string>& keys) {
  tavllm::Json object = tavllm::Json::object();
  for (const std::string& key : keys) tavllm::json_detail::append_member(object, std::string(key), tavllm::Json(1));
  return object;
}

// llama.cpp reads a JSON text of one object of 200,000 members (as it reads
// the messages and tools handed to it, tool-call arguments and tool results)
// and walks its members.
void BM_LlamaReadAndWalkWideObject(benchmark::State& state, bool chosen) {
  const std::string text = tavllm::dump_json(object_of(member_keys(chosen)));
  for (auto _ : state) {
    const common_json read = common_json::parse(text);
    size_t bytes = 0;
    for (const auto& [key, value] : read.items()) bytes += key.size();
    benchmark::DoNotOptimize(bytes);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(kMembers));
}
BENCHMARK_CAPTURE(BM_LlamaReadAndWalkWideObject, chosen, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_LlamaReadAndWalkWideObject, ordinary, false)->Unit(benchmark::kMillisecond);

// A conversation whose assistant's tool call carries 200,000 members more
// than llama.cpp reads, half in its record and half in its function, made
// into llama.cpp's chat inputs.
void BM_ChatInputsOfAWideToolCall(benchmark::State& state, bool chosen) {
  const std::vector<std::string> keys = member_keys(chosen);
  tavllm::Json call = object_of({keys.begin(), keys.begin() + kMembers / 2});
  tavllm::Json function = object_of({keys.begin() + kMembers / 2, keys.end()});
  function["name"] = "get_weather";
  function["arguments"] = R"({"city": "Paris"})";
  call["id"] = "call_1";
  call["type"] = "function";
  call["function"] = std::move(function);
  tavllm::Json assistant = {{"role", "assistant"}, {"content", nullptr}};
  assistant["tool_calls"] = tavllm::Json::array();
  assistant["tool_calls"].push_back(std::move(call));
  tavllm::Json request = tavllm::Json::object();
  request["messages"] = tavllm::Json::array();
  request["messages"].push_back({{"role", "user"}, {"content", "Weather?"}});
  request["messages"].push_back(std::move(assistant));
  for (auto _ : state) benchmark::DoNotOptimize(tavllm::gguf::chat_inputs(request, /*use_jinja=*/true));
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(kMembers));
}
BENCHMARK_CAPTURE(BM_ChatInputsOfAWideToolCall, chosen, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ChatInputsOfAWideToolCall, ordinary, false)->Unit(benchmark::kMillisecond);

}  // namespace
