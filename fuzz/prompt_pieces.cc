// gguf_engine's prompt tokenizer (gguf_engine/prompt_tokens.h) on fuzzed
// prompts, against llama.cpp's tokenization of the whole prompt, on
// vocabularies of llama.cpp's tree of every kind it treats apart:
// SentencePiece (llama-spm; phi-3, whose special tokens strip white space),
// BPE with word pre-tokenizers (qwen2, gpt-2's default, deepseek-llm's
// several patterns, command-r) and over lines (gemma-4), a BPE vocabulary
// that drops bytes (falcon), WordPiece (bert-bge) and Unigram
// (nomic-bert-moe, which has no cuts).
//
// Input: the first byte chooses the pieces' size (1 to 256 bytes, so that
// nearly every cut the rules allow is taken), the rest is the prompt.
//
// On each vocabulary: tokenized in pieces with a context of exactly its
// whole tokens, the prompt gives those tokens (so the pieces join as the
// whole, and the byte bound never refuses a prompt that fits); with one
// token less it is refused, with a ContextLengthError that names the
// context. llama.cpp's own failures on a text (a byte a vocabulary has no
// token for) must be the same both ways.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors.h"
#include "gguf_engine/prompt_tokens.h"

namespace {

struct Vocabulary {
  std::string name;
  llama_model_ptr model;
  std::unique_ptr<tavllm::gguf::PromptTokenizer> tokenizer;
};

std::vector<Vocabulary>& vocabularies() {
  static std::vector<Vocabulary>* loaded = [] {
    llama_backend_init();
    llama_log_set([](ggml_log_level, const char*, void*) {}, nullptr);
    auto* out = new std::vector<Vocabulary>;
    for (const char* name : {"llama-spm", "phi-3", "qwen2", "gpt-2", "deepseek-llm", "command-r", "gemma-4", "falcon",
                             "bert-bge", "nomic-bert-moe"}) {
      llama_model_params params = llama_model_default_params();
      params.vocab_only = true;
      std::string path = TAVLLM_LLAMA_CPP_DIR;
      path.append("/models/ggml-vocab-").append(name).append(".gguf");
      Vocabulary v{name, llama_model_ptr(llama_model_load_from_file(path.c_str(), params)), nullptr};
      if (!v.model) {
        std::fprintf(stderr, "cannot load %s\n", path.c_str());
        std::abort();
      }
      v.tokenizer = std::make_unique<tavllm::gguf::PromptTokenizer>(v.model.get());
      out->push_back(std::move(v));
    }
    return out;
  }();
  return *loaded;
}

[[noreturn]] void fail(const Vocabulary& v, const char* what, const std::string& detail) {
  std::fprintf(stderr, "%s: %s: %s\n", v.name.c_str(), what, detail.c_str());
  std::abort();
}

}  // namespace

// The vocabularies load before the first input (seconds under the
// sanitizers), outside any input's time.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vocabularies();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t piece_bytes = 1 + data[0];
  const std::string prompt(reinterpret_cast<const char*>(data) + 1, size - 1);
  for (const Vocabulary& v : vocabularies()) {
    std::vector<llama_token> whole;
    std::string whole_error;
    try {
      whole = common_tokenize(llama_model_get_vocab(v.model.get()), prompt, true, true);
    } catch (const std::exception& e) {
      whole_error = e.what();
    }
    tavllm::gguf::PromptTokenizer::Bounds bounds{.n_ctx = static_cast<int64_t>(whole.size()),
                                                 .piece_bytes = piece_bytes};
    std::vector<llama_token> pieces;
    std::string pieces_error;
    try {
      pieces = v.tokenizer->tokenize(prompt, bounds);
    } catch (const tavllm::ContextLengthError& e) {
      if (whole_error.empty()) fail(v, "refused a prompt that fits", e.what());
      continue;  // refused by its bytes before llama.cpp failed on it
    } catch (const std::exception& e) {
      pieces_error = e.what();
    }
    if (!whole_error.empty() || !pieces_error.empty()) {
      if (whole_error != pieces_error) fail(v, "failed apart", whole_error + " / " + pieces_error);
      continue;
    }
    if (pieces != whole) {
      fail(v, "pieces differ", std::to_string(pieces.size()) + " tokens against " + std::to_string(whole.size()));
    }
    if (whole.empty()) continue;
    bounds.n_ctx = static_cast<int64_t>(whole.size()) - 1;
    try {
      v.tokenizer->tokenize(prompt, bounds);
      fail(v, "not refused", std::to_string(whole.size()) + " tokens");
    } catch (const tavllm::ContextLengthError& e) {
      const std::string expected = "more than the context of " + std::to_string(bounds.n_ctx) + " tokens";
      const std::string_view message = e.what();
      if (message.size() < expected.size() || message.substr(message.size() - expected.size()) != expected) {
        fail(v, "refused without its context", e.what());
      }
    }
  }
  return 0;
}
