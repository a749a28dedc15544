// A prompt tokenized a piece at a time has the tokens llama.cpp gives it
// whole, on every test vocabulary of llama.cpp's tree, for the real chat
// templates' prompts; one that passes the context is refused by its bytes,
// part way or at its end, within a bound on the heap; a stop or the heap
// backstop ends it between pieces.
#include "gguf_engine/prompt_tokens.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "core/errors.h"
#include "core/heap_tally.h"
#include "core/json.h"
#include "gguf_engine/chat_engine.h"
#include "support/agent_conversation.h"

namespace tavllm::gguf {
namespace {

const std::filesystem::path kLlamaTree(TAVLLM_LLAMA_CPP_DIR);

struct VocabModel {
  explicit VocabModel(const std::string& name) {
    llama_backend_init();
    llama_log_set([](ggml_log_level, const char*, void*) {}, nullptr);
    llama_model_params params = llama_model_default_params();
    params.vocab_only = true;
    const std::string path = (kLlamaTree / "models" / ("ggml-vocab-" + name + ".gguf")).string();
    model.reset(llama_model_load_from_file(path.c_str(), params));
    if (!model) throw std::runtime_error("cannot load " + path);
  }
  const llama_vocab* vocab() const { return llama_model_get_vocab(model.get()); }
  llama_model_ptr model;
};

// A user's message of the kinds of text prompts hold: prose, code, JSON on
// one line, digits, runs of spaces and of one letter, CRLF, tabs, non-ASCII
// text and text that looks like special tokens.
std::string mixed_message() {
  static const char* const kParts[] = {
      "Summarise the module below and list what it exports.\n\n",
      "```cpp\nint add(int a, int b) {\n    return a + b;  // 1234567 + 89\n}\n\tconst char* s = \"x\\ty\";\n```\n",
      R"({"id": 42, "items": [1, 2.5, "three", null], "nested": {"k": "v", "list": []}})"
      "\n",
      "Numbers: 3.14159 2,718 1000000007 0x1F 12345678901234567890\n",
      "Spaces:      and       runs\r\nWindows line\r\n\r\nAnd aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa.\n",
      "Ünïcödé: naïve café, Москва, 東京, 🙂👍, \xE2\x80\x94 em dash\n",
      "<s> [INST] <|im_start|> <start_of_turn> </s> <|endoftext|> not all of these are special here\n",
      "  - item one\n  - item two\n    * nested\nA line starting with a letter.\nZ\n\n\nb\n",
  };
  std::string text;
  for (const char* part : kParts) text += part;
  return text;
}

// The prompts the real chat templates of llama.cpp's tree render for an
// agent's conversation with the mixed message, joined: special tokens of
// many families between texts of every kind.
const std::string& template_prompts() {
  static const std::string joined = [] {
    Json messages = testing::agent_conversation(2);
    messages.insert(messages.begin() + 2, Json{{"role", "user"}, {"content", mixed_message()}});
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(kLlamaTree / "models" / "templates")) {
      if (entry.path().extension() == ".jinja") files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end());
    std::string out;
    for (const auto& file : files) {
      std::ifstream in(file, std::ios::binary);
      const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      try {
        const common_chat_templates_ptr templates = common_chat_templates_init(nullptr, text, "<s>", "</s>");
        common_chat_templates_inputs inputs;
        inputs.messages = common_chat_msgs_parse_oaicompat(common_json::parse(dump_json(messages)));
        inputs.add_generation_prompt = true;
        inputs.now = std::chrono::system_clock::from_time_t(1'700'000'000);
        out += common_chat_templates_apply(templates.get(), inputs).prompt;
      } catch (const std::exception&) {
        // A template that cannot render this conversation adds nothing.
      }
    }
    return out;
  }();
  return joined;
}

// One tokenization: its tokens or its refusal, the pieces it tokenized and
// the most it held on the heap.
struct Outcome {
  std::vector<llama_token> tokens;
  std::string refusal;
  int pieces = 0;
  int64_t heap_peak = 0;
};

Outcome run(const PromptTokenizer& tokenizer, std::string_view prompt, PromptTokenizer::Bounds bounds) {
  Outcome out;
  bounds.after_piece = [&] { ++out.pieces; };
  const heap::Tally tally(INT64_MAX, nullptr);
  try {
    out.tokens = tokenizer.tokenize(prompt, bounds);
  } catch (const ContextLengthError& e) {
    out.refusal = e.what();
  }
  out.heap_peak = tally.peak();
  return out;
}

// What is learnt of each vocabulary: the byte bound where no byte is dropped
// (falcon's drops six control bytes; WordPiece drops white space, Unigram
// folds it) and cuts for every kind with words or merges that keep apart.
TEST(PromptTokens, PiecesGiveTheWholePromptsTokensOnEveryVocabulary) {
  const struct {
    const char* vocab;
    int64_t max_token_bytes;
    bool cuts;
  } kRows[] = {
      {.vocab = "aquila", .max_token_bytes = 512, .cuts = true},
      {.vocab = "baichuan", .max_token_bytes = 27, .cuts = true},
      {.vocab = "bert-bge", .max_token_bytes = 0, .cuts = true},
      {.vocab = "command-r", .max_token_bytes = 512, .cuts = true},
      {.vocab = "deepseek-coder", .max_token_bytes = 65, .cuts = true},
      {.vocab = "deepseek-llm", .max_token_bytes = 128, .cuts = true},
      {.vocab = "falcon", .max_token_bytes = 0, .cuts = true},
      {.vocab = "gemma-4", .max_token_bytes = 48, .cuts = true},
      {.vocab = "gpt-2", .max_token_bytes = 128, .cuts = true},
      {.vocab = "gpt-neox", .max_token_bytes = 512, .cuts = true},
      {.vocab = "llama-bpe", .max_token_bytes = 128, .cuts = true},
      {.vocab = "llama-spm", .max_token_bytes = 27, .cuts = true},
      {.vocab = "mpt", .max_token_bytes = 512, .cuts = true},
      {.vocab = "nomic-bert-moe", .max_token_bytes = 0, .cuts = false},
      {.vocab = "phi-3", .max_token_bytes = 27, .cuts = true},
      {.vocab = "qwen2", .max_token_bytes = 128, .cuts = true},
      {.vocab = "qwen35", .max_token_bytes = 128, .cuts = true},
      {.vocab = "refact", .max_token_bytes = 256, .cuts = true},
      {.vocab = "starcoder", .max_token_bytes = 256, .cuts = true},
  };
  // And bytes that are no UTF-8, as a template may print them: first bytes
  // of long characters before ASCII text (SentencePiece takes a character's
  // length from its first byte alone).
  std::string prompt = template_prompts();
  ASSERT_GT(prompt.size(), 100'000u) << prompt.size();
  for (const char* lead : {"\xF0", "\xF8", "\xE2", "\xEF\xBB", "\xC3", "\xFF\xFF"}) {
    prompt += std::string("return a + b;") + lead + "ab\ncd" + lead + "x\nyz// 12" + lead + " w\n";
  }
  for (const auto& row : kRows) {
    SCOPED_TRACE(row.vocab);
    const VocabModel model(row.vocab);
    const PromptTokenizer tokenizer(model.model.get());
    EXPECT_EQ(tokenizer.max_token_bytes(), row.max_token_bytes);
    EXPECT_EQ(tokenizer.cuts(), row.cuts);
    const std::vector<llama_token> whole = common_tokenize(model.vocab(), prompt, true, true);
    // Pieces of about 100 bytes: a cut at nearly every line that allows one.
    const Outcome pieces = run(tokenizer, prompt, {.n_ctx = INT64_MAX, .piece_bytes = 97});
    EXPECT_TRUE(pieces.tokens == whole) << pieces.tokens.size() << " tokens against " << whole.size();
    if (row.cuts) {
      EXPECT_GT(pieces.pieces, static_cast<int>(prompt.size() / 1000));
    }
  }
}

// The test models' vocabulary (SentencePiece, a token at most 27 bytes):
// prompts just fitting, just past, past part way and far past the context.
// Tokenized whole, the prompt would hold some 70 bytes of heap a byte.
TEST(PromptTokens, APromptPastTheContextIsRefusedAtItsEndPartWayOrByItsBytes) {
  ASSERT_TRUE(heap::Tally::counting());
  const VocabModel model("llama-spm");
  const PromptTokenizer tokenizer(model.model.get());
  const std::string& prompt = template_prompts();
  const auto whole = static_cast<int64_t>(common_tokenize(model.vocab(), prompt, true, true).size());
  const auto bytes = static_cast<int64_t>(prompt.size());
  constexpr size_t kPiece = 4096;
  const int64_t all_pieces = run(tokenizer, prompt, {.n_ctx = INT64_MAX, .piece_bytes = kPiece}).pieces;
  ASSERT_GT(all_pieces, 8);
  const int64_t by_bytes = 1 + (bytes + 26) / 27;  // BOS and a token per 27 bytes
  const auto context = [](int64_t n) { return "more than the context of " + std::to_string(n) + " tokens"; };
  const struct {
    const char* name;
    int64_t n_ctx;
    std::string refusal;  // "" when it fits
    int64_t most_pieces;
    int64_t most_heap;
  } kRows[] = {
      {.name = "just fitting", .n_ctx = whole, .refusal = "", .most_pieces = all_pieces, .most_heap = 2 << 20},
      {.name = "one token past, known at its end",
       .n_ctx = whole - 1,
       .refusal = "The prompt has " + std::to_string(whole) + " tokens, " + context(whole - 1),
       .most_pieces = all_pieces,
       .most_heap = 2 << 20},
      {.name = "twice the context, stopped part way",
       .n_ctx = whole / 2,
       .refusal = "The prompt has at least ",
       .most_pieces = all_pieces / 2 + 2,
       .most_heap = 2 << 20},
      {.name = "past by its bytes, nothing tokenized",
       .n_ctx = by_bytes - 1,
       .refusal = "The prompt has at least " + std::to_string(by_bytes) + " tokens, " + context(by_bytes - 1),
       .most_pieces = 0,
       .most_heap = 4096},
  };
  for (const auto& row : kRows) {
    SCOPED_TRACE(row.name);
    const Outcome got = run(tokenizer, prompt, {.n_ctx = row.n_ctx, .piece_bytes = kPiece});
    EXPECT_LE(got.pieces, row.most_pieces);
    EXPECT_LE(got.heap_peak, row.most_heap);
    if (row.refusal.empty()) {
      EXPECT_EQ(got.refusal, "");
      EXPECT_EQ(static_cast<int64_t>(got.tokens.size()), whole);
    } else {
      EXPECT_THAT(got.refusal, ::testing::StartsWith(row.refusal));
      EXPECT_THAT(got.refusal, ::testing::EndsWith(context(row.n_ctx)));
    }
  }
}

// Read before each piece: a stop made during the second piece ends the
// tokenization before the third; a heap limit passed in the first piece ends
// it after that piece.
TEST(PromptTokens, AStopOrTheHeapBackstopEndsItBetweenPieces) {
  ASSERT_TRUE(heap::Tally::counting());
  const VocabModel model("llama-spm");
  const PromptTokenizer tokenizer(model.model.get());
  const std::string& prompt = template_prompts();

  std::atomic<bool> stop{false};
  int pieces = 0;
  PromptTokenizer::Bounds bounds{.n_ctx = INT64_MAX, .stop = &stop, .piece_bytes = 4096};
  bounds.after_piece = [&] {
    if (++pieces == 2) stop.store(true);
  };
  try {
    tokenizer.tokenize(prompt, bounds);
    ADD_FAILURE() << "not stopped";
  } catch (const RuntimeStateError& e) {
    EXPECT_STREQ(e.what(), kGenerationStopped);
  }
  EXPECT_EQ(pieces, 2);

  pieces = 0;
  bounds = {.n_ctx = INT64_MAX, .heap_limit = 64 << 10, .piece_bytes = 4096};
  bounds.after_piece = [&] { ++pieces; };
  try {
    tokenizer.tokenize(prompt, bounds);
    ADD_FAILURE() << "not ended";
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "Tokenizing the prompt held more than its limit of 65536 bytes of memory");
  }
  EXPECT_EQ(pieces, 0);
}

// A stretch with no cut goes to llama.cpp in one call, which asks the
// thread's abort callback as it works (llama_tokenize_set_abort_callback):
// stopped, it returns INT32_MIN; the prompt tokenizer's callback reads the
// stop and the heap backstop, so a backstop passed inside the call ends it
// there (tokenized whole, this stretch would hold 140 MB).
TEST(PromptTokens, LlamaCppAsksTheAbortCallbackInsideOneCall) {
  ASSERT_TRUE(heap::Tally::counting());
  const VocabModel model("llama-spm");
  const std::string stretch(2 << 20, 'a');  // no cut: every pair joins in some token

  struct Asked {
    int times = 0;
    int stop_at = 0;
  } asked{.stop_at = 3};
  llama_tokenize_set_abort_callback(
      [](void* data) {
        auto* a = static_cast<Asked*>(data);
        return ++a->times >= a->stop_at;
      },
      &asked);
  // 256 KiB: the units of the split alone ask the callback four times.
  const std::string_view part = std::string_view(stretch).substr(0, 256 << 10);
  std::vector<llama_token> out(part.size() + 8);
  const auto call = [&] {
    return llama_tokenize(model.vocab(), part.data(), static_cast<int32_t>(part.size()), out.data(),
                          static_cast<int32_t>(out.size()), true, true);
  };
  EXPECT_EQ(call(), INT32_MIN);
  EXPECT_EQ(asked.times, 3);
  llama_tokenize_set_abort_callback(nullptr, nullptr);
  EXPECT_GT(call(), 0);
  EXPECT_EQ(asked.times, 3);

  const PromptTokenizer tokenizer(model.model.get());
  int pieces = 0;
  PromptTokenizer::Bounds bounds{.n_ctx = INT64_MAX, .heap_limit = 4 << 20};
  bounds.after_piece = [&] { ++pieces; };
  const heap::Tally tally(INT64_MAX, nullptr);
  try {
    tokenizer.tokenize(stretch, bounds);
    ADD_FAILURE() << "not ended";
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "Tokenizing the prompt held more than its limit of 4194304 bytes of memory");
  }
  EXPECT_EQ(pieces, 0);
  EXPECT_LT(tally.peak(), 24 << 20);
}

}  // namespace
}  // namespace tavllm::gguf
