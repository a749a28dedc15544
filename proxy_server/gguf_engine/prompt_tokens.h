// The tokens of a rendered prompt, held against the model's context before
// anything grows with the prompt. Internal to gguf_engine.
//
// The tokens are those common_tokenize(vocab, prompt, add_special = true,
// parse_special = true) gives (special-token texts parsed, BOS and EOS as the
// vocabulary asks), but llama.cpp's tokenizer holds 10 to 130 bytes of heap
// per byte it is given and takes 0.3 to 3.5 s of CPU per MB, with nothing of
// its own that stops it. So:
//
// - The byte bound. Where every token stands for at most L bytes of the
//   prompt (L: the longest text a token of the vocabulary decodes to, learnt
//   at load), a prompt of more than n_ctx * L bytes cannot fit: it is refused
//   before any of it is tokenized. This holds for SentencePiece and for BPE's
//   own session where every byte alone makes a token (so no byte is dropped:
//   with merges that make only the vocabulary's texts, as every real
//   vocabulary's do); special
//   tokens that strip the white space beside them make white space free, so
//   then only the other bytes are counted. Where it does not hold (WordPiece,
//   Unigram and the rest drop or fold bytes) there is no byte bound.
// - Pieces. A prompt longer than a piece (kPieceBytes) is tokenized a piece
//   at a time, and the tokenization stops once the tokens pass the context,
//   so that its cost follows the context, not the prompt. A piece ends only
//   where the tokenizer cannot join across, so the pieces' tokens are the
//   whole prompt's:
//     * nothing of llama.cpp's special-token partition spans the cut (no
//       special token's text holds the two bytes beside it, the byte before
//       ends none and the byte after begins none that strips white space);
//     * SentencePiece merges only into texts of the vocabulary: a cut between
//       two ASCII bytes (the first not a space; a space after it is U+2581
//       in the texts) that no token's text holds side by side is never
//       merged across, where no character reaches over it (it takes a
//       character's length from its first byte alone, valid UTF-8 or not);
//     * BPE splits the text into words by its pre-tokenizer before it merges
//       within words: every pre-tokenizer of llama.cpp but SuperBPE's ends a
//       word at a line feed followed by an ASCII letter (no pattern matches
//       a line feed together with a letter, and a letter always begins a
//       match), and all but those over lines (gemma4, sarvam-moe) and
//       EXAONE-MoE's (which joins letters across single spaces) at a letter
//       followed by a space; WordPiece splits words at white space.
//   A piece after a cut is tokenized from the byte before the cut (the
//   lead-in, which the cut keeps apart from what follows), and the lead-in's
//   own tokens are taken off again: so SentencePiece's leading space goes on
//   the lead-in, where the whole prompt has none either. A BPE or WordPiece
//   piece before a cut is tokenized with the byte after it, a word of its
//   own whose tokens go again too, since pre-tokenizers look one character
//   past a word (\s+(?!\S) leaves the last space of a run to the next
//   word). The frame of special tokens (BOS, EOS) goes around all the
//   pieces, as around a whole tokenization. Unigram, RWKV, PLAMO-2, SuperBPE
//   and BPE's other sessions have no cut: their prompts are tokenized whole
//   (after the byte bound, where it holds).
//   A stretch with no cut is one piece however long; its length is held by
//   the byte bound alone.
// - The stop flag and a heap backstop are read before and after each piece
//   (a piece takes at most about 0.2 s of CPU and 9 MB of heap; a stretch
//   with no cut may take more), and by llama.cpp's tokenizer itself every
//   65,536 units of its work (llama_tokenize_set_abort_callback), so that
//   they end a stretch with no cut inside its one call too.
//
// Thread safety: a PromptTokenizer is immutable after construction; tokenize
// may run on any number of threads at once (llama.cpp's tokenizer is
// reentrant). The heap backstop counts the calling thread's allocations.
#pragma once

#include <array>
#include <atomic>
#include <bitset>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include "gguf_engine/llama_includes.h"

namespace tavllm::gguf {

// What a piece holds at most, unless it is a stretch with no cut: about
// 16,000 tokens of prose, 0.05 to 0.2 s of llama.cpp's CPU and at most 9 MB of
// its heap.
inline constexpr size_t kPieceBytes = 64 * 1024;

// Hidden, as the llama.cpp handles it holds.
class [[gnu::visibility("hidden")]] PromptTokenizer {
 public:
  // Learns from `model`'s vocabulary (which must outlive this object) what
  // the bound and the cuts need: every token's text once, the frame, the
  // lead-ins' tokens.
  explicit PromptTokenizer(const llama_model* model);

  struct Bounds {
    int64_t n_ctx = 0;  // the context, in tokens
    // Read before each piece: once true, tokenize throws RuntimeStateError
    // kGenerationStopped (chat_engine.h). May be null.
    const std::atomic<bool>* stop = nullptr;
    // The most the tokenizing thread may hold on the heap (bytes allocated
    // less freed since tokenize began, in programs that count them:
    // core/heap_tally.h); past it, tokenize throws ValueError at the end of
    // the piece that passed it.
    int64_t heap_limit = INT64_MAX;
    size_t piece_bytes = kPieceBytes;
    // For tests: called after each piece tokenized.
    std::function<void()> after_piece{};
  };

  // The prompt's tokens. Throws ContextLengthError when they are more than
  // bounds.n_ctx: "The prompt has N tokens, more than the context of M
  // tokens" when it was tokenized to its end, "The prompt has at least N
  // tokens, more than the context of M tokens" when it was refused by its
  // bytes or stopped part way (N then counts what is certain). Throws as
  // Bounds says for the stop flag and the heap, and what llama.cpp throws
  // for text it cannot tokenize.
  std::vector<llama_token> tokenize(std::string_view prompt, const Bounds& bounds) const;

  // The most bytes of a prompt one token stands for; 0 when no such bound
  // holds (bytes may vanish).
  int64_t max_token_bytes() const { return max_token_bytes_; }
  // Whether long prompts are tokenized in pieces.
  bool cuts() const { return cuts_; }

 private:
  // Whether a piece may end between the bytes `before` and `after`.
  bool cut_between(unsigned char before, unsigned char after) const { return cut_[before * 256u + after]; }
  // Where the piece that begins at `begin` ends: at the last cut within
  // `piece_bytes`, else at the first cut past it, else at the end.
  size_t piece_end(std::string_view prompt, size_t begin, size_t piece_bytes) const;
  // Appends the tokens of `text` (with the frame if `add_special`) to `out`,
  // under `watch` (may be null): its stop or heap backstop ends it as it
  // throws.
  class Watch;
  void tokenize_into(std::string_view text, bool add_special, std::vector<llama_token>& out,
                     const Watch* watch) const;

  const llama_vocab* vocab_;
  int64_t max_token_bytes_ = 0;
  bool count_white_space_ = true;  // false when special tokens strip it
  bool cuts_ = false;
  std::vector<llama_token> frame_head_;  // what add_special puts first
  std::vector<llama_token> frame_tail_;  // and last
  std::bitset<256 * 256> cut_;  // [before * 256 + after]
  bool lead_out_ = false;  // whether pieces that end at a cut take the byte after it
  bool lead_bytes_span_ = false;  // whether a character's first byte alone sets its length
  std::array<std::vector<llama_token>, 128> lead_in_;  // the tokens of each ASCII byte alone
  std::array<std::vector<llama_token>, 128> lead_out_tokens_;  // the same, for BPE and WordPiece
};

}  // namespace tavllm::gguf
