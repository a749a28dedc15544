#include "promptcraft/text_cleanup.h"

#include <gtest/gtest.h>

namespace tavllm::promptcraft {
namespace {

TEST(CleanTemplateArtifacts, StepsInOrder) {
  struct Case {
    const char* label;
    std::optional<std::string> input;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"absent", std::nullopt, std::nullopt},
      {"empty stays empty", "", ""},
      {"white space only", " \n\t\u3000", std::nullopt},
      {"closed block", "<think>A</think>B", "B"},
      {"closed block in capitals", "<THINK>\n A\n</Think>B", "B"},
      {"unclosed block", "B<think>A unfinished\nmore", "B"},
      {"only a closed block", "<think>A</think>", std::nullopt},
      {"only an unclosed block", "  <think>A", std::nullopt},
      {"text between blocks stays", "<think>1</think>B<think>2</think>A", "BA"},
      {"blocks do not nest", "<think>1<think>2</think>B</think>A", "B</think>A"},
      {"closing tag alone untouched", "A</think>B", "A</think>B"},
      {"unclosed after closed", "<think>1</think>B<think>2", "B"},
      {"turn markers, role word stays", "<start_of_turn>model\nA<end_of_turn>", "model\nA"},
      {"bos", "<bos>A", "A"},
      {"all five markers", "<start_of_turn></start_of_turn>A<end_of_turn></end_of_turn><bos>", "A"},
      {"marker case counts", "<BOS>A<End_of_turn>", "<BOS>A<End_of_turn>"},
      {"four line feeds", "A\n\n\n\nB", "A\n\nB"},
      {"two line feeds", "A\n\nB", "A\n\nB"},
      {"blanks break a run", "A\n \n \nB", "A\n \n \nB"},
      {"carriage returns break a run", "A\n\r\n\r\nB", "A\n\r\n\r\nB"},
      // Markers go before blank runs are shortened, so their removal can
      // create a run that is then shortened.
      {"marker removal joins a run", "A\n\n<end_of_turn>\n\nB", "A\n\nB"},
      // Trimming runs last, after the blank-run step.
      {"trim last", "\n\n\n<bos> A \n", "A"},
      {"unicode white space trimmed", "\u00a0A\u2003", "A"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.label);
    EXPECT_EQ(clean_template_artifacts(test.input), test.expected);
  }
}

TEST(CleanTemplateArtifacts, RepairsInvalidUtf8InsteadOfFailing) {
  EXPECT_EQ(clean_template_artifacts(std::string("A\xff<think>x</think>")), "A\xef\xbf\xbd");
}

TEST(CleanTemplateArtifacts, LongWhiteSpaceAfterAnOpeningTagStaysLinear) {
  // An unclosed tag followed by a long white-space run and many further
  // opening tags: each is scanned once, and nothing hits a regex limit.
  std::string text = "A<think>" + std::string(200000, ' ');
  for (int i = 0; i < 20; ++i) text += "<think> x";
  EXPECT_EQ(clean_template_artifacts(text), "A");
}

}  // namespace
}  // namespace tavllm::promptcraft
