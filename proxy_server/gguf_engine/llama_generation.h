// One generation on a llama.cpp context: prompt decode, sampling, and the
// text of the sampled tokens with stop texts applied. Internal to gguf_engine.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "gguf_engine/llama_includes.h"

namespace tavllm::gguf {

struct GenerationSettings {
  double temperature = 0.8;  // <= 0: greedy
  double top_p = 0.95;
  int64_t max_tokens = 0;    // <= 0: up to the end of the context
  std::vector<std::string> stops{};  // non-empty texts
};

struct Generation {
  std::string text{};           // without the stop text and what followed it
  std::string finish_reason{};  // "stop" or "length"
  int64_t prompt_tokens = 0;
  int64_t completion_tokens = 0;
};

// Clears the context's memory, decodes the prompt's `tokens` (see
// prompt_tokens.h) in batches of at most the context's batch size and
// samples until an end-of-generation token or a stop text ("stop"), or the
// token limit or the end of the context ("length").
// `on_text` (may be empty) receives the text as it becomes final: pieces
// never split a UTF-8 character (until the last) and never end in a prefix of
// a stop text that more tokens could complete; joined they equal the
// returned text.
// `stop` is read before each prompt batch and each sampled token; once it is
// true the generation ends with RuntimeStateError kGenerationStopped
// (gguf_engine/chat_engine.h). `check` (may be empty) is called right after
// each such read: what it throws ends the generation. So every token is
// sampled from a decode that both have let pass.
// Throws ContextLengthError when the prompt does not fit the context ("...
// N tokens ... context of M tokens"), Error when llama.cpp fails to decode.
Generation generate(llama_context* ctx, const llama_model* model, std::vector<llama_token> tokens,
                    const GenerationSettings& settings, const std::function<void(std::string_view)>& on_text,
                    const std::atomic<bool>& stop, const std::function<void()>& check = {});

// Length of the longest prefix of `s` that does not end inside an
// incomplete UTF-8 sequence (ill-formed bytes count as complete).
size_t complete_utf8_prefix(std::string_view s);

}  // namespace tavllm::gguf
