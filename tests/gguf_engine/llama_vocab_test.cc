// The llama.cpp build prepared by the bootstrap links and works: a
// tokenizer-only GGUF from its tree loads and tokenises text.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <llama.h>

#include "core/json.h"
#include "support/temp_dir.h"
#include "support/test_gguf.h"

namespace {

TEST(LlamaVocab, LoadsVocabularyOnlyModelAndTokenises) {
  llama_backend_init();
  const std::string path = std::string(TAVLLM_LLAMA_CPP_DIR) + "/models/ggml-vocab-llama-spm.gguf";
  llama_model_params params = llama_model_default_params();
  // vocab_only loads the tokenizer and metadata without any weight tensors, so a tokenizer-only
  // file is enough.
  params.vocab_only = true;
  llama_model* model = llama_model_load_from_file(path.c_str(), params);
  ASSERT_NE(model, nullptr) << path;
  const llama_vocab* vocab = llama_model_get_vocab(model);

  const std::string text = "Hello world";
  // Sixty-four slots are plenty for two words; llama_tokenize returns a negative count when the
  // buffer is too small, so the n > 1 check also shows the tokens fit.
  std::vector<llama_token> tokens(64);
  const int n = llama_tokenize(vocab, text.data(), static_cast<int32_t>(text.size()), tokens.data(),
                               static_cast<int32_t>(tokens.size()), /*add_special=*/true,
                               /*parse_special=*/false);
  ASSERT_GT(n, 1);
  tokens.resize(n);
  // add_special=true puts BOS first, which is why the round trip below starts from index 1.
  EXPECT_EQ(tokens.front(), llama_vocab_bos(vocab));

  // Detokenising the text tokens gives the text back.
  std::string round_trip;
  for (size_t i = 1; i < tokens.size(); ++i) {
    char piece[64];
    // A negative length would mean the 64-byte piece buffer was too small; special tokens are not
    // rendered.
    const int len = llama_token_to_piece(vocab, tokens[i], piece, sizeof piece, 0, false);
    ASSERT_GE(len, 0);
    round_trip.append(piece, len);
  }
  // The leading space is the one the tokenizer puts before the text, so it comes back too.
  EXPECT_EQ(round_trip, " Hello world");
  llama_model_free(model);
  // Each test pairs its own backend init and free, so neither depends on the other's order.
  llama_backend_free();
}

}  // namespace

// Models made while a test runs carry the template texts the test gives.
TEST(LlamaVocab, AModelMadeAtTestTimeCarriesItsTemplateTexts) {
  tavllm::testing::TempDir dir("test_gguf");
  const tavllm::Json spec = {{"script", {{{"text", "Scripted answer"}}}},
                             {"chat_template_text", "{{ messages[0].content }}"},
                             {"tool_use_template_text", "{{ tools }}"}};
  const std::string path = tavllm::testing::make_test_gguf(spec, dir.path()).string();
  llama_backend_init();
  llama_model_params params = llama_model_default_params();
  params.vocab_only = true;
  llama_model* model = llama_model_load_from_file(path.c_str(), params);
  ASSERT_NE(model, nullptr) << path;
  // A null name asks for the default template; "tool_use" asks for the named variant.
  EXPECT_STREQ(llama_model_chat_template(model, nullptr), "{{ messages[0].content }}");
  EXPECT_STREQ(llama_model_chat_template(model, "tool_use"), "{{ tools }}");
  llama_model_free(model);
  llama_backend_free();

  // A script with no items must be refused, not written as a model.
  EXPECT_THROW(tavllm::testing::make_test_gguf({{"script", tavllm::Json::array()}}, dir.path(), "empty"),
               std::runtime_error);
}
