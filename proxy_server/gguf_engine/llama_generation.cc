#include "gguf_engine/llama_generation.h"

#include <algorithm>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors.h"
#include "core/text_search.h"
#include "gguf_engine/chat_engine.h"
#include "gguf_engine/llama_includes.h"

namespace tavllm::gguf {

size_t complete_utf8_prefix(std::string_view s) {
  // Look back over at most three bytes for the lead byte of the last sequence.
  const size_t n = s.size();
  for (size_t back = 1; back <= 4 && back <= n; ++back) {
    const auto c = static_cast<unsigned char>(s[n - back]);
    if ((c & 0xC0) == 0x80) continue;  // continuation byte
    size_t need = 1;
    if ((c & 0xE0) == 0xC0) {
      need = 2;
    } else if ((c & 0xF0) == 0xE0) {
      need = 3;
    } else if ((c & 0xF8) == 0xF0) {
      need = 4;
    }
    return back < need ? n - back : n;
  }
  return n;
}

namespace {

int32_t to_i32(int64_t v) {
  return static_cast<int32_t>(std::clamp<int64_t>(v, 0, std::numeric_limits<int32_t>::max()));
}

void check_stop(const std::atomic<bool>& stop, const std::function<void()>& check) {
  if (stop.load()) throw RuntimeStateError(kGenerationStopped);
  if (check) check();
}

void decode(llama_context* ctx, llama_token* tokens, int32_t count) {
  const int32_t rc = llama_decode(ctx, llama_batch_get_one(tokens, count));
  if (rc != 0) throw Error("llama_decode failed with code " + std::to_string(rc));
}

// Tracks the generated text and how much of it is final.
class TextStream {
 public:
  TextStream(const std::vector<std::string>& stops, const std::function<void(std::string_view)>& on_text)
      : stops_(stops), on_text_(on_text) {
    searchers_.reserve(stops.size());
    for (const std::string& stop : stops) searchers_.emplace_back(stop, text::SearchFrom::kStart);
  }

  // Appends a piece; returns true when a stop text completed (the text is then
  // cut before it and everything up to the cut delivered).
  //
  // Invariant: text_ holds no whole stop text from sent_ on (one found ends
  // the stream), and what is held back past sent_ is a start of some stop
  // text. So a stop text that occurs now ends inside the new piece, and each
  // search covers only the piece and the stop's length before it. Both
  // searches are linear (text_search.h), whatever the stop texts and the
  // model's text hold: a piece costs the held-back text and the piece once
  // per stop text, never their product with a stop's length.
  bool append(const std::string& piece) {
    const size_t before = text_.size();
    text_ += piece;
    size_t stop_at = std::string::npos;
    for (size_t i = 0; i < stops_.size(); ++i) {
      const size_t reach = stops_[i].empty() ? 0 : stops_[i].size() - 1;
      const size_t from = std::max(sent_, before > reach ? before - reach : 0);
      const size_t at = searchers_[i].find(std::string_view(text_).substr(from));
      if (at != std::string_view::npos) stop_at = std::min(stop_at, from + at);
    }
    if (stop_at != std::string::npos) {
      text_.resize(stop_at);
      flush();
      return true;
    }
    size_t ready = text_.size();
    const std::string_view unsent = std::string_view(text_).substr(sent_);
    for (const std::string& stop : stops_) {
      const size_t partial = text::partial_suffix(unsent, stop);
      if (partial != std::string::npos) ready = std::min(ready, sent_ + partial);
    }
    ready = sent_ + complete_utf8_prefix(std::string_view(text_).substr(sent_, ready - sent_));
    deliver(ready);
    return false;
  }

  void flush() { deliver(text_.size()); }
  std::string take() { return std::move(text_); }

 private:
  void deliver(size_t end) {
    if (end <= sent_) return;
    if (on_text_) on_text_(std::string_view(text_).substr(sent_, end - sent_));
    sent_ = end;
  }

  const std::vector<std::string>& stops_;
  std::vector<text::Searcher> searchers_;  // one per stop text, over its storage
  const std::function<void(std::string_view)>& on_text_;
  std::string text_;
  size_t sent_ = 0;  // bytes of text_ delivered
};

}  // namespace

Generation generate(llama_context* ctx, const llama_model* model, std::vector<llama_token> tokens,
                    const GenerationSettings& settings, const std::function<void(std::string_view)>& on_text,
                    const std::atomic<bool>& stop, const std::function<void()>& check) {
  const llama_vocab* vocab = llama_model_get_vocab(model);
  llama_memory_clear(llama_get_memory(ctx), true);

  const int64_t n_ctx = llama_n_ctx(ctx);
  if (static_cast<int64_t>(tokens.size()) > n_ctx) {
    throw ContextLengthError("The prompt has " + std::to_string(tokens.size()) + " tokens, more than the context of " +
                     std::to_string(n_ctx) + " tokens");
  }
  const int32_t n_batch = std::max<int32_t>(1, to_i32(llama_n_batch(ctx)));
  for (size_t i = 0; i < tokens.size(); i += static_cast<size_t>(n_batch)) {
    check_stop(stop, check);
    const auto count = static_cast<int32_t>(std::min<size_t>(n_batch, tokens.size() - i));
    decode(ctx, tokens.data() + i, count);
  }

  common_params_sampling params;  // llama.cpp's defaults but for these two
  params.temp = static_cast<float>(settings.temperature);
  params.top_p = static_cast<float>(settings.top_p);
  common_sampler_ptr sampler(common_sampler_init(model, params));
  if (!sampler) throw Error("llama.cpp could not create a sampler");

  Generation result;
  result.prompt_tokens = static_cast<int64_t>(tokens.size());
  result.finish_reason = "length";
  TextStream stream(settings.stops, on_text);
  int64_t n_past = result.prompt_tokens;
  // Every generated token takes a place in the context, decoded or not.
  while (n_past < n_ctx) {
    check_stop(stop, check);
    llama_token token = common_sampler_sample(sampler.get(), ctx, -1);
    common_sampler_accept(sampler.get(), token, true);
    if (llama_vocab_is_eog(vocab, token)) {
      result.finish_reason = "stop";
      break;
    }
    ++result.completion_tokens;
    if (stream.append(common_token_to_piece(ctx, token, /*special=*/false))) {
      result.finish_reason = "stop";
      break;
    }
    if (settings.max_tokens > 0 && result.completion_tokens >= settings.max_tokens) break;
    ++n_past;
    if (n_past < n_ctx) decode(ctx, &token, 1);
  }
  stream.flush();
  result.text = stream.take();
  return result;
}

}  // namespace tavllm::gguf
