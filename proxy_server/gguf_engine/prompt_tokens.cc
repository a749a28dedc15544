#include "gguf_engine/prompt_tokens.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "core/errors.h"
#include "core/heap_tally.h"
#include "gguf_engine/chat_engine.h"

namespace tavllm::gguf {

namespace {

// SentencePiece's escape of a space (U+2581), as its token texts hold it.
constexpr const char* kSpaceMark = "\xE2\x96\x81";

// The tokens llama.cpp's special-token partition takes out of the text (with
// parse_special, all of them).
constexpr int kSpecialAttrs = LLAMA_TOKEN_ATTR_CONTROL | LLAMA_TOKEN_ATTR_USER_DEFINED | LLAMA_TOKEN_ATTR_UNKNOWN;

bool is_ascii_letter(unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// The white space that special tokens strip beside them (llama.cpp tests it
// with isspace in the C locale).
bool is_stripped_space(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

std::string meta_text(const llama_model* model, const char* key) {
  char buf[128];
  const int32_t n = llama_model_meta_val_str(model, key, buf, sizeof buf);
  return n < 0 ? std::string() : std::string(buf, std::min<size_t>(static_cast<size_t>(n), sizeof buf - 1));
}

[[noreturn]] void refuse(int64_t tokens, int64_t n_ctx, bool certain) {
  throw ContextLengthError("The prompt has " + std::string(certain ? "" : "at least ") + std::to_string(tokens) +
                           " tokens, more than the context of " + std::to_string(n_ctx) + " tokens");
}

thread_local bool t_heap_passed = false;

void heap_passed(int64_t /*limit*/) noexcept { t_heap_passed = true; }

}  // namespace

// The bounds of one tokenization on this thread: the stop flag and a heap
// backstop (the thread's allocations tallied while it lives), read by
// check() between pieces and by llama.cpp's tokenizer while it runs (its
// abort callback, every 65,536 units of its work).
class PromptTokenizer::Watch {
 public:
  Watch(const std::atomic<bool>* stop, int64_t heap_limit)
      : stop_(stop), limit_(heap_limit), reset_(), tally_(heap_limit, &heap_passed) {
    llama_tokenize_set_abort_callback(&Watch::passed, this);
  }
  ~Watch() { llama_tokenize_set_abort_callback(nullptr, nullptr); }
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;

  // Throws once the stop is requested (RuntimeStateError kGenerationStopped)
  // or the heap has passed the limit (ValueError).
  void check() const {
    if (stop_ != nullptr && stop_->load()) throw RuntimeStateError(kGenerationStopped);
    if (t_heap_passed) {
      throw ValueError("Tokenizing the prompt held more than its limit of " + std::to_string(limit_) +
                       " bytes of memory");
    }
  }

 private:
  static bool passed(void* self) {
    const auto* watch = static_cast<const Watch*>(self);
    return (watch->stop_ != nullptr && watch->stop_->load(std::memory_order_relaxed)) || t_heap_passed;
  }

  struct Reset {
    Reset() { t_heap_passed = false; }
    ~Reset() { t_heap_passed = false; }
  };
  const std::atomic<bool>* stop_;
  int64_t limit_;
  Reset reset_;  // before the tally, which may set the flag
  heap::Tally tally_;
};

PromptTokenizer::PromptTokenizer(const llama_model* model) : vocab_(llama_model_get_vocab(model)) {
  const enum llama_vocab_type type = llama_vocab_type(vocab_);
  const bool spm = type == LLAMA_VOCAB_TYPE_SPM;
  // BPE's own session (tokenizer models "gpt2" and "gemma4"; "hybriddna"
  // and "whitespace" have sessions of their own); "superbpe" merges across
  // words and lines on purpose.
  const std::string tokenizer_model = meta_text(model, "tokenizer.ggml.model");
  const bool bpe = type == LLAMA_VOCAB_TYPE_BPE && (tokenizer_model == "gpt2" || tokenizer_model == "gemma4");
  const std::string pre = meta_text(model, "tokenizer.ggml.pre");
  const bool bpe_words = bpe && pre != "superbpe";
  // Pre-tokenizers whose words end at a letter before a space: all of BPE's
  // but those over lines (gemma4, sarvam-moe) and exaone-moe's, which joins
  // letters across single spaces.
  const bool bpe_spaces =
      bpe_words && tokenizer_model != "gemma4" && pre != "gemma4" && pre != "sarvam-moe" && pre != "exaone-moe";

  // Byte pairs side by side in a token's text that a cut must not part: in
  // every token for SentencePiece (whose merges make only the vocabulary's
  // texts; its U+2581 stands for a space), in the special ones for every
  // vocabulary (the partition matches their texts in the raw prompt).
  std::bitset<256 * 256> joined;
  std::string folded;
  std::bitset<256> ends_special;   // last bytes of special tokens' texts
  std::bitset<256> begins_lstrip;  // first bytes of tokens that strip the space before them
  bool strips = false;
  int64_t longest = 0;
  const int32_t n_tokens = llama_vocab_n_tokens(vocab_);
  for (llama_token id = 0; id < n_tokens; ++id) {
    const llama_token_attr attr = llama_vocab_get_attr(vocab_, id);
    const bool special = (attr & kSpecialAttrs) != 0;
    const char* text = llama_vocab_get_text(vocab_, id);
    const size_t size = text == nullptr ? 0 : std::strlen(text);
    // What the token stands for in the prompt: the bytes it decodes to, and
    // for a special token the text the partition matches.
    longest = std::max<int64_t>(longest, static_cast<int64_t>(common_token_to_piece(vocab_, id, true).size()));
    if (special) longest = std::max<int64_t>(longest, static_cast<int64_t>(size));
    if (special || spm) {
      folded.assign(text, size);
      if (spm) {
        for (size_t at = folded.find(kSpaceMark); at != std::string::npos; at = folded.find(kSpaceMark, at + 1)) {
          folded.replace(at, std::strlen(kSpaceMark), " ");
        }
      }
      for (size_t i = 1; i < folded.size(); ++i) {
        joined.set(static_cast<unsigned char>(folded[i - 1]) * 256u + static_cast<unsigned char>(folded[i]));
      }
      if (spm && special) {
        for (size_t i = 1; i < size; ++i) {
          joined.set(static_cast<unsigned char>(text[i - 1]) * 256u + static_cast<unsigned char>(text[i]));
        }
      }
    }
    if (special && size > 0) ends_special.set(static_cast<unsigned char>(text[size - 1]));
    if ((attr & LLAMA_TOKEN_ATTR_LSTRIP) != 0) {
      strips = true;
      if (size > 0) begins_lstrip.set(static_cast<unsigned char>(text[0]));
    }
    if ((attr & LLAMA_TOKEN_ATTR_RSTRIP) != 0) strips = true;
  }

  // The frame: add_special puts the same tokens around any text. Learnt from
  // the empty text and checked on one letter.
  const std::vector<llama_token> frame = common_tokenize(vocab_, std::string(), true, true);
  const std::vector<llama_token> framed = common_tokenize(vocab_, "a", true, true);
  const std::vector<llama_token> bare = common_tokenize(vocab_, "a", false, true);
  bool frame_known = false;
  for (size_t head = 0; head <= frame.size() && !frame_known; ++head) {
    std::vector<llama_token> expected(frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(head));
    expected.insert(expected.end(), bare.begin(), bare.end());
    expected.insert(expected.end(), frame.begin() + static_cast<std::ptrdiff_t>(head), frame.end());
    if (expected == framed) {
      frame_known = true;
      frame_head_.assign(frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(head));
      frame_tail_.assign(frame.begin() + static_cast<std::ptrdiff_t>(head), frame.end());
    }
  }

  // The byte bound holds where no byte is dropped: SentencePiece (a byte with
  // no token of its own fails the tokenization) and BPE's own session when
  // every byte alone makes a token.
  bool every_byte_a_token = true;
  for (int byte = 0; byte < 256 && every_byte_a_token; ++byte) {
    std::vector<llama_token> alone;
    const char text = static_cast<char>(byte);
    try {
      tokenize_into(std::string_view(&text, 1), false, alone, nullptr);
    } catch (const std::exception&) {
      alone.clear();
    }
    every_byte_a_token = !alone.empty();
  }
  if ((spm || bpe) && every_byte_a_token && longest > 0) max_token_bytes_ = longest;
  count_white_space_ = !strips;

  if (!frame_known || !(spm || bpe_words || type == LLAMA_VOCAB_TYPE_WPM)) return;
  // SentencePiece puts its leading space after a special token: the byte
  // before a cut must be raw text of the fragment that goes on after it
  // (not stripped, not the end of a special token). BPE and WordPiece cut
  // where a word ends: at a line feed before a letter, and at a letter
  // before a space where words end there.
  const bool word_spaces = bpe_spaces || type == LLAMA_VOCAB_TYPE_WPM;
  for (unsigned before = 1; before < 128; ++before) {
    for (unsigned after = 1; after < 128; ++after) {
      bool can =
          spm ? before != ' ' && !(strips && is_stripped_space(before))
              : (before == '\n' && is_ascii_letter(after)) || (word_spaces && is_ascii_letter(before) && after == ' ');
      can = can && !joined.test(before * 256u + after) && !ends_special.test(before) && !begins_lstrip.test(after);
      if (can) cut_.set(before * 256u + after);
    }
  }
  // A pre-tokenizer looks one character past a word (\s+(?!\S) leaves the
  // last space of a run to the word after it): a piece of BPE or WordPiece
  // that ends at a cut is tokenized with the byte after it, a word of its own.
  lead_out_ = !spm;
  lead_bytes_span_ = spm;
  std::bitset<128> leads_in, leads_out;
  for (unsigned before = 1; before < 128; ++before) {
    for (unsigned after = 1; after < 128; ++after) {
      if (!cut_.test(before * 256u + after)) continue;
      leads_in.set(before);
      if (lead_out_) leads_out.set(after);
    }
  }
  for (unsigned byte = 1; byte < 128; ++byte) {
    const char text = static_cast<char>(byte);
    if (leads_in.test(byte)) tokenize_into(std::string_view(&text, 1), false, lead_in_[byte], nullptr);
    if (leads_out.test(byte)) tokenize_into(std::string_view(&text, 1), false, lead_out_tokens_[byte], nullptr);
  }
  cuts_ = cut_.any();
}

void PromptTokenizer::tokenize_into(std::string_view text, bool add_special, std::vector<llama_token>& out,
                                    const Watch* watch) const {
  if (text.size() > static_cast<size_t>(INT32_MAX)) throw ValueError("The prompt is too long to tokenize");
  const size_t at = out.size();
  // Room for a token a byte, the frame and SentencePiece's leading space;
  // more is asked for when needed.
  out.resize(at + text.size() + 8);
  int32_t n = 0;
  for (int attempt = 0; attempt < 2; ++attempt) {
    n = llama_tokenize(vocab_, text.data(), static_cast<int32_t>(text.size()), out.data() + at,
                       static_cast<int32_t>(std::min<size_t>(out.size() - at, INT32_MAX)), add_special, true);
    // INT32_MIN: stopped by the watch's callback, or more tokens than an
    // int32_t holds.
    if (n == INT32_MIN) {
      if (watch != nullptr) watch->check();
      throw ValueError("The prompt has more tokens than llama.cpp counts");
    }
    if (n >= 0) break;
    out.resize(at + static_cast<size_t>(-static_cast<int64_t>(n)));
  }
  if (n < 0) throw Error("llama.cpp could not tokenize the prompt");
  out.resize(at + static_cast<size_t>(n));
}

size_t PromptTokenizer::piece_end(std::string_view prompt, size_t begin, size_t piece_bytes) const {
  const size_t n = prompt.size();
  if (n - begin <= piece_bytes) return n;
  const auto byte = [&](size_t at) { return static_cast<unsigned char>(prompt[at]); };
  const auto cut_at = [&](size_t b) {
    // SentencePiece takes a character's length from its first byte alone,
    // valid or not: a byte of 0xE0 or more two before the cut, or of 0xF0 or
    // more three before it, may begin a character that reaches past it.
    if (lead_bytes_span_ && ((b >= 2 && byte(b - 2) >= 0xE0) || (b >= 3 && byte(b - 3) >= 0xF0))) return false;
    return cut_between(byte(b - 1), byte(b));
  };
  const size_t target = begin + piece_bytes;  // < n
  for (size_t b = target; b > begin; --b) {
    if (cut_at(b)) return b;
  }
  for (size_t b = target + 1; b < n; ++b) {
    if (cut_at(b)) return b;
  }
  return n;
}

std::vector<llama_token> PromptTokenizer::tokenize(std::string_view prompt, const Bounds& bounds) const {
  const int64_t n_ctx = bounds.n_ctx;
  const auto frame = static_cast<int64_t>(frame_head_.size() + frame_tail_.size());
  if (max_token_bytes_ > 0) {
    const auto counted = static_cast<int64_t>(
        count_white_space_ ? prompt.size()
                           : static_cast<size_t>(std::count_if(prompt.begin(), prompt.end(), [](char c) {
                               return !is_stripped_space(static_cast<unsigned char>(c));
                             })));
    const int64_t least = frame + (counted + max_token_bytes_ - 1) / max_token_bytes_;
    if (least > n_ctx) refuse(least, n_ctx, false);
  }

  const Watch watch(bounds.stop, bounds.heap_limit);
  watch.check();
  std::vector<llama_token> tokens;
  if (!cuts_ || prompt.size() <= bounds.piece_bytes) {
    tokenize_into(prompt, true, tokens, &watch);
    watch.check();
    if (bounds.after_piece) bounds.after_piece();
    if (static_cast<int64_t>(tokens.size()) > n_ctx) refuse(static_cast<int64_t>(tokens.size()), n_ctx, true);
    return tokens;
  }

  tokens = frame_head_;
  size_t begin = 0;
  while (begin < prompt.size()) {
    watch.check();
    const size_t end = piece_end(prompt, begin, bounds.piece_bytes);
    // The piece with the byte before it (after a cut) and the byte after it
    // (before a cut, where the pre-tokenizer looks past words), whose own
    // tokens come first and last and go again.
    const std::vector<llama_token>* lead =
        begin > 0 ? &lead_in_[static_cast<unsigned char>(prompt[begin - 1])] : nullptr;
    const std::vector<llama_token>* trail =
        lead_out_ && end < prompt.size() ? &lead_out_tokens_[static_cast<unsigned char>(prompt[end])] : nullptr;
    const size_t from = begin - (lead != nullptr ? 1 : 0);
    const size_t to = end + (trail != nullptr ? 1 : 0);
    const size_t at = tokens.size();
    tokenize_into(prompt.substr(from, to - from), false, tokens, &watch);
    const size_t head = lead != nullptr ? lead->size() : 0;
    const size_t tail = trail != nullptr ? trail->size() : 0;
    if (tokens.size() - at < head + tail ||
        (lead != nullptr &&
         !std::equal(lead->begin(), lead->end(), tokens.begin() + static_cast<std::ptrdiff_t>(at))) ||
        (trail != nullptr &&
         !std::equal(trail->begin(), trail->end(), tokens.end() - static_cast<std::ptrdiff_t>(tail)))) {
      throw Error("llama.cpp tokenized a piece of the prompt together with the bytes beside it");
    }
    tokens.resize(tokens.size() - tail);
    tokens.erase(tokens.begin() + static_cast<std::ptrdiff_t>(at),
                 tokens.begin() + static_cast<std::ptrdiff_t>(at + head));
    watch.check();
    if (bounds.after_piece) bounds.after_piece();
    begin = end;
    const auto count = static_cast<int64_t>(tokens.size() + frame_tail_.size());
    if (count > n_ctx) refuse(count, n_ctx, begin == prompt.size());
  }
  tokens.insert(tokens.end(), frame_tail_.begin(), frame_tail_.end());
  return tokens;
}

}  // namespace tavllm::gguf
