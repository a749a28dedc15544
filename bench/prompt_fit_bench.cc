// What a prompt that cannot fit its context costs, beside prompts that fit:
// the CPU (cpu_s, the request's thread) and the most heap (heap_MiB, counted
// per thread as the server counts it: core/heap_tally.h) of one request.
//
// BM_Request: whole completions on the llama.cpp engine with the test model
// "copies" (the test models' SentencePiece vocabulary, a token at most 27
// bytes) at a context of 262,144, whose template prints the first message
// as many times as the message asks ("copies 38 ..."): a message of 900 KB
// printed 5, 20 and 38 times (4.5, 18 and 34 MB), beside a short question and
// a message of 36 KB that fit. The refused rows' heap is mostly the request
// and its render: the render holds its output and llama.cpp's copies of the
// messages.
//
// BM_Tokenize: the prompt's tokenization alone, at a context of 262,144, on
// two vocabularies of llama.cpp's tree: in pieces, as the engine tokenizes
// ("pieces"), and whole, as llama.cpp does (common_tokenize: "whole", what
// the engine did before), on the same prompts; whole only for 1 and 5
// copies, which take seconds and hundreds of MB already.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "core/heap_tally.h"
#include "core/json.h"
#include "cpu_clock.h"
#include "gguf_engine/chat_engine.h"
#include "gguf_engine/llama_engine.h"
#include "gguf_engine/prompt_tokens.h"

namespace {

using namespace tavllm;

constexpr int64_t kContext = 262'144;

// A message of `bytes` bytes of English-like prose in lines of about 70
// characters, starting with the template's trigger for `copies` copies.
std::string message(size_t bytes, int copies) {
  static const char* const kWords[] = {
      "the",  "model", "answers", "a",     "question", "about", "its",  "context,", "which", "holds", "tokens", "of",
      "text", "and",   "code;",   "every", "request",  "is",    "read", "once.",    "Then",  "it",    "writes", "back"};
  std::string text = copies > 0 ? "copies " + std::to_string(100 + copies).substr(1) + " " : "";
  size_t line = 0;
  for (size_t i = 0; text.size() < bytes; ++i) {
    const char* word = kWords[(i * 7 + i / 5) % (sizeof kWords / sizeof *kWords)];
    text += word;
    line += std::strlen(word) + 1;
    if (line > 70) {
      text += '\n';
      line = 0;
    } else {
      text += ' ';
    }
  }
  return text;
}

Json request_of(const std::string& text) {
  return {{"messages", Json::array({{{"role", "user"}, {"content", text}}})},
          {"temperature", 0.0},
          {"top_p", 0.9},
          {"max_tokens", 8},
          {"stop", nullptr},
          {"stream", false},
          {"tools", nullptr},
          {"tool_choice", nullptr}};
}

gguf::ChatEngine& copies_engine() {
  static const std::unique_ptr<gguf::ChatEngine> engine = [] {
    gguf::LoadOptions options;
    options.model_path = std::string(TAVLLM_TEST_MODELS_DIR) + "/copies.gguf";
    options.n_ctx = kContext;
    options.n_threads = 1;
    return gguf::load_llama_engine(options);
  }();
  return *engine;
}

void report(benchmark::State& state, double cpu, int64_t heap_peak) {
  state.counters["cpu_s"] = cpu / static_cast<double>(state.iterations());
  state.counters["heap_MiB"] = static_cast<double>(heap_peak) / (1 << 20);
}

// `bytes` of message printed `copies` times (0: once, as a plain chat).
void BM_Request(benchmark::State& state, size_t bytes, int copies) {
  const Json request = request_of(message(bytes, copies));
  gguf::ChatEngine& engine = copies_engine();
  double cpu = 0;
  int64_t heap_peak = 0;
  std::string outcome;
  for (auto _ : state) {
    const double start = bench::cpu_seconds(CLOCK_THREAD_CPUTIME_ID);
    const heap::Tally tally(INT64_MAX, nullptr);
    try {
      benchmark::DoNotOptimize(engine.create_chat_completion(request));
      outcome = "answered";
    } catch (const ContextLengthError& e) {
      outcome = e.what();
    }
    heap_peak = std::max(heap_peak, tally.peak());
    cpu += bench::cpu_seconds(CLOCK_THREAD_CPUTIME_ID) - start;
  }
  report(state, cpu, heap_peak);
  state.SetLabel(outcome);
}
BENCHMARK_CAPTURE(BM_Request, fits_short_question, 2, 0)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Request, fits_36KB, 36'000, 0)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK_CAPTURE(BM_Request, copies_5_of_900KB, 900'000, 5)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK_CAPTURE(BM_Request, copies_20_of_900KB, 900'000, 20)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK_CAPTURE(BM_Request, copies_38_of_900KB, 900'000, 38)->Unit(benchmark::kMillisecond)->Iterations(1);
// The largest message a body the server admits holds, printed once.
BENCHMARK_CAPTURE(BM_Request, message_of_32MiB, 32 << 20, 0)->Unit(benchmark::kMillisecond)->Iterations(1);

struct Vocabulary {
  explicit Vocabulary(const std::string& name) {
    llama_backend_init();
    llama_log_set([](ggml_log_level, const char*, void*) {}, nullptr);
    llama_model_params params = llama_model_default_params();
    params.vocab_only = true;
    const std::string path = std::string(TAVLLM_LLAMA_CPP_DIR) + "/models/ggml-vocab-" + name + ".gguf";
    model.reset(llama_model_load_from_file(path.c_str(), params));
    if (!model) std::abort();
    tokenizer = std::make_unique<gguf::PromptTokenizer>(model.get());
  }
  llama_model_ptr model;
  std::unique_ptr<gguf::PromptTokenizer> tokenizer;
};

Vocabulary& vocabulary(const std::string& name) {
  static std::map<std::string, std::unique_ptr<Vocabulary>> loaded;
  auto& slot = loaded[name];
  if (!slot) slot = std::make_unique<Vocabulary>(name);
  return *slot;
}

// What an ordinary prompt's tokenization takes, as the engine tokenizes it
// (new) and as it did (common_tokenize): a short chat and one of 48 KB, under
// a piece, both tokenized whole.
void BM_TokenizeOrdinary(benchmark::State& state, const char* vocab, size_t bytes, bool old) {
  const std::string prompt = "<|im_start|>user\n" + message(bytes, 0) + "<|im_end|>\n<|im_start|>assistant\n";
  Vocabulary& v = vocabulary(vocab);
  for (auto _ : state) {
    if (old) {
      benchmark::DoNotOptimize(common_tokenize(llama_model_get_vocab(v.model.get()), prompt, true, true));
    } else {
      benchmark::DoNotOptimize(v.tokenizer->tokenize(prompt, {.n_ctx = kContext}));
    }
  }
}
BENCHMARK_CAPTURE(BM_TokenizeOrdinary, llama_spm_short_new, "llama-spm", 20, false);
BENCHMARK_CAPTURE(BM_TokenizeOrdinary, llama_spm_short_old, "llama-spm", 20, true);
BENCHMARK_CAPTURE(BM_TokenizeOrdinary, llama_spm_48KB_new, "llama-spm", 48'000, false);
BENCHMARK_CAPTURE(BM_TokenizeOrdinary, llama_spm_48KB_old, "llama-spm", 48'000, true);
BENCHMARK_CAPTURE(BM_TokenizeOrdinary, qwen2_short_new, "qwen2", 20, false);
BENCHMARK_CAPTURE(BM_TokenizeOrdinary, qwen2_short_old, "qwen2", 20, true);
BENCHMARK_CAPTURE(BM_TokenizeOrdinary, qwen2_48KB_new, "qwen2", 48'000, false);
BENCHMARK_CAPTURE(BM_TokenizeOrdinary, qwen2_48KB_old, "qwen2", 48'000, true);

// How soon a stop ends a stretch with no cut (6 MB of one letter: under the
// byte bound of a context of 262,144 on the test models' vocabulary, one
// call of llama.cpp that would take seconds), set 300 ms into it: the time
// from the stop to the tokenization's end.
void BM_StopInsideOneCall(benchmark::State& state) {
  const std::string stretch(6'000'000, 'a');
  Vocabulary& v = vocabulary("llama-spm");
  double longest = 0;
  for (auto _ : state) {
    std::atomic<bool> stop{false};
    std::chrono::steady_clock::time_point stopped;
    std::thread stopper([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      stopped = std::chrono::steady_clock::now();
      stop.store(true);
    });
    try {
      v.tokenizer->tokenize(stretch, {.n_ctx = kContext, .stop = &stop});
    } catch (const RuntimeStateError&) {
    }
    const auto ended = std::chrono::steady_clock::now();
    stopper.join();
    const double took = std::chrono::duration<double>(ended - stopped).count();
    state.SetIterationTime(took);
    longest = std::max(longest, took);
  }
  state.counters["max_ms"] = longest * 1000;
}
BENCHMARK(BM_StopInsideOneCall)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

// The prompt of `copies` copies of a 900 KB message, tokenized in pieces or
// whole.
void BM_Tokenize(benchmark::State& state, const char* vocab, int copies, bool whole) {
  const std::string one = message(900'000, 0) + "\n";
  std::string prompt;
  for (int i = 0; i < copies; ++i) prompt += one;
  Vocabulary& v = vocabulary(vocab);
  double cpu = 0;
  int64_t heap_peak = 0;
  std::string outcome;
  for (auto _ : state) {
    const double start = bench::cpu_seconds(CLOCK_THREAD_CPUTIME_ID);
    const heap::Tally tally(INT64_MAX, nullptr);
    if (whole) {
      const size_t n = common_tokenize(llama_model_get_vocab(v.model.get()), prompt, true, true).size();
      outcome = std::to_string(n) + " tokens";
    } else {
      try {
        outcome = std::to_string(v.tokenizer->tokenize(prompt, {.n_ctx = kContext}).size()) + " tokens";
      } catch (const ContextLengthError& e) {
        outcome = e.what();
      }
    }
    heap_peak = std::max(heap_peak, tally.peak());
    cpu += bench::cpu_seconds(CLOCK_THREAD_CPUTIME_ID) - start;
  }
  report(state, cpu, heap_peak);
  state.SetLabel(outcome);
}
BENCHMARK_CAPTURE(BM_Tokenize, llama_spm_1_copy_pieces, "llama-spm", 1, false)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
BENCHMARK_CAPTURE(BM_Tokenize, llama_spm_1_copy_whole, "llama-spm", 1, true)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
BENCHMARK_CAPTURE(BM_Tokenize, llama_spm_5_copies_pieces, "llama-spm", 5, false)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
BENCHMARK_CAPTURE(BM_Tokenize, llama_spm_5_copies_whole, "llama-spm", 5, true)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
BENCHMARK_CAPTURE(BM_Tokenize, llama_spm_20_copies_pieces, "llama-spm", 20, false)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
BENCHMARK_CAPTURE(BM_Tokenize, llama_spm_38_copies_pieces, "llama-spm", 38, false)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
BENCHMARK_CAPTURE(BM_Tokenize, qwen2_1_copy_pieces, "qwen2", 1, false)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK_CAPTURE(BM_Tokenize, qwen2_1_copy_whole, "qwen2", 1, true)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK_CAPTURE(BM_Tokenize, qwen2_5_copies_pieces, "qwen2", 5, false)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK_CAPTURE(BM_Tokenize, qwen2_5_copies_whole, "qwen2", 5, true)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK_CAPTURE(BM_Tokenize, qwen2_20_copies_pieces, "qwen2", 20, false)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
BENCHMARK_CAPTURE(BM_Tokenize, qwen2_38_copies_pieces, "qwen2", 38, false)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

}  // namespace
